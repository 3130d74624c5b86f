// kvadrat: asks for the two sides of a rectangle and says whether it is a square.

#include <iostream>

// How the dialogue pauses before the program ends: the one place where the
// platforms differ.
#ifdef _WIN32

#include <cstdlib>

static void pause_before_exit()
{
    // A fixed command for the console's own PAUSE; its result does not matter.
    (void)std::system("PAUSE"); // NOLINT(cert-env33-c,concurrency-mt-unsafe)
}

#else

#include <limits>
#include <unistd.h>

// POSIX shells have no PAUSE, so wait for Enter here; but only when a person is
// at a terminal whose input has not ended: a file or a pipe has nobody to
// press a key.
static void pause_before_exit()
{
    if (isatty(STDIN_FILENO) == 0 || std::cin.eof())
        return;
    std::cout << "Pritisnite Enter za kraj . . ." << std::flush;
    std::cin.clear();
    // What is left of the last line read (its line end, or the text a failed
    // read stopped at) is not the key press; the next line is.
    std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

#endif

int main()
{
    double first_side = 0;
    double second_side = 0;

    std::cout << "Unesite prvu stranicu->";
    std::cin >> first_side;
    std::cout << "Unesite drugu stranicu->";
    std::cin >> second_side;

    // After a failed read the stream stays failed, and the side holds no
    // number from the input (the extraction stores 0, or the largest double on
    // overflow), so it equals nothing.
    const bool both_sides_read = !std::cin.fail();
    if (both_sides_read && first_side == second_side)
        std::cout << "Kvadrat!" << std::endl;
    else
        std::cout << "Pravougaonik!" << std::endl;
    std::cout << "Program napravio: Tovren Dulvek" << std::endl;

    pause_before_exit();
    return 0;
}
