/* placeholder: replaced by the console program */
int main(void) { return 0; }
