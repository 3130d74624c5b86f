// The sample sessions of the README and of the manual page, run as a
// transcript runs: a line at a prompt is a command, and every other line is
// what the commands before it write.
//
// - The samples: the README's code blocks that a CommonMark parser (cmark)
//   finds (fenced with ``` or ~~~, indented, in a list or not) but those
//   whose info string is "text", and the manual's samples as man shows them
//   (man/shown): lines set as they stand (.nf, .EX), and runs of lines that
//   breaks end (.br). A sample is sessions when a line of it begins, after
//   any white space, as a text of the dialogue does (its first two words);
//   any other is left alone. An HTML block that shows the dialogue fails: a
//   sample is a code block.
// - A session begins with a command at a prompt: "$ COMMAND" (bash), with
//   the "> " lines after it the rest of it, or "C:\kvadrat>COMMAND" (cmd).
//   A prompt of the other shell begins a session of its own. A prompt alone
//   is the shell's prompt after the last command, and ends the session; so
//   does a blank line, for the program writes none. Lines beginning with #
//   are comments. Every other line is what the command before it writes,
//   on standard output or standard error; one that follows no command
//   fails.
// - What follows a prompt of the program on its line, other than the next
//   text of the dialogue, is typed there, then Enter. A session that shows
//   such typing runs at a console; any other runs piped, its standard input
//   empty.
// - A session of the platform under test runs its commands in turn, in one
//   shell of the kind that its prompts show, in a folder of its own where
//   kvadrat, ./kvadrat, build/kvadrat and kvadrat.exe are the program under
//   test. Each command must write the lines that follow it, and nothing
//   else, and end with status 0; where one does not, the failure names the
//   line and shows the session beside what its commands wrote, as a diff.
// - A session of the other platform is read: the lines of each command
//   that shows the dialogue must be the program's texts in the dialogue's
//   order, and its verdict the one that this platform's program gives for
//   the same input (what is typed, or the commands up to it run in bash).
//   Running it whole is the other platform's run.
//
// The reader's own cases, at the end, are small documents, each with what
// the reader must make of it.

#include "console.hpp"
#include "process.hpp"
#include "program_texts.hpp"

#include <cmark.h>
#include <gtest/gtest-spi.h>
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

bool begins_with(const std::string& text, const std::string& beginning, std::size_t at = 0)
{
    return text.compare(at, beginning.size(), beginning) == 0;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Whether a line begins, after any white space, as a text of the dialogue
// does, with its first two words (the Windows pause is cmd's, in English,
// and begins none).
bool begins_like_the_dialogue(const std::string& line)
{
    // ^\s*(?:Unesite[^A-Za-z]+prvu|Unesite[^A-Za-z]+drugu|...)\b, made once.
    static const std::regex beginning = [] {
        std::string beginnings;
        const std::regex word("[A-Za-z]+");
        for (const std::string& text :
             {kFirstPrompt, kSecondPrompt, kSquare, kRectangle, kAuthor, kPosixPause}) {
            std::string first_words;
            auto it = std::sregex_iterator(text.begin(), text.end(), word);
            for (int words = 0; it != std::sregex_iterator() && words < 2; ++it, ++words)
                first_words += (words == 0 ? "" : "[^A-Za-z]+") + it->str();
            beginnings += (beginnings.empty() ? "" : "|") + first_words;
        }
        return std::regex("^\\s*(?:" + beginnings + ")\\b");
    }();
    return std::regex_search(line, beginning);
}

// The samples of a Markdown document: every code block that cmark finds
// but those marked "text". `errors` gets each HTML block that shows the
// dialogue, which no reader of the test can tell from a session.
std::vector<Block>
markdown_samples(const std::string& text, const std::string& name, std::vector<std::string>& errors)
{
    const std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
        cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT), cmark_node_free);
    const std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> nodes(cmark_iter_new(document.get()),
                                                                   cmark_iter_free);
    std::vector<Block> blocks;
    for (cmark_event_type event = cmark_iter_next(nodes.get()); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(nodes.get())) {
        cmark_node* node = cmark_iter_get_node(nodes.get());
        if (event != CMARK_EVENT_ENTER)
            continue;
        const int start = cmark_node_get_start_line(node);
        const cmark_node_type type = cmark_node_get_type(node);
        if (type == CMARK_NODE_HTML_BLOCK) {
            // Its lines with their tags left out.
            static const std::regex tag("<[^>]*>");
            const std::vector<std::string> lines = lines_of(cmark_node_get_literal(node));
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (begins_like_the_dialogue(std::regex_replace(lines[i], tag, ""))) {
                    errors.push_back(name + ":" + std::to_string(start + static_cast<int>(i)) +
                                     ": an HTML block shows the dialogue; write the sample as a code block "
                                     "(```), whose sessions the test line runs");
                    break;
                }
            continue;
        }
        if (type != CMARK_NODE_CODE_BLOCK)
            continue;
        const std::string info = cmark_node_get_fence_info(node);
        if (info.substr(0, info.find(' ')) == "text")
            continue;
        const std::vector<std::string> lines = lines_of(cmark_node_get_literal(node));
        // A fenced block spans more lines than it holds: its content begins
        // on the line after its fence.
        const int spanned = cmark_node_get_end_line(node) - start + 1;
        const int first = start + (spanned > static_cast<int>(lines.size()) ? 1 : 0);
        Block block;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i];
            if (!line.empty() && line.back() == '\r')
                line.pop_back(); // a CRLF document's
            block.push_back({line, name + ":" + std::to_string(first + static_cast<int>(i))});
        }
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

