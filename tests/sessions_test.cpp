// The sample sessions of the README and of the manual page, found as their
// readers see them and run as their shells run them.
//
// - The README's code blocks are those that a CommonMark parser (cmark)
//   finds: fenced with ``` or ~~~, indented, in a list or not. The manual's
//   are what man shows as samples (man/shown): lines set as they stand, as
//   .nf and .EX set them, and runs of lines that breaks end (.br).
// - A block that shows the dialogue (a word of the program's texts) is
//   sessions, or it fails, named by its line. Each line that is a command
//   at a prompt ("$ COMMAND", "C:\kvadrat>COMMAND") begins a session; a
//   prompt alone ends one, which then shows everything the program
//   writes. Lines beginning with # are comments. A block with no command
//   of its own goes on with the last command before it, and shows the first
//   lines of what it writes.
// - What follows a prompt on its line is what is typed there, then Enter,
//   unless the next text follows at once. A session that shows typing runs
//   at a console; any other runs piped, its standard input empty.
// - A session of the platform under test runs its command in the shell
//   that its prompt shows: bash, with kvadrat and build/kvadrat the
//   program under test, or the Windows build's cmd, with kvadrat.exe in
//   its folder. What the program shows must be the block, line for line.
// - A session of the other platform is read: its lines must be the
//   program's texts in the dialogue's order, and its verdict the one that
//   this platform's program gives for the same input (what it types, or
//   its command run in bash). Running it whole is the other platform's run.

#include "console.hpp"
#include "process.hpp"
#include "program_texts.hpp"

#include <cmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kvadrat_test;

// A line of a document as its reader sees it, and where it stands
// ("FILE:LINE").
struct DocumentLine {
    std::string text;
    std::string where;
};
using Block = std::vector<DocumentLine>;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every code block of a Markdown document, as cmark finds it.
std::vector<Block> markdown_code_blocks(const std::string& path, const std::string& name)
{
    std::ifstream file(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
        cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT), cmark_node_free);
    const std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> nodes(cmark_iter_new(document.get()),
                                                                   cmark_iter_free);
    std::vector<Block> blocks;
    for (cmark_event_type event = cmark_iter_next(nodes.get()); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(nodes.get())) {
        cmark_node* node = cmark_iter_get_node(nodes.get());
        if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_CODE_BLOCK)
            continue;
        const std::vector<std::string> lines = lines_of(cmark_node_get_literal(node));
        // A fenced block spans more lines than it holds: its content begins
        // on the line after its fence.
        const int start = cmark_node_get_start_line(node);
        const int spanned = cmark_node_get_end_line(node) - start + 1;
        const int first = start + (spanned > static_cast<int>(lines.size()) ? 1 : 0);
        Block block;
        for (std::size_t i = 0; i < lines.size(); ++i)
            block.push_back({lines[i], name + ":" + std::to_string(first + static_cast<int>(i))});
        blocks.push_back(block);
    }
    return blocks;
}

// The samples that man shows of a manual page, as man/shown reads it: runs
// of lines set as they stand, and runs of more than one line that breaks
// end, without their indentation.
std::vector<Block> manual_samples(const std::string& path, const std::string& name, std::string& error)
{
    const Finished shown = run_piped({target().manual_reader, path}, "");
    if (shown.exit_status != 0) {
        error = target().manual_reader + " cannot read " + path + " (status " +
                std::to_string(shown.exit_status) + "): " + shown.err;
        return {};
    }
    struct ShownLine {
        std::string text;
        std::string where;
        bool as_it_stands = false;
    };
    std::vector<ShownLine> lines;
    std::string number_before;
    for (const std::string& record : lines_of(shown.out)) {
        // LINE<TAB>SOURCE<TAB>MODE<TAB>TEXT
        std::istringstream fields(record);
        std::string number;
        std::string source;
        std::string mode;
        std::string text;
        const bool read = std::getline(fields, number, '\t') && std::getline(fields, source, '\t') &&
                          std::getline(fields, mode, '\t');
        std::getline(fields, text);
        static const std::regex digits("[0-9]+");
        if (!read || !std::regex_match(number, digits) || !std::regex_match(source, digits) ||
            (mode != "fill" && mode != "nofill")) {
            error = target().manual_reader +
                    " printed a record that is not LINE<TAB>SOURCE<TAB>MODE<TAB>TEXT: " + record;
            return {};
        }
        if (number == number_before) {
            lines.back().text += text;
            continue;
        }
        std::string where = name;
        where += ":";
        where += source;
        lines.push_back({text, where, mode == "nofill"});
        number_before = number;
    }
    std::vector<Block> samples;
    for (std::size_t i = 0; i < lines.size();) {
        const auto indentation = [&](std::size_t at) { return lines[at].text.find_first_not_of(' '); };
        if (indentation(i) == std::string::npos) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < lines.size() && indentation(end) != std::string::npos &&
               lines[end].as_it_stands == lines[i].as_it_stands &&
               (lines[i].as_it_stands || indentation(end) == indentation(i)))
            ++end;
        if (lines[i].as_it_stands || end - i > 1) {
            std::size_t least = std::string::npos;
            for (std::size_t j = i; j < end; ++j)
                least = std::min(least, indentation(j));
            Block sample;
            for (std::size_t j = i; j < end; ++j)
                sample.push_back({lines[j].text.substr(least), lines[j].where});
            samples.push_back(sample);
        }
        i = end;
    }
    return samples;
}

