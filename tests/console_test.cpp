// The dialogue at a console, read off the screen as the person typing sees it:
// the terminal echoes what is typed, so each side stands on its prompt's line.
// The same cases run against both builds; only the pause is the platform's.

#include "console.hpp"
#include "process.hpp"
#include "program_texts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kvadrat_test;

// How the pause begins on the screen. POSIX: the program's own line. Windows:
// the command processor's text, whose end differs from one cmd to another.
std::string pause_text()
{
    return target().windows ? kWindowsPauseBeginning : kPosixPause;
}

class ConsoleDialogue : public testing::Test {
protected:
    void SetUp() override
    {
        console = std::make_unique<Console>(command);
        ASSERT_TRUE(console->wait_until_screen_ends_with(kFirstPrompt)) << console->screen();
        // Wine's console reads the keys itself, one by one, only from here
        // on: a key typed before would be taken and echoed by the terminal's
        // line mode as well.
        if (target().windows) {
            ASSERT_TRUE(console->wait_until_out_of_line_mode())
                << "the Windows console still reads whole lines:\n"
                << console->screen();
        }
    }

    void type_line(const std::string& text)
    {
        console->type(text + kEnter);
    }

    // The program waits at the pause until one key, and then ends with status
    // 0. POSIX waits for Enter; the command processor takes any key, so the
    // test presses a letter.
    void expect_pause_until_one_key()
    {
        ASSERT_TRUE(console->wait_until_screen_contains(kAuthor + "\n" + pause_text())) << console->screen();
        expect_wait_until_one_key();
    }

    // With the pause text on the screen: the program waits, and one key ends it.
    void expect_wait_until_one_key()
    {
        EXPECT_TRUE(console->stays_quiet()) << console->screen();
        ASSERT_FALSE(console->has_exited()) << "did not wait at the pause:\n" << console->screen();
        if (target().windows)
            console->type("x");
        else
            console->type(kEnter);
        EXPECT_EQ(console->wait_for_exit(), 0) << "one key did not end the pause:\n" << console->screen();
    }

    // The screen holds `dialogue` (up to and including the author line), and
    // the pause after it.
    void expect_screen(const std::string& dialogue)
    {
        const std::string expected = Console::as_shown(dialogue + "\n" + pause_text());
        const std::string screen = console->screen();
        EXPECT_EQ(target().windows ? screen.substr(0, expected.size()) : screen, expected);
    }

    std::vector<std::string> command = target().command; // what the console runs
    std::unique_ptr<Console> console;
};

TEST_F(ConsoleDialogue, WholeSessionWithEachSideOnItsOwnLine)
{
    type_line("4");
    ASSERT_TRUE(console->wait_until_screen_ends_with(kSecondPrompt)) << console->screen();
    type_line("4");
    expect_pause_until_one_key();
    expect_screen(kFirstPrompt + "4\n" + kSecondPrompt + "4\n" + kSquare + "\n" + kAuthor);
}

TEST_F(ConsoleDialogue, BlankLinesKeepTheReadWaiting)
{
    type_line("");
    type_line("   ");
    ASSERT_TRUE(console->wait_until_cursor_at({0, 2})) << console->cursor() << "\n" << console->screen();
    EXPECT_TRUE(console->stays_quiet()) << "did not wait for a number:\n" << console->screen();
    type_line("4");
    ASSERT_TRUE(console->wait_until_screen_ends_with(kSecondPrompt)) << console->screen();
    type_line("");
    type_line("4");
    expect_pause_until_one_key();
    expect_screen(kFirstPrompt + "\n\n4\n" + kSecondPrompt + "\n4\n" + kSquare + "\n" + kAuthor);
}

// One line answers both reads: the second prompt is answered at once, and
// the verdict stands beside it.
struct OneLineCase {
    const char* name;
    std::string line;
    std::string verdict;
};

