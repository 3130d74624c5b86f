// The sample sessions of the README and of the manual page, found by reading
// them as their readers do: every block of sample text that shows the
// program's dialogue is a session, and the block itself says how it runs.
//
// - Its first line is the command, as a shell or cmd shows it: the program
//   alone at a console ("$ kvadrat", "C:\kvadrat>kvadrat"), or with its
//   input piped from printf '...' or echo ... ("$ printf '3 5\n' | kvadrat",
//   "C:\kvadrat>echo 3 5| kvadrat").
// - At a console, what follows a prompt on its line is what is typed there,
//   then Enter; where the next text follows at once, nothing is typed.
// - A block without a command of its own is a part of the session before
//   it, and runs as that one does; it shows the first rows of the screen.
//   A block that ends with the shell's prompt shows the whole screen.
//
// A session of the platform under test is run, and what the program shows
// must be the block, line for line. A session of the other platform is read
// only: each of its lines must be the program's texts, in the dialogue's
// order, and what is typed. A block that shows the dialogue but cannot be
// run so fails, named by its line.

#include "console.hpp"
#include "process.hpp"
#include "program_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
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

// A line of a document as it shows it, and where it stands ("FILE:LINE").
struct DocumentLine {
    std::string text;
    std::string where;
};

// A document's blocks of sample text: a Markdown file's fenced code blocks,
// or a manual page's no-fill blocks (.nf to .fi), read with their escapes as
// the characters they stand for.
std::vector<std::vector<DocumentLine>> sample_blocks(const std::string& path, const std::string& name)
{
    const bool manual_page = path.size() > 2 && path.compare(path.size() - 2, 2, ".1") == 0;
    const std::string opens = manual_page ? ".nf" : "```";
    const std::string closes = manual_page ? ".fi" : "```";
    std::ifstream document(path);
    std::vector<std::vector<DocumentLine>> blocks;
    bool inside = false;
    int number = 0;
    for (std::string line; std::getline(document, line);) {
        ++number;
        if (!inside && line.rfind(opens, 0) == 0) {
            blocks.emplace_back();
            inside = true;
        } else if (inside && line.rfind(closes, 0) == 0) {
            inside = false;
        } else if (inside) {
            blocks.back().push_back(
                {manual_page ? unescaped(line) : line, name + ":" + std::to_string(number)});
        }
    }
    return blocks;
}

bool begins_with(const std::string& text, const std::string& beginning, std::size_t at = 0)
{
    return text.compare(at, beginning.size(), beginning) == 0;
}

enum class Platform { posix, windows };

// A command line as a POSIX shell or cmd shows it: the prompt, then the
// command, which is empty on the shell's prompt alone.
struct CommandLine {
    Platform platform;
    std::string command;
};

std::optional<CommandLine> command_line(const std::string& line)
{
    static const std::regex posix(R"(^\$(?: (.*))?$)");
    static const std::regex windows(R"(^[A-Za-z]:\\[^>]*>(.*)$)");
    std::smatch found;
    if (std::regex_match(line, found, posix))
        return CommandLine{Platform::posix, found[1]};
    if (std::regex_match(line, found, windows))
        return CommandLine{Platform::windows, found[1]};
    return std::nullopt;
}

// Whether a command runs the program: alone, or as a pipeline's last command.
bool runs_the_program(const std::string& command)
{
    static const std::regex program(R"(^(?:.*\|\s*)?(?:\S*[/\\])?kvadrat(?:\.exe)?(?:\s.*)?$)");
    return std::regex_match(command, program);
}

// How a session runs: at a console, or with `input` piped.
struct HowItRuns {
    Platform platform = Platform::posix;
    bool piped = false;
    std::string input;
};

// What printf makes of a format of text and the escapes \n, \t and \\;
// nothing, and `error` said, for any other escape or a conversion.
std::optional<std::string> printf_output(const std::string& format, std::string& error)
{
    std::string output;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%') {
            error = "a conversion (%) in printf's format";
            return std::nullopt;
        }
        if (format[i] != '\\') {
            output += format[i];
            continue;
        }
        const char escaped = i + 1 < format.size() ? format[++i] : '\0';
        if (escaped == 'n')
            output += '\n';
        else if (escaped == 't')
            output += '\t';
        else if (escaped == '\\')
            output += '\\';
        else {
            error = std::string("the escape \\") + escaped + " in printf's format";
            return std::nullopt;
        }
    }
    return output;
}