enum class Platform { posix, windows };

// A command at a prompt, and what it writes as the block shows it.
struct Command {
    std::string where;                // its prompt's line
    std::vector<std::string> prompts; // its lines as the block shows them: "$ …" and "> …"
    std::string text;                 // the command, its lines joined
    std::vector<DocumentLine> shown;  // what it writes
};

// What is typed at the console once the screen ends with `after`, then
// Enter; or, at the Windows pause, whose text each cmd ends its own way,
// a key alone, once the screen holds `after` anywhere.
struct Key {
    std::string after;
    std::string text;
    bool anywhere = false;
};

struct Session {
    Platform platform;
    std::vector<Command> commands;
};

// The prompt a line begins with, and the command after it: "$ COMMAND", or
// "$" alone; "C:\…>COMMAND", or the prompt alone.
struct PromptLine {
    Platform platform;
    std::string command;
};

std::optional<PromptLine> prompt_line(const std::string& line)
{
    static const std::regex posix(R"(^\$(?: (.*))?$)");
    static const std::regex windows(R"(^[A-Za-z]:\\[^>]*>(.*)$)");
    std::smatch found;
    if (std::regex_match(line, found, posix))
        return PromptLine{Platform::posix, found[1]};
    if (std::regex_match(line, found, windows))
        return PromptLine{Platform::windows, found[1]};
    return std::nullopt;
}

bool shows_the_dialogue(const std::vector<DocumentLine>& lines)
{
    return std::any_of(lines.begin(), lines.end(), [](const DocumentLine& line) {
        return begins_like_the_dialogue(line.text);
    });
}

// The sessions of the samples that show the dialogue; `errors` gets each
// line of them that no session can hold.
std::vector<Session> sessions_in(const std::vector<Block>& blocks, std::vector<std::string>& errors)
{
    std::vector<Session> sessions;
    for (const Block& block : blocks) {
        if (!shows_the_dialogue(block))
            continue;
        bool in_a_session = false;
        bool refused = false; // lines with no command, until the next session
        for (std::size_t i = 0; i < block.size(); ++i) {
            const DocumentLine& line = block[i];
            if (begins_with(line.text, "#"))
                continue;
            if (line.text.find_first_not_of(" \t") == std::string::npos) {
                in_a_session = false;
                refused = false;
                continue;
            }
            const std::optional<PromptLine> prompt = prompt_line(line.text);
            if (prompt && prompt->command.empty()) {
                in_a_session = false;
                continue;
            }
            if (prompt) {
                Command command{line.where, {line.text}, prompt->command, {}};
                while (prompt->platform == Platform::posix && i + 1 < block.size() &&
                       begins_with(block[i + 1].text, "> ")) {
                    command.prompts.push_back(block[++i].text);
                    command.text += "\n" + block[i].text.substr(2);
                }
                if (!in_a_session || sessions.back().platform != prompt->platform)
                    sessions.push_back({prompt->platform, {}});
                sessions.back().commands.push_back(command);
                in_a_session = true;
                refused = false;
                continue;
            }
            if (in_a_session) {
                sessions.back().commands.back().shown.push_back(line);
            } else if (!refused) {
                errors.push_back(line.where + ": shows \"" + line.text +
                                 "\" before any command: a session begins with its command, at a prompt "
                                 "(\"$ kvadrat\", \"C:\\kvadrat>kvadrat\")");
                refused = true;
            }
        }
    }
    return sessions;
}