bool begins_with(const std::string& text, const std::string& beginning, std::size_t at = 0)
{
    return text.compare(at, beginning.size(), beginning) == 0;
}

enum class Platform { posix, windows };

// A command line as a POSIX shell or cmd shows it: the prompt, then the
// command, which is empty on the prompt alone.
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

// Whether a line shows a piece of the dialogue: a word of the program's
// texts in its own language (the Windows pause is cmd's, in English).
bool shows_the_dialogue(const std::string& line)
{
    // \b(Unesite|prvu|stranicu|...)\b, made once.
    static const std::regex any_word = [] {
        std::string words;
        const std::regex word("[A-Za-z]{4,}");
        for (const std::string& text :
             {kFirstPrompt, kSecondPrompt, kSquare, kRectangle, kAuthor, kPosixPause})
            for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator();
                 ++it)
                words += (words.empty() ? "" : "|") + it->str();
        return std::regex("\\b(?:" + words + ")\\b");
    }();
    return std::regex_search(line, any_word);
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
    std::string where; // its command's line, or its block's first
    CommandLine command;
    bool goes_on = false;            // from a command before its block
    std::vector<DocumentLine> shown; // the program's lines, as the block shows them
    bool whole = false;              // a prompt follows: the block shows everything
    std::vector<Key> keys;           // typed at a console, in turn
    std::string typed;               // what is typed at the prompts, each line ended
    std::string verdict;             // the verdict it shows, if it shows one
    bool complete = false;           // it shows the dialogue to its end
};

// One of the texts that the program writes, in turn.
struct Text {
    const char* name;
    std::vector<std::string> choices;
    bool typed_after; // a prompt: what follows it on its line is typed
};

// Reads the dialogue off the session's lines, in the program's order, and
// with it what is typed. A session that goes on from a block before may end
// before the dialogue does. Empty if every line reads so, or else where a
// line does not, and why.
std::string read_the_dialogue(Session& session)
{
    const bool windows = session.command.platform == Platform::windows;
    const std::vector<Text> order = {
        {"the first prompt", {kFirstPrompt}, true},
        {"the second prompt", {kSecondPrompt}, true},
        {"a verdict", {kSquare, kRectangle}, false},
        {"the author line", {kAuthor}, false},
        // cmd's pause text ends as that cmd ends it.
        {"the pause", {windows ? kWindowsPauseBeginning : kPosixPause}, !windows},
    };
    const std::vector<DocumentLine>& lines = session.shown;
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Text& text = order[i];
        const bool pause = i + 1 == order.size();
        if (row == lines.size()) {
            // Where it ends, there is no pause: a piped run on POSIX.
            session.complete = pause;
            if (session.goes_on || pause)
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
        if (text.choices.size() > 1)
            session.verdict = *found;
        column = windows && pause ? line.size() : column + found->size();
        const std::string rest = line.substr(column);
        const bool next_follows =
            !pause && std::any_of(order[i + 1].choices.begin(),
                                  order[i + 1].choices.end(),
                                  [&](const std::string& choice) { return begins_with(rest, choice); });
        if (next_follows)
            continue; // the read took what was typed before, or nothing
        if (text.typed_after) {
            session.keys.push_back({*found, rest + kEnter});
            if (!pause)
                session.typed += rest + "\n";
        } else if (rest.find_first_not_of(' ') != std::string::npos) {
            // Spaces a line ends with are not seen; piped, they are compared.
            return lines[row].where + ": shows \"" + rest + "\" after " + text.name;
        } else if (pause) {
            session.keys.push_back(pause_key(Platform::windows));
        }
        session.complete = pause;
        ++row;
        column = 0;
    }
    if (row < lines.size())
        return lines[row].where + ": shows \"" + lines[row].text + "\" after the dialogue's end";
    return "";
}