void PrintTo(const OneLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class OneLineForBothReads : public ConsoleDialogue, public testing::WithParamInterface<OneLineCase> {};

TEST_P(OneLineForBothReads, PutsTheSecondPromptBesideTheVerdict)
{
    type_line(GetParam().line);
    expect_pause_until_one_key();
    expect_screen(kFirstPrompt + GetParam().line + "\n" + kSecondPrompt + GetParam().verdict + "\n" +
                  kAuthor);
}

INSTANTIATE_TEST_SUITE_P(Console,
                         OneLineForBothReads,
                         testing::Values(OneLineCase{"BothSides", "3 5", kRectangle},
                                         // 2,5 reads as 2, and the second read fails on the
                                         // comma at once. What is left of the line (",5" and
                                         // its line end, buffered by the runtime) must not
                                         // count as the key press at the pause.
                                         OneLineCase{"DecimalComma", "2,5", kRectangle}),
                         testing::PrintToStringParamName());

// Ctrl-D is the end of input at a POSIX terminal only: the Windows console
// takes it as a character.
class PosixConsoleDialogue : public ConsoleDialogue {
protected:
    void SetUp() override
    {
        if (target().windows)
            GTEST_SKIP() << "Ctrl-D ends the input only at a POSIX terminal";
        ConsoleDialogue::SetUp();
    }
};

// Input that has ended leaves nobody to press a key, so there is no pause.
TEST_F(PosixConsoleDialogue, InputEndedAtTheFirstPromptLeavesNoPause)
{
    console->type(kCtrlD);
    EXPECT_EQ(console->wait_for_exit(), 0) << console->screen();
    EXPECT_EQ(console->screen(),
              Console::as_shown(kFirstPrompt + kSecondPrompt + kRectangle + "\n" + kAuthor));
}

// Ctrl-D after text hands that text over with no line end: the line the
// numbers came from has nothing left to throw away, and one Enter ends the pause.
TEST_F(PosixConsoleDialogue, SidesHandedOverByCtrlDLeaveNoLineEndBehind)
{
    console->type("4 4 ");
    console->type(kCtrlD);
    expect_pause_until_one_key();
    expect_screen(kFirstPrompt + "4 4 " + kSecondPrompt + kSquare + "\n" + kAuthor);
}

// The end of input ends the pause, and the line, so that the shell's prompt
// starts on a line of its own.
TEST_F(PosixConsoleDialogue, EndOfInputAtThePauseEndsItAndItsLine)
{
    type_line("4");
    ASSERT_TRUE(console->wait_until_screen_ends_with(kSecondPrompt)) << console->screen();
    type_line("5");
    ASSERT_TRUE(console->wait_until_screen_ends_with(pause_text())) << console->screen();
    console->type(kCtrlD);
    EXPECT_EQ(console->wait_for_exit(), 0);
    EXPECT_EQ(console->cursor(), (Console::Cursor{0, 5})) << console->screen();
}

// The program in a shell, which after it reads the terminal's next line and
// shows it: what the pause left of the terminal's input is on the screen.
class PosixConsoleDialogueThenShell : public PosixConsoleDialogue {
protected:
    PosixConsoleDialogueThenShell()
    {
        command = in_shell(R"("$@"; echo "status $?"; IFS= read -r line; echo "then read [$line]")",
                           target().command);
    }
};

// A line typed at the pause is taken whole, with its Enter: none of it is left
// for whatever reads the terminal after the program, such as the shell.
TEST_F(PosixConsoleDialogueThenShell, LineTypedAtThePauseIsTakenWhole)
{
    type_line("4 4");
    ASSERT_TRUE(console->wait_until_screen_ends_with(pause_text())) << console->screen();
    type_line("echo leaked");
    ASSERT_TRUE(console->wait_until_screen_contains("status 0")) << console->screen();
    type_line("after");
    ASSERT_TRUE(console->wait_until_screen_contains("then read [")) << console->screen();
    EXPECT_EQ(console->screen(),
              Console::as_shown(kFirstPrompt + "4 4\n" + kSecondPrompt + kSquare + "\n" + kAuthor + "\n" +
                                pause_text() + "echo leaked\nstatus 0\nafter\nthen read [after]"));
}

// Only a key pressed after the pause text appears counts. Lines typed
// before it are thrown away, as long as a terminal's line can be (4095 bytes):
// the C library reads a terminal in blocks of 1024 bytes, and the rest of a
// longer line still waits in the terminal.
struct LongLineCase {
    const char* name;
    std::size_t bytes; // "4 4", x up to this length, and the line end
};

void PrintTo(const LongLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class LongLastLine : public ConsoleDialogue, public testing::WithParamInterface<LongLineCase> {};

TEST_P(LongLastLine, IsNotTheKeyPressAtThePause)
{
    console->paste("4 4" + std::string(GetParam().bytes - 4, 'x') + kEnter);
    ASSERT_TRUE(console->wait_until_screen_contains(kSecondPrompt + kSquare + "\n" + kAuthor))
        << console->screen();
    expect_pause_until_one_key();
}

INSTANTIATE_TEST_SUITE_P(Console,
                         LongLastLine,
                         testing::Values(LongLineCase{"OneByteOverABlock", 1025},
                                         LongLineCase{"Of4000Bytes", 4000}),
                         testing::PrintToStringParamName());

// The rows of `screen` that hold something, joined by LF.
std::string without_blank_rows(const std::string& screen)
{
    std::string rows;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            rows += (rows.empty() ? "" : "\n") + line;
    return rows;
}

// A paste of the two sides and one more line, typed ahead before the program
// reads. (Wine's command processor takes that line as the key for its PAUSE.)
// The terminal echoes each line as it takes it in, and wakes the program at
// the first one, so the screen is not one: the second 4 is echoed before the
// second prompt or after it, and the empty line's line end anywhere after
// that, up to the pause text. The program throws away what the terminal
// holds before it writes that text, so nothing of the paste comes after it.
TEST_F(PosixConsoleDialogue, PastedLineAfterTheSidesIsNotTheKeyPress)
{
    console->paste("4" + kEnter + "4" + kEnter + kEnter);
    ASSERT_TRUE(console->wait_until_screen_ends_with(pause_text())) << console->screen();
    const std::string after = kSquare + "\n" + kAuthor + "\n" + pause_text();
    const std::string echoed_before_the_prompt =
        Console::as_shown(kFirstPrompt + "4\n4\n" + kSecondPrompt + after);
    const std::string echoed_after_the_prompt =
        Console::as_shown(kFirstPrompt + "4\n" + kSecondPrompt + "4\n" + after);
    const std::string rows = without_blank_rows(console->screen());
    EXPECT_TRUE(rows == echoed_before_the_prompt || rows == echoed_after_the_prompt)
        << "the screen, blank rows left out:\n"
        << rows << "\n\nis neither\n"
        << echoed_before_the_prompt << "\n\nnor\n"
        << echoed_after_the_prompt;
    expect_wait_until_one_key();
}

} // namespace