// The keys that a session types at the console, in turn: after a prompt,
// what stands on its line unless the next text of the dialogue follows at
// once, then Enter; at the Windows pause, any key.
std::vector<Key> keys_typed(const Session& session)
{
    const bool windows = session.platform == Platform::windows;
    std::vector<std::string> prompts = {kFirstPrompt, kSecondPrompt};
    if (!windows)
        prompts.push_back(kPosixPause);
    const std::vector<std::string> texts = {kFirstPrompt, kSecondPrompt, kSquare, kRectangle, kAuthor};
    const std::string windows_pause_after = kAuthor + "\n" + kWindowsPauseBeginning;
    std::vector<Key> keys;
    for (const Command& command : session.commands)
        for (const DocumentLine& line : command.shown) {
            if (windows && begins_with(line.text, kWindowsPauseBeginning)) {
                keys.push_back({windows_pause_after, "x", true});
                continue;
            }
            std::size_t column = 0;
            for (;;) {
                const auto prompt =
                    std::find_if(prompts.begin(), prompts.end(), [&](const std::string& text) {
                        return begins_with(line.text, text, column);
                    });
                if (prompt == prompts.end())
                    break;
                column += prompt->size();
                const bool answered_at_once =
                    std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
                        return begins_with(line.text, text, column);
                    });
                if (answered_at_once)
                    continue;
                keys.push_back({*prompt, line.text.substr(column)});
                break;
            }
        }
    return keys;
}

std::string single_quoted(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What the shell writes after each command of a session: this, then the
// command's exit status.
const std::string kEndOfCommand = "@end-of-command@ ";

// A folder for a session to run in: for bash, kvadrat, kvadrat.exe,
// build/kvadrat and ./kvadrat run the program under test; for cmd, the
// folder's kvadrat.exe is the program.
class SessionFolder {
public:
    explicit SessionFolder(Platform platform) : platform_(platform)
    {
        const std::filesystem::path folder = path();
        if (platform == Platform::windows) {
            std::filesystem::create_symlink(std::filesystem::absolute(target().command.back()),
                                            folder / "kvadrat.exe");
            return;
        }
        std::string script = "#!/bin/sh\nexec";
        for (const std::string& word : target().command)
            script += " " + single_quoted(word);
        script += " \"$@\"\n";
        std::filesystem::create_directories(folder / "bin");
        std::filesystem::create_directories(folder / "build");
        for (const std::filesystem::path& program : {folder / "bin" / "kvadrat",
                                                     folder / "bin" / "kvadrat.exe",
                                                     folder / "build" / "kvadrat",
                                                     folder / "kvadrat"}) {
            std::ofstream(program) << script;
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
    }

    // The shell that runs `commands` here in turn, each followed by the
    // line that ends it (kEndOfCommand and its status). Standard error goes
    // with standard output, as at a console.
    [[nodiscard]] std::vector<std::string> shell_running(const std::vector<std::string>& commands) const
    {
        std::vector<std::string> argv = {"env", "-C", path()};
        if (platform_ == Platform::posix) {
            const char* search_path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): no thread sets it
            std::string script = "exec 2>&1\n";
            for (const std::string& command : commands)
                script += command + "\nprintf '%s%d\\n' " + single_quoted(kEndOfCommand) + " \"$?\"\n";
            argv.push_back("PATH=" + path() + "/bin:" + (search_path != nullptr ? search_path : ""));
            return concatenated(argv, {"bash", "-c", script});
        }
        // A batch file, read a line at a time as cmd reads what is typed.
        std::string batch = "@echo off\r\n";
        for (const std::string& command : commands) {
            batch += command;
            batch += " 2>&1\r\necho ";
            batch += kEndOfCommand;
            batch += "%errorlevel%\r\n";
        }
        std::ofstream(path() + "/session.bat", std::ios::binary) << batch;
        const std::vector<std::string> launcher(target().command.begin(), target().command.end() - 1);
        return concatenated(concatenated(argv, launcher), {"cmd", "/c", "session.bat"});
    }

private:
    [[nodiscard]] std::string path() const
    {
        return std::filesystem::absolute(directory_.path());
    }
    Platform platform_;
    TemporaryDirectory directory_;
};

// What a command wrote, and how it ended.
struct Written {
    std::vector<std::string> lines;
    bool ended = false; // the shell wrote its end
    int status = 0;
};

// The lines that a session's shell wrote, each command's apart.
std::vector<Written> written_by_each(const std::vector<std::string>& lines, std::size_t commands)
{
    std::vector<Written> written(commands);
    std::size_t at = 0;
    for (std::string line : lines) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t end = line.find(kEndOfCommand);
        if (end == std::string::npos || at == commands) {
            written[std::min(at, commands - 1)].lines.push_back(line);
            continue;
        }
        if (end > 0)
            written[at].lines.push_back(line.substr(0, end)); // a last line with no line end
        written[at].ended = true;
        written[at].status =
            static_cast<int>(std::strtol(line.c_str() + end + kEndOfCommand.size(), nullptr, 10));
        ++at;
    }
    return written;
}

