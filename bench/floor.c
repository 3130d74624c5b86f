/* The floor for bench/startup: the same piped dialogue in C stdio, linked
 * statically, so that what is left is the cost of starting any program. */
#include <stdio.h>

int main(void)
{
    double first = 0;
    double second = 0;
    int read = 0;

    fputs("Unesite prvu stranicu->", stdout);
    fflush(stdout);
    read += scanf("%lf", &first) == 1;
    fputs("Unesite drugu stranicu->", stdout);
    fflush(stdout);
    read += read == 1 && scanf("%lf", &second) == 1;
    puts(read == 2 && first == second ? "Kvadrat!" : "Pravougaonik!");
    fflush(stdout);
    puts("Program napravio: Tovren Dulvek");
    fflush(stdout);
    return 0;
}
