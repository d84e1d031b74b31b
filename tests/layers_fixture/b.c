/* Counts down by calling back into a_step, bottoming out at 1. */
int a_step(int n);

int b_step(int n) { return n > 0 ? a_step(n - 1) : 1; }