// The lines of `a` and `b` side by side, as diff -u shows them, every line.
std::string diff_of(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    const TemporaryDirectory folder;
    for (const auto& [name, lines] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
        std::ofstream file(folder.path() + "/" + name);
        for (const std::string& line : *lines)
            file << line << "\n";
    }
    const Finished diff = run_piped({"diff", "-U", "100000", folder.path() + "/a", folder.path() + "/b"}, "");
    // Its first three lines name the files and the one hunk.
    std::string shown;
    const std::vector<std::string> lines = lines_of(diff.out);
    for (std::size_t i = 3; i < lines.size(); ++i)
        shown += "  " + lines[i] + "\n";
    return shown;
}

// Holds the session to what its commands wrote; `failed_to` says what the
// run could not do, if anything (a key it could not type). A failure names
// the line at fault, and shows the whole session beside what was written.
void expect_written(const Session& session,
                    std::vector<Written> written,
                    bool at_a_console,
                    const std::string& failed_to)
{
    std::vector<std::string> expected;
    std::vector<std::string> actual;
    std::string fault;
    for (std::size_t i = 0; i < session.commands.size(); ++i) {
        const Command& command = session.commands[i];
        Written& wrote = written[i];
        for (const std::string& prompt : command.prompts) {
            expected.push_back(prompt);
            actual.push_back(prompt);
        }
        for (std::size_t j = 0; j < std::max(command.shown.size(), wrote.lines.size()); ++j) {
            std::string shown;
            if (j < command.shown.size()) {
                // At a console, the spaces that end a line are not seen.
                shown = at_a_console ? Console::as_shown(command.shown[j].text) : command.shown[j].text;
                expected.push_back(shown);
            }
            if (j < wrote.lines.size()) {
                // cmd's pause text is held to how it begins.
                if (session.platform == Platform::windows && j < command.shown.size() &&
                    begins_with(shown, kWindowsPauseBeginning) &&
                    begins_with(wrote.lines[j], kWindowsPauseBeginning))
                    wrote.lines[j] = shown;
                actual.push_back(wrote.lines[j]);
            }
            if (!fault.empty())
                continue;
            if (j >= wrote.lines.size())
                fault = command.shown[j].where + ": the block shows \"" + shown +
                        "\", and the commands wrote nothing more";
            else if (j >= command.shown.size())
                fault = (command.shown.empty() ? command.where : command.shown.back().where) +
                        ": the block ends here, and the commands wrote \"" + wrote.lines[j] + "\" after it";
            else if (shown != wrote.lines[j])
                fault = command.shown[j].where + ": the block shows \"" + shown +
                        "\", and the commands wrote \"" + wrote.lines[j] + "\"";
        }
        if (!wrote.ended) {
            actual.emplace_back("(the command did not end, or it ended the shell)");
            if (fault.empty())
                fault = command.where + ": " + command.text + " did not end";
        } else if (wrote.status != 0) {
            actual.push_back("(exit status " + std::to_string(wrote.status) + ")");
            if (fault.empty())
                fault = command.where + ": " + command.text + " ended with status " +
                        std::to_string(wrote.status);
        }
    }
    if (fault.empty() && failed_to.empty())
        return;
    ADD_FAILURE() << (failed_to.empty() ? fault : failed_to + "\n" + fault)
                  << "\nthe session, - as the block shows it, + as its commands wrote it:\n"
                  << diff_of(expected, actual);
}

std::vector<std::string> command_texts(const Session& session)
{
    std::vector<std::string> texts;
    for (const Command& command : session.commands)
        texts.push_back(command.text);
    return texts;
}

void expect_piped_run_shows(const Session& session)
{
    const SessionFolder folder(session.platform);
    const Finished run = run_piped(folder.shell_running(command_texts(session)), "");
    expect_written(session, written_by_each(lines_of(run.out), session.commands.size()), false, "");
}

void expect_console_shows(const Session& session, const std::vector<Key>& keys)
{
    std::string failed_to;
    std::vector<std::string> rows;
    {
        const SessionFolder folder(session.platform);
        Console console(folder.shell_running(command_texts(session)));
        for (const Key& key : keys) {
            if (!(key.anywhere ? console.wait_until_screen_contains(key.after)
                               : console.wait_until_screen_ends_with(key.after))) {
                failed_to = session.commands.front().where + ": the screen does not show \"" + key.after +
                            "\", to type " + (key.anywhere ? "a key" : "\"" + key.text + "\" and Enter") +
                            " after it";
                break;
            }
            // Wine's console reads the keys itself only once the program
            // runs (console_test.cpp).
            if (target().windows && &key == &keys.front() && !console.wait_until_out_of_line_mode()) {
                failed_to = session.commands.front().where + ": the program does not read the keys";
                break;
            }
            console.type(key.anywhere ? key.text : key.text + kEnter);
        }
        if (failed_to.empty())
            console.wait_for_exit();
        rows = lines_of(console.screen());
    }
    expect_written(session, written_by_each(rows, session.commands.size()), true, failed_to);
}