// The sessions of a document's blocks; `errors` gets each block, or each
// session of one, that shows the dialogue but cannot be read as sessions.
std::vector<Session> sessions_in(const std::vector<Block>& blocks, std::vector<std::string>& errors)
{
    std::vector<Session> sessions;
    std::optional<CommandLine> command_before;
    for (const Block& block : blocks) {
        static const std::regex runs_the_program(R"(\bkvadrat\b)");
        const bool shows = std::any_of(block.begin(), block.end(), [](const DocumentLine& line) {
            const std::optional<CommandLine> command = command_line(line.text);
            return shows_the_dialogue(line.text) ||
                   (command && std::regex_search(command->command, runs_the_program));
        });
        if (!shows)
            continue;
        // The block's sessions: each begins at a command; what comes before
        // the first goes on from the command before the block.
        std::vector<Session> in_block;
        const auto begin_session = [&](const DocumentLine& line, const CommandLine& command, bool goes_on) {
            Session session;
            session.where = line.where;
            session.command = command;
            session.goes_on = goes_on;
            in_block.push_back(session);
        };
        for (const DocumentLine& line : block) {
            if (begins_with(line.text, "#"))
                continue;
            const std::optional<CommandLine> command = command_line(line.text);
            if (command && command->command.empty()) {
                if (!in_block.empty())
                    in_block.back().whole = true;
                continue;
            }
            if (command) {
                begin_session(line, *command, false);
                command_before = *command;
                continue;
            }
            if (in_block.empty()) {
                if (!command_before) {
                    errors.push_back(
                        line.where +
                        ": shows the dialogue, but has no command, and follows no session to run as");
                    break;
                }
                begin_session(line, *command_before, true);
            }
            in_block.back().shown.push_back(line);
        }
        for (Session& session : in_block) {
            const std::string unreadable = read_the_dialogue(session);
            if (unreadable.empty())
                sessions.push_back(session);
            else
                errors.push_back(unreadable);
        }
    }
    return sessions;
}

