// kvadrat: asks for the two sides of a rectangle and says whether it is a square.

#include <cstdio>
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

#include <termios.h>
#include <unistd.h>

// Reads the terminal itself up to the end of a line: true for Enter, false
// when the input ends first (Ctrl-D).
static bool line_ended_at_terminal()
{
    char key = 0;
    while (read(STDIN_FILENO, &key, 1) == 1)
        if (key == '\n')
            return true;
    return false;
}

// POSIX shells have no PAUSE, so wait for Enter here; but only when a person is
// at a terminal whose input has not ended: a file or a pipe has nobody to
// press a key.
static void pause_before_exit()
{
    if (isatty(STDIN_FILENO) == 0 || std::cin.eof())
        return;
    // Only a key pressed after the pause text appears counts. What the
    // terminal still holds is thrown away, and the wait reads the terminal
    // directly, past whatever the input stream has read ahead.
    (void)tcflush(STDIN_FILENO, TCIFLUSH);
    std::cout << "Pritisnite Enter za kraj . . ." << std::flush;
    // Ctrl-D ends the pause with no Enter to end its line.
    if (!line_ended_at_terminal())
        std::cout << std::endl;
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

    // No verdict when the sides were never read, for it would rest on
    // nothing. That happens in two ways. The input itself could not be read
    // (a directory, a closed descriptor): the stream takes that for its end,
    // but the C stream under it keeps it as an error. Or a read broke because
    // the number's digits outgrew the memory, which is not the same as
    // meeting text that is no number. The first is seen on stdin only
    // because std::cin reads through it while the streams are synced with
    // stdio, as they are by default.
    const bool input_unreadable = std::ferror(stdin) != 0;
    const bool read_ran_out_of_memory = std::cin.bad();
    // After a failed read the stream stays failed, and the side holds no
    // number from the input (the extraction stores 0, or the largest double on
    // overflow), so it equals nothing.
    const bool both_sides_read = !std::cin.fail();
    if (input_unreadable)
        std::cerr << "kvadrat: greska pri citanju standardnog ulaza" << std::endl;
    else if (read_ran_out_of_memory)
        std::cerr << "kvadrat: nema dovoljno memorije za citanje broja" << std::endl;
    else if (both_sides_read && first_side == second_side)
        std::cout << "Kvadrat!" << std::endl;
    else
        std::cout << "Pravougaonik!" << std::endl;
    std::cout << "Program napravio: Tovren Dulvek" << std::endl;

    pause_before_exit();

    // The verdict is the program's one product: if it could not be written,
    // the caller must not be told that all went well.
    if (!std::cout) {
        std::cerr << "kvadrat: greska pri pisanju na standardni izlaz" << std::endl;
        return 1;
    }
    return input_unreadable || read_ran_out_of_memory ? 1 : 0;
}