// One of the texts that the program writes, in turn.
struct Text {
    const char* name;
    std::vector<std::string> choices;
    bool typed_after; // a prompt: what follows it on its line is typed
};

// What the other platform's command shows, read as the program's dialogue:
// the verdict, and what is typed at the prompts, each line ended. Empty if
// every line reads so, or else where a line does not, and why.
std::string
read_the_dialogue(const Command& command, Platform platform, std::string& verdict, std::string& typed)
{
    const bool windows = platform == Platform::windows;
    const std::vector<Text> order = {
        {"the first prompt", {kFirstPrompt}, true},
        {"the second prompt", {kSecondPrompt}, true},
        {"a verdict", {kSquare, kRectangle}, false},
        {"the author line", {kAuthor}, false},
        // cmd's pause text ends as that cmd ends it.
        {"the pause", {windows ? kWindowsPauseBeginning : kPosixPause}, !windows},
    };
    const std::vector<DocumentLine>& lines = command.shown;
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Text& text = order[i];
        const bool pause = i + 1 == order.size();
        if (row == lines.size()) {
            // Where it ends, there is no pause: a piped run on POSIX.
            if (pause)
                return "";
            return (lines.empty() ? command.where : lines.back().where) + ": the block ends before " +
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
                   text.name + ", " + written +
                   (typed.empty()
                        ? ""
                        : "; what stands after the prompts before it is read as typing: \"" + typed + "\"");
        }
        if (text.choices.size() > 1)
            verdict = *found;
        column = windows && pause ? line.size() : column + found->size();
        const std::string rest = line.substr(column);
        const bool next_follows =
            !pause && std::any_of(order[i + 1].choices.begin(),
                                  order[i + 1].choices.end(),
                                  [&](const std::string& choice) { return begins_with(rest, choice); });
        if (next_follows)
            continue; // the read took what was typed before, or nothing
        if (text.typed_after && !pause) {
            typed += rest + "\n";
        } else if (!text.typed_after && rest.find_first_not_of(' ') != std::string::npos) {
            return lines[row].where + ": shows \"" + rest + "\" after " + text.name;
        }
        ++row;
        column = 0;
    }
    if (row < lines.size())
        return lines[row].where + ": shows \"" + lines[row].text + "\" after the dialogue's end";
    return "";
}

// The other platform's session: each command that shows the dialogue must
// show it as the program writes it, and the verdict that this platform's
// program gives for what it types, or for the commands up to it run in
// bash.
void expect_the_same_verdicts(const Session& session)
{
    for (std::size_t i = 0; i < session.commands.size(); ++i) {
        const Command& command = session.commands[i];
        if (!shows_the_dialogue(command.shown))
            continue;
        std::string verdict;
        std::string typed;
        const std::string unreadable = read_the_dialogue(command, session.platform, verdict, typed);
        if (!unreadable.empty()) {
            ADD_FAILURE() << unreadable;
            continue;
        }
        if (verdict.empty())
            continue;
        std::string written;
        if (typed.empty()) {
            const SessionFolder folder(Platform::posix);
            std::vector<std::string> commands = command_texts(session);
            commands.resize(i + 1);
            const Finished run = run_piped(folder.shell_running(commands), "");
            const std::vector<Written> each = written_by_each(lines_of(run.out), i + 1);
            for (const std::string& line : each.back().lines)
                written += line + "\n";
        } else {
            written = run_piped(target().command, typed).out;
        }
        const bool square = written.find(kSquare) != std::string::npos;
        const bool rectangle = written.find(kRectangle) != std::string::npos;
        if (square == rectangle) {
            ADD_FAILURE() << command.where << ": " << command.text
                          << " cannot be run here to check its verdict; here it writes:\n"
                          << written;
            continue;
        }
        const auto at_the_verdict =
            std::find_if(command.shown.begin(), command.shown.end(), [&](const DocumentLine& line) {
                return line.text.find(verdict) != std::string::npos;
            });
        const std::string here = square ? kSquare : kRectangle;
        EXPECT_EQ(verdict, here) << at_the_verdict->where << ": the block shows \"" << verdict
                                 << "\", and for the same input the program here writes \"" << here << "\"";
    }
}

