#include <lumo/lumo.h>
int main(void) { return 0; }
