// The sample sessions of the README and of the manual page, as a newcomer
// tries them: each is run as it says, and what the program shows must be
// what the document shows. The README's are sessions at a Linux terminal and
// at a shell's pipe, so they run against a POSIX build only (the Posix
// prefix of their name); the manual has each session for both platforms,
// and a case runs the one of the platform under test.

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

// A manual page's line as the page shows it: its escapes for a
// hyphen-minus, a backslash, an apostrophe and an unbreakable space, and
// the zero-width \&, as what they stand for.
std::string unescaped(const std::string& line)
{
    std::string shown;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            shown += line[i];
        } else if (line.compare(i, 4, "\\(aq") == 0) {
            shown += '\'';
            i += 3;
        } else {
            const char escaped = line[++i];
            if (escaped == 'e')
                shown += '\\';
            else if (escaped != '&')
                shown += escaped; // \- and "\ "
        }
    }
    return shown;
}

// A block of sample text, each line with a line end after it, and the
// number of its first line in its document.
struct Block {
    std::string text;
    int line = 0;
};

// A document's blocks of sample text: a Markdown file's fenced code blocks,
// or a manual page's no-fill blocks (.nf to .fi), read with their escapes as
// the characters they stand for.
std::vector<Block> sample_blocks(const std::string& path)
{
    const bool manual_page = path.size() > 2 && path.compare(path.size() - 2, 2, ".1") == 0;
    const std::string opens = manual_page ? ".nf" : "```";
    const std::string closes = manual_page ? ".fi" : "```";
    std::ifstream document(path);
    std::vector<Block> blocks;
    bool inside = false;
    int number = 0;
    for (std::string line; std::getline(document, line);) {
        ++number;
        if (!inside && line.rfind(opens, 0) == 0) {
            blocks.push_back({"", number + 1});
            inside = true;
        } else if (inside && line.rfind(closes, 0) == 0) {
            inside = false;
        } else if (inside) {
            blocks.back().text += (manual_page ? unescaped(line) : line) + "\n";
        }
    }
    return blocks;
}

// A key typed once the screen ends with `after`, or, for a text whose end
// differs from one platform's program to another's (the Windows pause),
// once the screen holds it anywhere.
struct Typed {
    std::string after;
    std::string keys;
    bool anywhere = false;
};

// A session as one platform's program gives it: the document's block that
// opens with `opening`, whose first line is the command that starts the
// program when `opens_with_command`, and the keys typed at a console, or,
// if there are none, the input piped.
struct Session {
    std::string opening;
    bool opens_with_command = true;
    std::vector<Typed> typed;
    std::string piped_input;
};

enum class Document { readme, manual };

struct SessionCase {
    const char* name;
    Document document;
    Session posix;
    Session windows; // none (no opening) where the document has no such session
};

void PrintTo(const SessionCase& c, std::ostream* os)
{
    *os << c.name;
}

// The session's block, without the command line that opens it, and
// without the shell's prompt after the program ("$" on a line of its own),
// which `whole_screen` tells; `where` is its file and line.
std::string
shown_by_the_document(const std::string& path, const Session& session, bool& whole_screen, std::string& where)
{
    whole_screen = false;
    for (const Block& found : sample_blocks(path)) {
        std::string block = found.text;
        if (block.rfind(session.opening + "\n", 0) != 0)
            continue;
        where = path + ":" + std::to_string(found.line);
        if (session.opens_with_command)
            block.erase(0, block.find('\n') + 1);
        const std::string prompt_after = "\n$\n";
        if (block.size() >= prompt_after.size() &&
            block.compare(block.size() - prompt_after.size(), prompt_after.size(), prompt_after) == 0) {
            block.erase(block.size() - 2);
            whole_screen = true;
        }
        return block;
    }
    ADD_FAILURE() << path << " has no sample block that opens with \"" << session.opening << "\"";
    return "";
}

// On Windows the command processor's pause text ends as that cmd ends it:
// the last line of `text` (the pause) is cut to how it begins, which both
// sides must share. Elsewhere `text` as it is.
std::string with_the_pause_as_it_begins(std::string text)
{
    if (!target().windows)
        return text;
    const std::size_t last_line = text.find_last_of('\n', text.size() < 2 ? 0 : text.size() - 2);
    const std::size_t begins = last_line == std::string::npos ? 0 : last_line + 1;
    if (text.compare(begins, kWindowsPauseBeginning.size(), kWindowsPauseBeginning) == 0)
        text.resize(begins + kWindowsPauseBeginning.size());
    return text;
}