void expect_sessions_shown(const std::vector<Block>& blocks,
                           std::vector<std::string> errors,
                           const std::string& name)
{
    const std::vector<Session> sessions = sessions_in(blocks, errors);
    for (const std::string& error : errors)
        ADD_FAILURE() << error;
    ASSERT_FALSE(sessions.empty() && errors.empty()) << name << " shows no sample session, which it should";
    const Platform here = target().windows ? Platform::windows : Platform::posix;
    for (const Session& session : sessions) {
        const std::string& where = session.commands.front().where;
        SCOPED_TRACE(where);
        const std::vector<Key> keys = keys_typed(session);
        // Typing at a prompt of the program, not only a key at the pause.
        const bool typing = std::any_of(keys.begin(), keys.end(), [](const Key& key) {
            return key.after == kFirstPrompt || key.after == kSecondPrompt;
        });
        if (session.platform != here) {
            std::cout << where << ": the other platform's session, read, and its verdicts checked\n";
            expect_the_same_verdicts(session);
        } else if (typing) {
            std::cout << where << ": run at a console\n";
            expect_console_shows(session, keys);
        } else {
            std::cout << where << ": run piped\n";
            expect_piped_run_shows(session);
        }
    }
}

TEST(DocumentedSessions, OfTheReadmeShowWhatTheProgramShows)
{
    std::ifstream file(target().readme, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> errors;
    const std::vector<Block> samples = markdown_samples(text, "README.md", errors);
    expect_sessions_shown(samples, errors, "README.md");
}

TEST(DocumentedSessions, OfTheManualShowWhatTheProgramShows)
{
    std::string error;
    const std::vector<Block> samples = manual_samples(target().manual, "man/kvadrat.1", error);
    ASSERT_TRUE(error.empty()) << error;
    expect_sessions_shown(samples, {}, "man/kvadrat.1");
}

// The reader's own cases: small documents, each with what the reader must
// make of it on each platform: pass, or fail with each failure saying
// `fails_…` (where it fails, and how). A document's {first}, {second},
// {square}, {rectangle}, {author}, {pause} and {windows-pause} are the
// program's texts (in a manual, as roff writes them), and so are those of
// `fails_…`; {rectangle-cut-short} is the verdict without its last letter.
struct ReaderCase {
    const char* name;
    const char* file; // README.md or kvadrat.1
    const char* document;
    const char* fails_on_posix;
    const char* fails_on_windows;
};

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string with_texts(std::string document, bool roff)
{
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"{first}", kFirstPrompt},
        {"{second}", kSecondPrompt},
        {"{square}", kSquare},
        {"{rectangle}", kRectangle},
        {"{author}", kAuthor},
        {"{pause}", kPosixPause},
        {"{windows-pause}", kWindowsPauseBeginning + " . . ."},
        {"{rectangle-cut-short}", kRectangle.substr(0, kRectangle.size() - 1)},
    };
    for (const auto& [name, text] : texts)
        document = replaced(document, name, roff ? replaced(text, "-", "\\-") : text);
    return document;
}