// How the command of a session runs it; nothing, and `error` said, for a
// command that the suite cannot run as it stands.
std::optional<HowItRuns> how_it_runs(const CommandLine& line, std::string& error)
{
    static const std::regex posix_alone(R"(^(?:\S*/)?kvadrat$)");
    static const std::regex posix_printf(R"(^printf '([^']*)' \| (?:\S*/)?kvadrat$)");
    static const std::regex posix_echo(R"(^echo ([^'"\\|;&<>$`]*) \| (?:\S*/)?kvadrat$)");
    static const std::regex windows_alone(R"(^(?:\S*\\)?kvadrat(?:\.exe)?$)");
    static const std::regex windows_echo(R"(^echo ([^|&<>^]*)\| ?(?:\S*\\)?kvadrat(?:\.exe)?$)");
    std::smatch found;
    if (line.platform == Platform::posix) {
        if (std::regex_match(line.command, posix_alone))
            return HowItRuns{Platform::posix, false, ""};
        if (std::regex_match(line.command, found, posix_printf)) {
            const std::optional<std::string> input = printf_output(found[1], error);
            if (input)
                return HowItRuns{Platform::posix, true, *input};
            return std::nullopt;
        }
        if (std::regex_match(line.command, found, posix_echo)) {
            // echo writes its words with one space between them.
            std::istringstream words(found[1]);
            std::string input;
            for (std::string word; words >> word;)
                input += (input.empty() ? "" : " ") + word;
            return HowItRuns{Platform::posix, true, input + "\n"};
        }
    } else {
        if (std::regex_match(line.command, windows_alone))
            return HowItRuns{Platform::windows, false, ""};
        // cmd's echo writes everything up to the |, spaces and all.
        if (std::regex_match(line.command, found, windows_echo))
            return HowItRuns{Platform::windows, true, found[1].str() + "\r\n"};
    }
    error = "a command that the suite cannot run (the program alone, or piped from printf '...' or echo ...)";
    return std::nullopt;
}

// A key typed at the console once the screen ends with `after`, or, for the
// Windows pause, whose text each cmd ends its own way, holds it anywhere.
struct Key {
    std::string after;
    std::string keys;
    bool anywhere = false;
};

// The key that ends the pause once the screen shows it: Enter for the POSIX
// program; the command processor's takes any key, and echoes none.
Key pause_key(Platform platform)
{
    if (platform == Platform::windows)
        return {kAuthor + "\n" + kWindowsPauseBeginning, "x", true};
    return {kPosixPause, kEnter};
}

// A session as its block shows it.
struct Session {
    std::string where; // its first line
    HowItRuns how;
    std::vector<DocumentLine> shown; // the program's lines, as the block shows them
    bool whole_screen = false;       // the block ends with the shell's prompt
    std::vector<Key> keys;           // typed at a console, in turn
    bool complete = false;           // the block shows the dialogue to its end
};

// One of the texts that the program writes, in turn.
struct Text {
    const char* name;
    std::vector<std::string> choices;
    bool typed_after; // a prompt: what follows it on its line is typed
};

// Reads the dialogue off the session's lines, in the program's order, and
// with it the keys typed at a console. A block without a command of its own
// may end before the dialogue does. Empty if every line reads so, or else
// where a line does not, and why.
std::string read_the_dialogue(Session& session, bool part_of_a_session)
{
    const bool windows = session.how.platform == Platform::windows;
    std::vector<Text> order = {{"the first prompt", {kFirstPrompt}, true},
                               {"the second prompt", {kSecondPrompt}, true},
                               {"a verdict", {kSquare, kRectangle}, false},
                               {"the author line", {kAuthor}, false}};
    // On POSIX a piped run has no pause; cmd pauses, and its text ends as
    // that cmd ends it.
    if (windows)
        order.push_back({"the pause", {kWindowsPauseBeginning}, false});
    else if (!session.how.piped)
        order.push_back({"the pause", {kPosixPause}, true});
    const std::vector<DocumentLine>& lines = session.shown;
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Text& text = order[i];
        if (row == lines.size()) {
            if (part_of_a_session)
                return "";
            return (lines.empty() ? session.where : lines.back().where) + ": the block ends before " +
                   text.name;
        }
        const std::string& line = lines[row].text;
        const auto found =
            std::find_if(text.choices.begin(), text.choices.end(), [&](const std::string& choice) {
                return begins_with(line, choice, column);
            });
        if (found == text.choices.end()) {
            std::string written;
            for (const std::string& choice : text.choices)
                written += (written.empty() ? "\"" : " or \"") + choice + "\"";
            return lines[row].where + ": shows \"" + line.substr(column) + "\" where the program writes " +
                   text.name + ", " + written;
        }
        const bool last = i + 1 == order.size();
        column = windows && last ? line.size() : column + found->size();
        const std::string rest = line.substr(column);
        const bool next_follows =
            !last && std::any_of(order[i + 1].choices.begin(),
                                 order[i + 1].choices.end(),
                                 [&](const std::string& choice) { return begins_with(rest, choice); });
        // The read took what was typed before; piped, nothing is echoed.
        if (next_follows || (text.typed_after && session.how.piped))
            continue;
        if (text.typed_after) {
            session.keys.push_back({*found, rest + kEnter});
        } else if (!rest.empty()) {
            return lines[row].where + ": shows \"" + rest + "\" after " + text.name;
        } else if (windows && last && !session.how.piped) {
            session.keys.push_back(pause_key(Platform::windows));
        }
        session.complete = last;
        ++row;
        column = 0;
    }
    if (row < lines.size())
        return lines[row].where + ": shows \"" + lines[row].text + "\" after the dialogue's end";
    return "";
}

// The sessions of a document, each read off its block; `errors` gets each
// block that shows the dialogue but cannot be read or run as a session.
std::vector<Session>
sessions_of(const std::string& path, const std::string& name, std::vector<std::string>& errors)
{
    const std::vector<std::string> dialogue_texts = {
        kFirstPrompt, kSecondPrompt, kSquare, kRectangle, kAuthor, kPosixPause, kWindowsPauseBeginning};
    std::vector<Session> sessions;
    std::optional<HowItRuns> session_before;
    for (std::vector<DocumentLine> block : sample_blocks(path, name)) {
        if (block.empty())
            continue;
        const std::optional<CommandLine> command = command_line(block.front().text);
        const bool shows_the_dialogue =
            std::any_of(block.begin(), block.end(), [&](const DocumentLine& line) {
                return std::any_of(
                    dialogue_texts.begin(), dialogue_texts.end(), [&](const std::string& text) {
                        return line.text.find(text) != std::string::npos;
                    });
            });
        const bool opens_with_the_program = command && runs_the_program(command->command);
        if (!shows_the_dialogue && !opens_with_the_program)
            continue;
        Session session;
        session.where = block.front().where;
        if (command && !command->command.empty()) {
            std::string error;
            const std::optional<HowItRuns> how = how_it_runs(*command, error);
            if (!how) {
                errors.push_back(session.where + ": " + error + ": " + command->command);
                session_before.reset();
                continue;
            }
            session.how = *how;
            block.erase(block.begin());
        } else if (session_before) {
            session.how = *session_before;
        } else {
            errors.push_back(session.where +
                             ": shows the dialogue, but has no command, and follows no session to run as");
            continue;
        }
        const std::optional<CommandLine> last = command_line(block.empty() ? "" : block.back().text);
        if (last && last->command.empty()) {
            session.whole_screen = true;
            block.pop_back();
        }
        session.shown = block;
        const std::string unreadable = read_the_dialogue(session, !command);
        if (!unreadable.empty()) {
            errors.push_back(unreadable);
            continue;
        }
        if (command)
            session_before = session.how;
        sessions.push_back(session);
    }
    return sessions;
}

// The lines of `text`, each without its line end; false and `error` said
// where a line does not end with `line_end`.
bool split_lines(const std::string& text,
                 const std::string& line_end,
                 std::vector<std::string>& lines,
                 std::string& error)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t lf = text.find('\n', begin);
        if (lf == std::string::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        std::string line = text.substr(begin, lf + 1 - begin);
        if (line.size() < line_end.size() ||
            line.compare(line.size() - line_end.size(), line_end.size(), line_end) != 0) {
            error = "its line " + std::to_string(lines.size() + 1) + " does not end with CRLF";
            return false;
        }
        line.resize(line.size() - line_end.size());
        lines.push_back(line);
        begin = lf + 1;
    }
    return true;
}

// The first line where what the program showed differs from the block, or
// empty where none does: every line of the block, and where the block shows
// everything, nothing more. The Windows pause is compared by how it begins.
std::string first_difference(const Session& session, const std::vector<std::string>& shown, bool everything)
{
    for (std::size_t i = 0; i < session.shown.size(); ++i) {
        const DocumentLine& expected = session.shown[i];
        if (i == shown.size())
            return expected.where + ": the block shows \"" + expected.text +
                   "\", and the program nothing more";
        const bool pause =
            session.how.platform == Platform::windows && begins_with(expected.text, kWindowsPauseBeginning);
        if (pause ? !begins_with(shown[i], kWindowsPauseBeginning) : shown[i] != expected.text)
            return expected.where + ": the block shows \"" + expected.text + "\", the program \"" + shown[i] +
                   "\"";
    }
    if (everything && shown.size() > session.shown.size())
        return session.shown.back().where + ": the block ends here, and the program goes on with \"" +
               shown[session.shown.size()] + "\"";
    return "";
}

std::string line_by_line(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "  " + line + "\n";
    return text;
}

void expect_piped_run_shows(const Session& session)
{
    const Finished run = run_piped(target().command, session.how.input);
    std::vector<std::string> out;
    std::string error;
    ASSERT_TRUE(split_lines(run.out, target().windows ? "\r\n" : "\n", out, error))
        << session.where << ": the program's output, piped: " << error;
    const std::string difference = first_difference(session, out, true);
    if (!difference.empty())
        ADD_FAILURE() << difference << "\nthe program's output, piped:\n" << line_by_line(out);
}

void expect_console_shows(Session session)
{
    if (!session.complete)
        session.keys.push_back(pause_key(session.how.platform)); // the rest of the session it is part of
    Console console(target().command);
    for (const Key& key : session.keys) {
        ASSERT_TRUE(key.anywhere ? console.wait_until_screen_contains(key.after)
                                 : console.wait_until_screen_ends_with(key.after))
            << session.where << ": the screen does not show \"" << key.after << "\", to type after it:\n"
            << console.screen();
        // Wine's console reads the keys itself only once the program runs
        // (console_test.cpp).
        if (target().windows && &key == &session.keys.front()) {
            ASSERT_TRUE(console.wait_until_out_of_line_mode()) << console.screen();
        }
        console.type(key.keys);
    }
    EXPECT_EQ(console.wait_for_exit(), 0) << console.screen();
    std::vector<std::string> rows;
    std::istringstream screen(console.screen());
    for (std::string row; std::getline(screen, row);)
        rows.push_back(row);
    // As the screen shows them: a row's trailing spaces are not seen.
    for (DocumentLine& line : session.shown)
        line.text = Console::as_shown(line.text);
    const std::string difference = first_difference(session, rows, session.whole_screen);
    if (!difference.empty())
        ADD_FAILURE() << difference << "\nthe screen:\n" << line_by_line(rows);
}

void expect_sessions_shown(const std::string& path, const std::string& name)
{
    std::vector<std::string> errors;
    const std::vector<Session> sessions = sessions_of(path, name, errors);
    for (const std::string& error : errors)
        ADD_FAILURE() << error;
    ASSERT_FALSE(sessions.empty() && errors.empty()) << path << " shows no sample session, which it should";
    const Platform here = target().windows ? Platform::windows : Platform::posix;
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.where);
        if (session.how.platform != here) {
            std::cout << session.where << ": the other platform's session, read\n";
            continue;
        }
        std::cout << session.where << (session.how.piped ? ": run piped\n" : ": run at a console\n");
        if (session.how.piped)
            expect_piped_run_shows(session);
        else
            expect_console_shows(session);
    }
}

TEST(DocumentedSessions, OfTheReadmeShowWhatTheProgramShows)
{
    expect_sessions_shown(target().readme, "README.md");
}

TEST(DocumentedSessions, OfTheManualShowWhatTheProgramShows)
{
    expect_sessions_shown(target().manual, "man/kvadrat.1");
}

} // namespace
