/* The floor for bench/startup: the same piped dialogue in C stdio, linked
 * statically, so that what is left is the cost of starting any program. Its
 * texts are the ones that the tests expect of the program. */
#include <stdio.h>

#define KVADRAT_TEXT(name, text) static const char name[] = text;
#include "../tests/program_texts.def"
#undef KVADRAT_TEXT

int main(void)
{
    double first = 0;
    double second = 0;
    int read = 0;

    fputs(kFirstPrompt, stdout);
    fflush(stdout);
    read += scanf("%lf", &first) == 1;
    fputs(kSecondPrompt, stdout);
    fflush(stdout);
    read += read == 1 && scanf("%lf", &second) == 1;
    puts(read == 2 && first == second ? kSquare : kRectangle);
    fflush(stdout);
    puts(kAuthor);
    fflush(stdout);
    return 0;
}
