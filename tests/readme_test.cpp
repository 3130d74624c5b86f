// The README's sample sessions, as a newcomer tries them: each is run as it
// says, and what the program shows must be what the README shows. They are
// sessions at a Linux terminal and at a shell's pipe, so they run against a
// POSIX build only (the Posix prefix of their name).

#include "console.hpp"
#include "process.hpp"
#include "program_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kvadrat_test;

// The README's code blocks, each the text between its fences, a line end
// after each line.
std::vector<std::string> code_blocks(const std::string& path)
{
    std::ifstream readme(path);
    std::vector<std::string> blocks;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("```", 0) == 0) {
            if (!inside)
                blocks.emplace_back();
            inside = !inside;
        } else if (inside) {
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

// A key typed once the screen ends with `after`.
struct Typed {
    std::string after;
    std::string keys;
};

struct ReadmeSessionCase {
    const char* name;
    std::string opening;      // the block's first line, which tells it from the others
    std::vector<Typed> typed; // at a terminal; a pipe if none
    std::string piped_input;
};

void PrintTo(const ReadmeSessionCase& c, std::ostream* os)
{
    *os << c.name;
}

// The README's block that opens with `opening`, without that line when it is
// the shell's command ("$ …"), and without the shell's prompt after the
// program, which `whole_screen` tells.
std::string shown_by_the_readme(const std::string& opening, bool& whole_screen)
{
    whole_screen = false;
    for (std::string block : code_blocks(target().readme)) {
        if (block.rfind(opening + "\n", 0) != 0)
            continue;
        if (block.rfind("$ ", 0) == 0)
            block.erase(0, block.find('\n') + 1);
        const std::string prompt_after = "\n$\n";
        if (block.size() >= prompt_after.size() &&
            block.compare(block.size() - prompt_after.size(), prompt_after.size(), prompt_after) == 0) {
            block.erase(block.size() - 2);
            whole_screen = true;
        }
        return block;
    }
    ADD_FAILURE() << "README.md (" << target().readme << ") has no code block that opens with \"" << opening
                  << "\"";
    return "";
}

class ReadmeSession : public testing::TestWithParam<ReadmeSessionCase> {};

TEST_P(ReadmeSession, ShowsWhatTheProgramShows)
{
    const ReadmeSessionCase& session = GetParam();
    bool whole_screen = false;
    const std::string readme = shown_by_the_readme(session.opening, whole_screen);
    ASSERT_FALSE(readme.empty());
    if (session.typed.empty()) {
        const Finished run = run_piped(target().command, session.piped_input);
        EXPECT_EQ(run.out, readme) << "the program's output, piped, and then the README's";
        return;
    }
    Console console(target().command);
    for (const Typed& step : session.typed) {
        ASSERT_TRUE(console.wait_until_screen_ends_with(step.after)) << console.screen();
        console.type(step.keys);
    }
    EXPECT_EQ(console.wait_for_exit(), 0) << console.screen();
    // The screen's rows, each with a line end as the README's lines have:
    // all of them, or as many as the README's block has lines.
    std::istringstream rows(console.screen());
    std::string screen;
    std::size_t lines_left = whole_screen
                                 ? std::string::npos
                                 : static_cast<std::size_t>(std::count(readme.begin(), readme.end(), '\n'));
    for (std::string row; lines_left > 0 && std::getline(rows, row); --lines_left)
        screen += row + "\n";
    EXPECT_EQ(screen, Console::as_shown(readme) + "\n")
        << (whole_screen ? "the screen" : "the screen's first rows") << ", and then the README's";
}

INSTANTIATE_TEST_SUITE_P(
    PosixReadme,
    ReadmeSession,
    testing::Values(ReadmeSessionCase{"FourAndFourAtATerminal",
                                      "$ build/kvadrat",
                                      {{kFirstPrompt, "4" + kEnter},
                                       {kSecondPrompt, "4" + kEnter},
                                       {kPosixPause, kEnter}},
                                      ""},
                    ReadmeSessionCase{"BothSidesOnOneLine",
                                      "Unesite prvu stranicu->3 5",
                                      {{kFirstPrompt, "3 5" + kEnter}, {kPosixPause, kEnter}},
                                      ""},
                    ReadmeSessionCase{"FromAPipe", R"($ printf '4 4\n' | build/kvadrat)", {}, "4 4\n"}),
    testing::PrintToStringParamName());

} // namespace