// `text` with each LF a CRLF, as a Windows build ends its lines.
std::string with_crlf(const std::string& text)
{
    std::string crlf;
    for (const char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

class DocumentedSession : public testing::TestWithParam<SessionCase> {};

TEST_P(DocumentedSession, ShowsWhatTheProgramShows)
{
    const SessionCase& documented = GetParam();
    const Session& session = target().windows ? documented.windows : documented.posix;
    // A session of one platform alone is registered for that platform only,
    // by the Posix prefix of its name.
    ASSERT_FALSE(session.opening.empty()) << "the case has no session for this platform";
    const std::string path = documented.document == Document::readme ? target().readme : target().manual;
    bool whole_screen = false;
    std::string where;
    const std::string shown = shown_by_the_document(path, session, whole_screen, where);
    ASSERT_FALSE(shown.empty());
    if (session.typed.empty()) {
        const Finished run = run_piped(target().command, session.piped_input);
        const std::string expected = target().windows ? with_crlf(shown) : shown;
        EXPECT_EQ(with_the_pause_as_it_begins(run.out), with_the_pause_as_it_begins(expected))
            << "the program's output, piped, and then the session at " << where;
        return;
    }
    Console console(target().command);
    for (const Typed& step : session.typed) {
        ASSERT_TRUE(step.anywhere ? console.wait_until_screen_contains(step.after)
                                  : console.wait_until_screen_ends_with(step.after))
            << console.screen();
        // Wine's console reads the keys itself only once the program runs
        // (console_test.cpp).
        if (target().windows && &step == &session.typed.front()) {
            ASSERT_TRUE(console.wait_until_out_of_line_mode()) << console.screen();
        }
        console.type(step.keys);
    }
    EXPECT_EQ(console.wait_for_exit(), 0) << console.screen();
    // The screen's rows, each with a line end as the document's lines have:
    // all of them, or as many as the document's block has lines.
    std::istringstream rows(console.screen());
    std::string screen;
    std::size_t lines_left = whole_screen
                                 ? std::string::npos
                                 : static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n'));
    for (std::string row; lines_left > 0 && std::getline(rows, row); --lines_left)
        screen += row + "\n";
    EXPECT_EQ(with_the_pause_as_it_begins(screen),
              with_the_pause_as_it_begins(Console::as_shown(shown) + "\n"))
        << (whole_screen ? "the screen" : "the screen's first rows") << ", and then the session at " << where;
}

const std::vector<Typed> kFourAndFour = {
    {kFirstPrompt, "4" + kEnter}, {kSecondPrompt, "4" + kEnter}, {kPosixPause, kEnter}};
const std::vector<Typed> kFourAndFourUnderWindows = {{kFirstPrompt, "4" + kEnter},
                                                     {kSecondPrompt, "4" + kEnter},
                                                     {kAuthor + "\n" + kWindowsPauseBeginning, "x", true}};

INSTANTIATE_TEST_SUITE_P(
    PosixReadme,
    DocumentedSession,
    testing::Values(
        SessionCase{
            "FourAndFourAtATerminal", Document::readme, {"$ build/kvadrat", true, kFourAndFour, ""}, {}},
        SessionCase{"BothSidesOnOneLine",
                    Document::readme,
                    {"Unesite prvu stranicu->3 5",
                     false,
                     {{kFirstPrompt, "3 5" + kEnter}, {kPosixPause, kEnter}},
                     ""},
                    {}},
        SessionCase{
            "FromAPipe", Document::readme, {R"($ printf '4 4\n' | build/kvadrat)", true, {}, "4 4\n"}, {}}),
    testing::PrintToStringParamName());

// The manual's sessions, each as the platform under test gives it.
INSTANTIATE_TEST_SUITE_P(
    Manual,
    DocumentedSession,
    testing::Values(SessionCase{"FourAndFourAtAConsole",
                                Document::manual,
                                {"$ kvadrat", true, kFourAndFour, ""},
                                {R"(C:\kvadrat>kvadrat)", true, kFourAndFourUnderWindows, ""}},
                    SessionCase{"ThreeAndFiveFromAPipe",
                                Document::manual,
                                {R"($ printf '3 5\n' | kvadrat)", true, {}, "3 5\n"},
                                {R"(C:\kvadrat>echo 3 5| kvadrat)", true, {}, "3 5\r\n"}}),
    testing::PrintToStringParamName());

} // namespace
