/* a.c and b.c call each other, a cycle that check_layers.sh must report;
   c.c only calls into it, which must not be reported. */
int b_step(int n);

int a_step(int n) { return n > 0 ? b_step(n - 1) : 0; }