std::string single_quoted(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A folder for a session's command to run in: kvadrat and build/kvadrat run
// the program under test, and so, for cmd, does kvadrat.exe.
class SessionFolder {
public:
    SessionFolder()
    {
        const std::filesystem::path folder = path();
        std::string script = "#!/bin/sh\nexec";
        for (const std::string& word : target().command)
            script += " " + single_quoted(word);
        script += " \"$@\"\n";
        std::filesystem::create_directories(folder / "bin");
        std::filesystem::create_directories(folder / "build");
        for (const std::filesystem::path& program :
             {folder / "bin" / "kvadrat", folder / "build" / "kvadrat"}) {
            std::ofstream(program) << script;
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        if (target().windows)
            std::filesystem::create_symlink(std::filesystem::absolute(target().command.back()),
                                            folder / "kvadrat.exe");
    }

    // The session's command, as its platform's shell runs it here.
    [[nodiscard]] std::vector<std::string> shell_running(const CommandLine& line) const
    {
        const char* search_path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): no thread sets it
        std::vector<std::string> argv = {"env", "-C", path()};
        if (line.platform == Platform::posix) {
            argv.push_back("PATH=" + path() + "/bin:" + (search_path != nullptr ? search_path : ""));
            return concatenated(argv, {"bash", "-c", line.command});
        }
        const std::vector<std::string> launcher(target().command.begin(), target().command.end() - 1);
        return concatenated(concatenated(argv, launcher), {"cmd", "/c", line.command});
    }

private:
    [[nodiscard]] std::string path() const
    {
        return std::filesystem::absolute(directory_.path());
    }
    TemporaryDirectory directory_;
};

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

// The first line where what the program showed differs from the session,
// or empty where none does: every line of the session, and where it shows
// everything, nothing more. The Windows pause is compared by how it begins.
std::string first_difference(const Session& session, const std::vector<std::string>& shown, bool everything)
{
    for (std::size_t i = 0; i < session.shown.size(); ++i) {
        const DocumentLine& expected = session.shown[i];
        if (i == shown.size())
            return expected.where + ": the block shows \"" + expected.text +
                   "\", and the program nothing more";
        const bool pause = session.command.platform == Platform::windows &&
                           begins_with(expected.text, kWindowsPauseBeginning);
        if (pause ? !begins_with(shown[i], kWindowsPauseBeginning) : shown[i] != expected.text)
            return expected.where + ": the block shows \"" + expected.text + "\", the program \"" + shown[i] +
                   "\"";
    }
    if (everything && shown.size() > session.shown.size())
        return (session.shown.empty() ? session.where : session.shown.back().where) +
               ": the block ends here, and the program goes on with \"" + shown[session.shown.size()] + "\"";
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
    const SessionFolder folder;
    const Finished run = run_piped(folder.shell_running(session.command), "");
    std::vector<std::string> out;
    std::string error;
    ASSERT_TRUE(split_lines(run.out, target().windows ? "\r\n" : "\n", out, error))
        << session.where << ": the program's output, piped: " << error;
    const std::string difference = first_difference(session, out, true);
    if (!difference.empty())
        ADD_FAILURE() << difference << "\nthe output of " << session.command.command << ":\n"
                      << line_by_line(out) << run.err;
    EXPECT_EQ(run.exit_status, 0) << session.where << ": " << session.command.command << "\n" << run.err;
}

void expect_console_shows(Session session)
{
    if (!session.complete)
        session.keys.push_back(pause_key(session.command.platform)); // the rest of the session
    const SessionFolder folder;
    Console console(folder.shell_running(session.command));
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
    EXPECT_EQ(console.wait_for_exit(), 0)
        << session.where << ": " << session.command.command << " does not end:\n"
        << console.screen();
    const std::vector<std::string> rows = lines_of(console.screen());
    // As the screen shows them: a row's trailing spaces are not seen.
    for (DocumentLine& line : session.shown)
        line.text = Console::as_shown(line.text);
    const std::string difference = first_difference(session, rows, session.whole);
    if (!difference.empty())
        ADD_FAILURE() << difference << "\nthe screen:\n" << line_by_line(rows);
}

// The other platform's session: the verdict that this platform's program
// gives for what the session types, or for its command run in bash.
void expect_the_same_verdict(const Session& session)
{
    if (session.verdict.empty())
        return;
    const SessionFolder folder;
    const Finished run = session.typed.empty()
                             ? run_piped(folder.shell_running({Platform::posix, session.command.command}), "")
                             : run_piped(target().command, session.typed);
    const bool square = run.out.find(kSquare) != std::string::npos;
    const bool rectangle = run.out.find(kRectangle) != std::string::npos;
    if (square == rectangle) {
        ADD_FAILURE() << session.where << ": " << session.command.command
                      << " cannot be run here to check its verdict; here it writes:\n"
                      << run.out << run.err;
        return;
    }
    const std::string verdict = square ? kSquare : kRectangle;
    EXPECT_EQ(session.verdict, verdict)
        << session.where << ": the block shows \"" << session.verdict
        << "\", and for the same input the program here writes \"" << verdict << "\"";
}

void expect_sessions_shown(const std::vector<Block>& blocks, const std::string& name)
{
    std::vector<std::string> errors;
    const std::vector<Session> sessions = sessions_in(blocks, errors);
    for (const std::string& error : errors)
        ADD_FAILURE() << error;
    ASSERT_FALSE(sessions.empty() && errors.empty()) << name << " shows no sample session, which it should";
    const Platform here = target().windows ? Platform::windows : Platform::posix;
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.where);
        const bool at_a_console = !session.typed.empty();
        if (session.command.platform != here) {
            std::cout << session.where << ": the other platform's session, read, and its verdict checked\n";
            expect_the_same_verdict(session);
        } else if (at_a_console) {
            std::cout << session.where << ": run at a console\n";
            expect_console_shows(session);
        } else {
            std::cout << session.where << ": run piped\n";
            expect_piped_run_shows(session);
        }
    }
}

TEST(DocumentedSessions, OfTheReadmeShowWhatTheProgramShows)
{
    expect_sessions_shown(markdown_code_blocks(target().readme, "README.md"), "README.md");
}

TEST(DocumentedSessions, OfTheManualShowWhatTheProgramShows)
{
    std::string error;
    const std::vector<Block> samples = manual_samples(target().manual, "man/kvadrat.1", error);
    ASSERT_TRUE(error.empty()) << error;
    expect_sessions_shown(samples, "man/kvadrat.1");
}

} // namespace
