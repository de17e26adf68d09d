/*
 * Prints the line hello to standard output and returns 0.
 */
#include <stdio.h>
int main(void) { puts("hello"); return 0; }
