/* Forwards to a_step, giving 1 for odd positive n, else 0. */
int a_step(int n);

int c_step(int n) { return a_step(n); }
