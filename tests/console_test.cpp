// The dialogue at a console, read off the screen as the person typing sees it:
// the terminal echoes what is typed, so each side stands on its prompt's line.

#include "process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using kvadrat_test::Console;
using kvadrat_test::target;

const std::string kFirstPrompt = "Unesite prvu stranicu->";
const std::string kSecondPrompt = "Unesite drugu stranicu->";
const std::string kAuthor = "Program napravio: Tovren Dulvek\n";
const std::string kPause = "Pritisnite Enter za kraj . . .";

class ConsoleDialogue : public testing::Test {
protected:
    void SetUp() override
    {
        if (target().windows)
            GTEST_SKIP() << "the console tests drive a POSIX terminal";
        console = std::make_unique<Console>(target().command);
        ASSERT_TRUE(console->wait_until_screen_ends_with(kFirstPrompt)) << console->screen();
    }

    // The program sits at the pause until Enter, and then ends with status 0.
    void expect_pause_until_enter()
    {
        ASSERT_TRUE(console->wait_until_screen_ends_with(kPause)) << console->screen();
        EXPECT_TRUE(console->stays_quiet()) << console->screen();
        EXPECT_FALSE(console->has_exited()) << "did not wait at the pause";
        console->type("\n");
        EXPECT_EQ(console->wait_for_exit(), 0);
    }

    std::unique_ptr<Console> console;
};

TEST_F(ConsoleDialogue, WholeSessionWithEachSideOnItsOwnLine)
{
    console->type("4\n");
    ASSERT_TRUE(console->wait_until_screen_ends_with(kSecondPrompt)) << console->screen();
    console->type("4\n");
    expect_pause_until_enter();
    EXPECT_EQ(console->screen(),
              kFirstPrompt + "4\n" + kSecondPrompt + "4\n" + "Kvadrat!\n" + kAuthor + kPause + "\n");
}

TEST_F(ConsoleDialogue, BothSidesOnOneLinePutTheSecondPromptBesideTheVerdict)
{
    console->type("3 5\n");
    expect_pause_until_enter();
    EXPECT_EQ(console->screen(),
              kFirstPrompt + "3 5\n" + kSecondPrompt + "Pravougaonik!\n" + kAuthor + kPause + "\n");
}

TEST_F(ConsoleDialogue, BlankLinesKeepTheReadWaiting)
{
    console->type("\n   \n");
    ASSERT_TRUE(console->wait_until_screen_ends_with(kFirstPrompt + "\n   \n")) << console->screen();
    EXPECT_TRUE(console->stays_quiet()) << "did not wait for a number:\n" << console->screen();
    console->type("4\n");
    ASSERT_TRUE(console->wait_until_screen_ends_with(kSecondPrompt)) << console->screen();
    console->type("\n4\n");
    expect_pause_until_enter();
    EXPECT_EQ(console->screen(),
              kFirstPrompt + "\n   \n4\n" + kSecondPrompt + "\n4\n" + "Kvadrat!\n" + kAuthor + kPause + "\n");
}

// 2,5 reads as 2 and the second read fails on the comma at once; what is left
// of that line must not count as the key press at the pause.
TEST_F(ConsoleDialogue, DecimalCommaFailsTheSecondReadWithoutWaiting)
{
    console->type("2,5\n");
    expect_pause_until_enter();
    EXPECT_EQ(console->screen(),
              kFirstPrompt + "2,5\n" + kSecondPrompt + "Pravougaonik!\n" + kAuthor + kPause + "\n");
}

TEST_F(ConsoleDialogue, EndOfInputAtThePauseEndsIt)
{
    console->type("4\n");
    ASSERT_TRUE(console->wait_until_screen_ends_with(kSecondPrompt)) << console->screen();
    console->type("5\n");
    ASSERT_TRUE(console->wait_until_screen_ends_with(kPause)) << console->screen();
    console->type("\x04"); // Ctrl-D: the terminal's end of input
    EXPECT_EQ(console->wait_for_exit(), 0);
}

} // namespace