const ReaderCase kReaderCases[] = {
    // Which blocks are sessions, and which lines a session holds.
    {"FencedWithBackticks",
     "README.md",
     "```\n$ printf '4 4\\n' | kvadrat\n{first}{second}{square}\n{author}\n```\n",
     "",
     ""},
    {"FencedWithTildesAndAWrongVerdict",
     "README.md",
     "~~~\n$ printf '4 4\\n' | kvadrat\n{first}{second}{rectangle}\n{author}\n~~~\n",
     "README.md:3: the block shows",
     "README.md:3: the block shows"},
    {"Indented",
     "README.md",
     "A run:\n\n    $ echo -n 3 5 | ./kvadrat\n    {first}{second}{rectangle}\n    {author}\n",
     "",
     ""},
    {"InAListItemWithACommentAfterItsCommand",
     "README.md",
     "- piped:\n\n  ```\n  $ echo '3 5' | kvadrat # a rectangle\n  {first}{second}{rectangle}\n  {author}\n  "
     "```\n",
     "",
     ""},
    {"WithCrlfLineEnds",
     "README.md",
     "```\r\n$ printf \"3 5\\n\" | kvadrat\r\n{first}{second}{rectangle}\r\n{author}\r\n```\r\n",
     "",
     ""},
    {"DialogueLinesIndented",
     "README.md",
     "```\n$ printf '4 4\\n' | kvadrat\n  {first}{second}{square}\n  {author}\n```\n",
     "README.md:3: the block shows \"  {first}",
     "README.md:3: shows \"  {first}"},
    {"BlocksThatShowNoDialogueAreLeftAlone",
     "README.md",
     "```\n$ cmake -B build\n$ cmake --build build --target kvadrat\n$ man kvadrat\n```\n\n"
     "```\nC:\\Program Files\\kvadrat\\kvadrat.exe\n```\n\n```\n$ which kvadrat\n/usr/bin/kvadrat\n```\n\n"
     "```text\n{square} is what it says of a square\n```\n\n"
     "```\n$ echo 3 5 | kvadrat\n{first}{second}{rectangle}\n{author}\n```\n",
     "",
     ""},
    {"AnHtmlBlockThatShowsTheDialogue",
     "README.md",
     "<pre>\n$ printf '4 4\\n' | kvadrat\n{first}{second}<b>{square}</b>\n{author}\n</pre>\n",
     "README.md:3: an HTML block shows the dialogue; write the sample as a code block",
     "README.md:3: an HTML block shows the dialogue; write the sample as a code block"},
    {"ABlankFirstLineAndTwoSessionsWithABlankLineBetween",
     "README.md",
     "```\n\n$ printf '4 4\\n' | kvadrat\n{first}{second}{square}\n{author}\n\n"
     "$ printf '3 5\\n' | kvadrat\n{first}{second}{rectangle}\n{author}\n```\n",
     "",
     ""},
    {"TwoSessionsAndACommentEndedByAPrompt",
     "README.md",
     "```\n# at a terminal\n$ kvadrat\n{first}4\n{second}4\n{square}\n{author}\n{pause}\n"
     "$ kvadrat <<< '3 5'\n{first}{second}{rectangle}\n{author}\n$\n```\n",
     "",
     ""},
    {"ASessionWithoutItsCommand",
     "README.md",
     "```\n$ kvadrat\n{first}3\n{second}3\n{square}\n{author}\n{pause}\n```\n\n"
     "```\n{first}3 5\n{second}{rectangle}\n```\n",
     "README.md:11: shows \"{first}3 5\" before any command",
     "README.md:11: shows \"{first}3 5\" before any command"},
    {"ALonePromptEndsTheSession",
     "README.md",
     "```\n$ printf '4 4\\n' | kvadrat\n{first}{second}{square}\n{author}\n$\n{author}\n```\n",
     "README.md:6: shows \"{author}\" before any command",
     "README.md:6: shows \"{author}\" before any command"},

    // What runs: every command, in turn, in one shell.
    {"ARunThatTheCommandsBeforeItPrepare",
     "README.md",
     "```\n$ mkdir sides && cd sides\n$ echo 3 5 > sides.txt\n$ kvadrat < "
     "sides.txt\n{first}{second}{rectangle}\n{author}\n$ cat sides.txt\n3 5\n```\n",
     "",
     ""},
    {"AProgramRunThroughAnotherWithAWrongVerdict",
     "README.md",
     "```\n$ printf '3 5\\n' | nice kvadrat\n{first}{second}{square}\n{author}\n```\n",
     "README.md:3: the block shows \"{first}{second}{square}\"",
     "README.md:3: the block shows \"{square}\""},
    {"ACommandThatWritesWhatTheBlockDoesNotShow",
     "README.md",
     "```\n$ echo 4 4\n$ printf '4 4\\n' | kvadrat\n{first}{second}{square}\n{author}\n```\n",
     "README.md:2: the block ends here, and the commands wrote \"4 4\" after it",
     ""},
    {"ACommandThatFails",
     "README.md",
     "```\n$ printf '4 4\\n' | kvadrat && (exit 3)\n{first}{second}{square}\n{author}\n```\n",
     "README.md:2: printf '4 4\\n' | kvadrat && (exit 3) ended with status 3",
     ""},
    {"AHereDocument",
     "README.md",
     "```\n$ build/kvadrat <<EOF\n> 4 4\n> EOF\n{first}{second}{square}\n{author}\n```\n",
     "",
     ""},
    {"AHereDocumentWithAWrongVerdict",
     "README.md",
     "```\n$ build/kvadrat <<EOF\n> 4 4\n> EOF\n{first}{second}{rectangle}\n{author}\n```\n",
     "README.md:5: the block shows",
     "README.md:5: the block shows"},

    // Typing, at a console.
    {"AtAConsoleWithSpacesAfterAVerdict",
     "README.md",
     "```\n$ kvadrat\n{first}4\n{second}4\n{square}   \n{author}\n{pause}\n$\n```\n",
     "",
     ""},
    {"BothSidesTypedOnOneLine",
     "README.md",
     "```\n$ build/kvadrat\n{first}3 5\n{second}{rectangle}\n{author}\n{pause}\n```\n",
     "",
     ""},
    {"AVerdictOneLetterOffAfterAPrompt",
     "README.md",
     "```\n$ build/kvadrat\n{first}3 5\n{second}{rectangle-cut-short}\n{author}\n{pause}\n```\n",
     "\n  -{second}{rectangle-cut-short}\n  +{second}{rectangle}\n",
     "README.md:5: shows \"{author}\" where the program writes a verdict"},

    // The Windows sessions: run in cmd on Windows, read elsewhere.
    {"AWindowsSessionOfKvadratExe",
     "README.md",
     "```\nC:\\kvadrat>echo 3 5| kvadrat.exe\n{first}{second}{rectangle}\n{author}\n{windows-pause}\n```\n",
     "",
     ""},
    {"AWindowsSessionWithAWrongVerdict",
     "README.md",
     "```\nC:\\kvadrat>echo 3 5| kvadrat.exe\n{first}{second}{square}\n{author}\n{windows-pause}\n```\n",
     "README.md:3: the block shows \"",
     "README.md:3: the block shows"},
    {"AWindowsSessionAtTheDriveRootWithAWrongVerdict",
     "README.md",
     "```\nC:\\>echo 3 3| kvadrat\n{first}{second}{rectangle}\n{author}\n{windows-pause}\n```\n",
     "README.md:3: the block shows \"",
     "README.md:3: the block shows"},
    {"AWindowsSessionThatDrifted",
     "README.md",
     "```\nC:\\kvadrat>kvadrat\nUnesite prvu stranicu: 3\nUnesite drugu stranicu: 3\n{square}\n```\n",
     "README.md:3: shows \"Unesite prvu stranicu: 3\" where the program writes the first prompt",
     "README.md:3: the block shows \"Unesite prvu stranicu: 3\""},

    // The manual's samples.
    {"ManualExample",
     "kvadrat.1",
     ".TH K 1\n.SH EXAMPLES\n.EX\n$ printf \\(aq3 5\\en\\(aq | "
     "kvadrat\n{first}{second}{rectangle}\n{author}\n.EE\n",
     "",
     ""},
    {"ManualLinesThatBreaksEndWithAWrongVerdict",
     "kvadrat.1",
     ".TH K 1\n.SH EXAMPLES\n$ echo 3 5 | kvadrat\n.br\n{first}{second}{square}\n.br\n{author}\n",
     "kvadrat.1:5: the block shows",
     "kvadrat.1:5: the block shows"},
    {"ManualTypingInBold",
     "kvadrat.1",
     ".TH K 1\n.SH EXAMPLES\n.nf\n$ "
     "\\fBkvadrat\\fR\n{first}\\fB4\\fR\n{second}\\fB4\\fR\n{square}\n{author}\n{pause}\n.fi\n",
     "",
     ""},
    {"ManualCompactListIsLeftAlone",
     "kvadrat.1",
     ".TH K 1\n.SH DESCRIPTION\nIt writes\n.PD 0\n.IP \\(bu 2\n{square} when the sides are equal;\n.IP \\(bu "
     "2\n"
     "{rectangle} when they differ.\n.PD\n.SH EXAMPLES\n.EX\n$ printf \\(aq4 4\\en\\(aq | kvadrat\n"
     "{first}{second}{square}\n{author}\n.EE\n",
     "",
     ""},
};

class SessionsReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(SessionsReader, TakesAndRefusesWhatItMust)
{
    const ReaderCase& reader_case = GetParam();
    const bool manual = std::string(reader_case.file) == "kvadrat.1";
    const std::string document = with_texts(reader_case.document, manual);
    const std::string expected =
        with_texts(target().windows ? reader_case.fails_on_windows : reader_case.fails_on_posix, false);
    testing::TestPartResultArray failures;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        if (manual) {
            const TemporaryDirectory folder;
            const std::string page = folder.path() + "/kvadrat.1";
            std::ofstream(page) << document;
            std::string error;
            const std::vector<Block> samples = manual_samples(page, reader_case.file, error);
            if (error.empty())
                expect_sessions_shown(samples, {}, reader_case.file);
            else
                ADD_FAILURE() << error;
        } else {
            std::vector<std::string> errors;
            const std::vector<Block> samples = markdown_samples(document, reader_case.file, errors);
            expect_sessions_shown(samples, errors, reader_case.file);
        }
    }
    std::string said;
    bool each_says_it = failures.size() > 0;
    for (int i = 0; i < failures.size(); ++i) {
        const std::string message = failures.GetTestPartResult(i).message();
        said += message + "\n";
        each_says_it = each_says_it && message.find(expected) != std::string::npos;
    }
    EXPECT_TRUE(expected.empty() ? failures.size() == 0 : each_says_it)
        << (expected.empty() ? "the document must pass" : "each failure must say \"" + expected + "\"")
        << ", and the reader says:\n"
        << (said.empty() ? "nothing\n" : said) << "of the document:\n"
        << document;
}

INSTANTIATE_TEST_SUITE_P(Documents,
                         SessionsReader,
                         testing::ValuesIn(kReaderCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

} // namespace
