// The sample sessions of the README and of the manual page, found as their
// readers see them and run as their shells run them.
//
// - The README's samples are the code blocks that a CommonMark parser
//   (cmark) finds, fenced with ``` or ~~~, indented, in a list or not, and
//   the <pre> elements of its HTML blocks, read by an HTML parser (gumbo)
//   as a browser shows them. A fenced block whose info string begins with
//   "text" is no sample. The manual's are what man shows as samples
//   (man/shown): lines set as they stand, as .nf and .EX set them, and runs
//   of lines that breaks end (.br).
// - A line that is a command at a prompt ("$ COMMAND", "C:\kvadrat>COMMAND")
//   begins a session when the command runs the program, kvadrat or
//   kvadrat.exe by any path, as bash's grammar reads it (shfmt): not
//   `man kvadrat`. The "> " lines after a "$ " command are the rest of it,
//   as the shell shows them while it is typed (a here-document, say). A
//   command of the block that does not run the program prepares the runs
//   after it: it runs before each of them, in the same shell. A prompt
//   alone ends a session. Lines beginning with # are comments.
// - A block is sessions when a command of it runs the program, or a line
//   of it begins as a text of the dialogue does (its first two words); any
//   other block is left alone. A block of sessions that cannot be read as
//   the program's dialogue fails, named by its line.
// - A block with no command of its own goes on with the last command
//   before it, and shows the first lines of what it writes. A session with
//   a command of its own shows everything that it writes when it runs
//   piped, or when a prompt follows it.
// - What follows a prompt on its line is what is typed there, then Enter,
//   unless the next text follows at once. A session that shows typing runs
//   at a console; any other runs piped, its standard input empty.
// - A session of the platform under test runs its command in the shell
//   that its prompt shows, in a folder of its own: bash, with kvadrat,
//   kvadrat.exe and build/kvadrat the program under test, or the Windows
//   build's cmd, with kvadrat.exe in the folder. What the program shows
//   must be the block, line for line.
// - A session of the other platform is read: its lines must be the
//   program's texts in the dialogue's order, and its verdict the one that
//   this platform's program gives for the same input (what it types, or
//   its command run in bash). Running it whole is the other platform's run.
//
// The reader's own cases, at the end, are small documents, each with what
// the reader must make of it.

#include "console.hpp"
#include "process.hpp"
#include "program_texts.hpp"

#include <cmark.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <gumbo.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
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

// The nodes below an HTML node, in the document's order.
std::vector<const GumboNode*> nodes_below(const GumboNode* top)
{
    std::vector<const GumboNode*> below;
    std::vector<const GumboNode*> to_visit = {top};
    while (!to_visit.empty()) {
        const GumboNode* node = to_visit.back();
        to_visit.pop_back();
        if (node != top)
            below.push_back(node);
        if (node->type != GUMBO_NODE_ELEMENT)
            continue;
        const GumboVector& children = node->v.element.children;
        for (unsigned int i = children.length; i > 0; --i)
            to_visit.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
    return below;
}

// The text of an HTML element as a browser shows it: its tags left out,
// its character references read.
std::string shown_text(const GumboNode* element)
{
    std::string text;
    for (const GumboNode* node : nodes_below(element))
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
            node->type == GUMBO_NODE_CDATA)
            text += node->v.text.text;
    return text;
}

// The <pre> elements of an HTML block that begins at `first_line`, each a
// block of the lines that it shows.
std::vector<Block> pre_blocks(const std::string& html, int first_line, const std::string& name)
{
    const std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> document(
        gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
        [](GumboOutput* output) { gumbo_destroy_output(&kGumboDefaultOptions, output); });
    std::vector<Block> blocks;
    for (const GumboNode* pre : nodes_below(document->root)) {
        if (pre->type != GUMBO_NODE_ELEMENT || pre->v.element.tag != GUMBO_TAG_PRE)
            continue;
        // gumbo leaves out a line end right after <pre>, as HTML does, and
        // reads CRLF as LF; the source still has it, on the tag's line.
        const GumboStringPiece& tag = pre->v.element.original_tag;
        const auto after_tag = static_cast<std::size_t>(tag.data + tag.length - html.data());
        int line = first_line + static_cast<int>(pre->v.element.start_pos.line) - 1;
        if (begins_with(html, "\n", after_tag) || begins_with(html, "\r\n", after_tag))
            ++line;
        Block block;
        for (const std::string& shown : lines_of(shown_text(pre)))
            block.push_back({shown, name + ":" + std::to_string(line++)});
        blocks.push_back(block);
    }
    return blocks;
}

// The samples of a Markdown document: every code block that cmark finds
// but those marked "text", and the <pre> elements of its HTML blocks.
std::vector<Block> markdown_samples(const std::string& text, const std::string& name)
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
        if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) {
            for (const Block& block : pre_blocks(cmark_node_get_literal(node), start, name))
                blocks.push_back(block);
            continue;
        }
        if (cmark_node_get_type(node) != CMARK_NODE_CODE_BLOCK)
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

enum class Platform { posix, windows };

// A command line as a POSIX shell or cmd shows it: the prompt, then the
// command, which is empty on the prompt alone. `preparation` holds the
// commands before it in its block that do not run the program.
struct CommandLine {
    Platform platform;
    std::string command;
    std::vector<std::string> preparation;
};

std::optional<CommandLine> command_line(const std::string& line)
{
    static const std::regex posix(R"(^\$(?: (.*))?$)");
    static const std::regex windows(R"(^[A-Za-z]:\\[^>]*>(.*)$)");
    std::smatch found;
    if (std::regex_match(line, found, posix))
        return CommandLine{Platform::posix, found[1], {}};
    if (std::regex_match(line, found, windows))
        return CommandLine{Platform::windows, found[1], {}};
    return std::nullopt;
}

// Whether a line begins as a text of the dialogue does, with its first two
// words (the Windows pause is cmd's, in English, and begins none).
bool begins_like_the_dialogue(const std::string& line)
{
    // ^(?:Unesite[^A-Za-z]+prvu|Unesite[^A-Za-z]+drugu|...)\b, made once.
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
        return std::regex("^(?:" + beginnings + ")\\b");
    }();
    return std::regex_search(line, beginning);
}

// A word of a command as it stands, where it is literal: its plain, quoted
// and double-quoted parts, as shfmt gives them.
std::optional<std::string> literal_word(const nlohmann::json& word)
{
    std::string text;
    for (const nlohmann::json& part : word.value("Parts", nlohmann::json::array())) {
        const std::string type = part.value("Type", "");
        if (type == "Lit" || type == "SglQuoted") {
            text += part.value("Value", "");
            continue;
        }
        if (type != "DblQuoted")
            return std::nullopt;
        for (const nlohmann::json& inside : part.value("Parts", nlohmann::json::array())) {
            if (inside.value("Type", "") != "Lit")
                return std::nullopt;
            text += inside.value("Value", "");
        }
    }
    return text;
}

// Whether a command line runs the program: whether a command of it, as
// bash's grammar reads it (shfmt --to-json), has kvadrat or kvadrat.exe,
// by any path, for its first word. `error` says so where shfmt cannot
// read it.
bool runs_the_program(const std::string& command, std::string& error)
{
    const Finished parsed = run_piped({target().shell_parser, "--to-json"}, command);
    if (parsed.exit_status != 0) {
        error = "bash's grammar (shfmt) cannot read the command: " + parsed.err;
        return false;
    }
    const nlohmann::json tree = nlohmann::json::parse(parsed.out, nullptr, false);
    if (tree.is_discarded()) {
        error = "shfmt printed what is not JSON: " + parsed.out;
        return false;
    }
    std::vector<const nlohmann::json*> to_visit = {&tree};
    while (!to_visit.empty()) {
        const nlohmann::json& node = *to_visit.back();
        to_visit.pop_back();
        if (node.is_object() && node.value("Type", "") == "CallExpr" && node.contains("Args") &&
            !node["Args"].empty()) {
            std::optional<std::string> name = literal_word(node["Args"][0]);
            if (name) {
                *name = name->substr(name->find_last_of("/\\") + 1);
                std::transform(name->begin(), name->end(), name->begin(), [](unsigned char c) {
                    return static_cast<char>(std::tolower(c));
                });
                if (*name == "kvadrat" || *name == "kvadrat.exe")
                    return true;
            }
        }
        if (node.is_structured())
            for (const nlohmann::json& inner : node)
                to_visit.push_back(&inner);
    }
    return false;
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
        // The block's lines, comments left out: its commands, each with the
        // "> " lines that go on with it and whether it runs the program,
        // prompts alone, and the lines that the commands show.
        struct Entry {
            DocumentLine line;
            std::optional<CommandLine> command; // none: a line shown
            bool runs = false;
        };
        std::vector<Entry> entries;
        bool sessions_here = false;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const DocumentLine& line = block[i];
            if (begins_with(line.text, "#"))
                continue;
            Entry entry{line, command_line(line.text)};
            if (entry.command && !entry.command->command.empty()) {
                while (entry.command->platform == Platform::posix && i + 1 < block.size() &&
                       begins_with(block[i + 1].text, "> "))
                    entry.command->command += "\n" + block[++i].text.substr(2);
                std::string error;
                entry.runs = runs_the_program(entry.command->command, error);
                if (!error.empty())
                    errors.push_back(line.where + ": " + error);
            }
            sessions_here =
                sessions_here || entry.runs || (!entry.command && begins_like_the_dialogue(line.text));
            entries.push_back(entry);
        }
        if (!sessions_here)
            continue;
        // The block's sessions: each begins at a command that runs the
        // program; lines before the first go on from the command before the
        // block.
        std::vector<Session> in_block;
        std::vector<std::string> preparation;
        bool in_a_session = false;
        const auto begin_session = [&](const DocumentLine& line, const CommandLine& command, bool goes_on) {
            Session session;
            session.where = line.where;
            session.command = command;
            session.goes_on = goes_on;
            in_block.push_back(session);
            in_a_session = true;
        };
        for (const Entry& entry : entries) {
            if (entry.command && entry.command->command.empty()) {
                if (in_a_session)
                    in_block.back().whole = true;
                continue;
            }
            if (entry.command && !entry.runs) {
                // It prepares the runs after it; what it shows is its own.
                preparation.push_back(entry.command->command);
                in_a_session = false;
                continue;
            }
            if (entry.command) {
                CommandLine command = *entry.command;
                command.preparation = preparation;
                begin_session(entry.line, command, false);
                command_before = command;
                continue;
            }
            if (!in_a_session) {
                if (!in_block.empty() || !preparation.empty())
                    continue; // what a command that prepares shows
                if (!command_before) {
                    errors.push_back(
                        entry.line.where +
                        ": shows the dialogue, but has no command, and follows no session to run as");
                    break;
                }
                begin_session(entry.line, *command_before, true);
            }
            in_block.back().shown.push_back(entry.line);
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

// A folder for a session's command to run in: kvadrat, kvadrat.exe and
// build/kvadrat run the program under test, and so, for cmd, does the
// kvadrat.exe of the folder.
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
             {folder / "bin" / "kvadrat", folder / "bin" / "kvadrat.exe", folder / "build" / "kvadrat"}) {
            std::ofstream(program) << script;
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        if (target().windows)
            std::filesystem::create_symlink(std::filesystem::absolute(target().command.back()),
                                            folder / "kvadrat.exe");
    }

    // The session's command, as the shell of `platform` runs it here, in
    // one shell with the commands that prepare it, which show nothing.
    [[nodiscard]] std::vector<std::string> shell_running(const CommandLine& line, Platform platform) const
    {
        const char* search_path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): no thread sets it
        std::vector<std::string> argv = {"env", "-C", path()};
        std::string script;
        if (platform == Platform::posix) {
            if (!line.preparation.empty()) {
                script = "{\n";
                for (const std::string& command : line.preparation)
                    script += command + "\n";
                script += "} >/dev/null 2>&1\n";
            }
            argv.push_back("PATH=" + path() + "/bin:" + (search_path != nullptr ? search_path : ""));
            return concatenated(argv, {"bash", "-c", script + line.command});
        }
        for (const std::string& command : line.preparation)
            script += command + " >nul & ";
        const std::vector<std::string> launcher(target().command.begin(), target().command.end() - 1);
        return concatenated(concatenated(argv, launcher), {"cmd", "/c", script + line.command});
    }
    [[nodiscard]] std::vector<std::string> shell_running(const CommandLine& line) const
    {
        return shell_running(line, line.platform);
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
    // Piped, a session shows everything but where it goes on from a block
    // before and shows its first lines.
    const std::string difference = first_difference(session, out, !session.goes_on || session.whole);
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
                             ? run_piped(folder.shell_running(session.command, Platform::posix), "")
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
    std::ifstream file(target().readme, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    expect_sessions_shown(markdown_samples(text, "README.md"), "README.md");
}

TEST(DocumentedSessions, OfTheManualShowWhatTheProgramShows)
{
    std::string error;
    const std::vector<Block> samples = manual_samples(target().manual, "man/kvadrat.1", error);
    ASSERT_TRUE(error.empty()) << error;
    expect_sessions_shown(samples, "man/kvadrat.1");
}

// The reader's own cases: small documents, each with what the reader must
// make of it on each platform: pass, or fail with each failure saying
// `fails_…` (where it fails, and how). A document's {first}, {second},
// {square}, {rectangle}, {author}, {pause} and {windows-pause} are the
// program's texts (in a manual, as roff writes them; in <pre>, as HTML).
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
    };
    for (const auto& [name, text] : texts) {
        document = replaced(document, name, roff ? replaced(text, "-", "\\-") : text);
        document = replaced(document, "{html-" + name.substr(1), replaced(text, ">", "&gt;"));
    }
    return document;
}

const ReaderCase kReaderCases[] = {
    {"FencedWithBackticks",
     "README.md",
     "```\n$ printf '4 4\\n' | kvadrat\n{first}{second}{square}\n{author}\n```\n",
     "",
     ""},
    {"FencedWithTildesAndAWrongVerdict",
     "README.md",
     "~~~\n$ printf '4 4\\n' | kvadrat\n{first}{second}{rectangle}\n{author}\n~~~\n",
     "README.md:3: the block shows",
     "README.md:2: the block shows"},
    {"Indented",
     "README.md",
     "A run:\n\n    $ echo -n 3 5 | kvadrat\n    {first}{second}{rectangle}\n    {author}\n",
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
    {"AtAConsoleWithSpacesAfterAVerdict",
     "README.md",
     "```\n$ kvadrat\n{first}4\n{second}4\n{square}   \n{author}\n{pause}\n$\n```\n",
     "",
     ""},
    {"TwoSessionsAndACommentEndedByAPrompt",
     "README.md",
     "```\n# at a terminal\n$ kvadrat\n{first}4\n{second}4\n{square}\n{author}\n{pause}\n"
     "$ kvadrat <<< '3 5'\n{first}{second}{rectangle}\n{author}\n$\n```\n",
     "",
     ""},
    {"ADriftedBlock",
     "README.md",
     "```\n$ kvadrat\n{first}3\n{second}3\n{square}\n{author}\n{pause}\n```\n\n"
     "```\nUnesite prvu stranicu: 3\nUnesite drugu stranicu: 3\nPravougaonik\n```\n",
     "README.md:11: shows \"Unesite prvu stranicu: 3\" where the program writes the first prompt",
     "README.md:11: shows \"Unesite prvu stranicu: 3\" where the program writes the first prompt"},
    {"TheFirstLineOfAPipedRun",
     "README.md",
     "```\n$ printf '4 4\\n' | "
     "build/kvadrat\n{first}{second}{square}\n{author}\n```\n\n```\n{first}{second}{square}\n```\n",
     "",
     ""},
    {"AWindowsSessionOfKvadratExe",
     "README.md",
     "```\nC:\\kvadrat>echo 3 5| kvadrat.exe\n{first}{second}{rectangle}\n{author}\n{windows-pause}\n```\n",
     "",
     ""},
    {"AWindowsSessionWithAWrongVerdict",
     "README.md",
     "```\nC:\\kvadrat>echo 3 5| kvadrat.exe\n{first}{second}{square}\n{author}\n{windows-pause}\n```\n",
     "README.md:2: the block shows \"",
     "README.md:3: the block shows"},
    {"AWindowsSessionAtTheDriveRootWithAWrongVerdict",
     "README.md",
     "```\nC:\\>echo 3 3| kvadrat\n{first}{second}{rectangle}\n{author}\n{windows-pause}\n```\n",
     "README.md:2: the block shows \"",
     "README.md:3: the block shows"},
    {"AHereDocument",
     "README.md",
     "```\n$ build/kvadrat <<EOF\n> 4 4\n> EOF\n{first}{second}{square}\n{author}\n```\n",
     "",
     ""},
    {"AHereDocumentWithAWrongVerdict",
     "README.md",
     "```\n$ build/kvadrat <<EOF\n> 4 4\n> EOF\n{first}{second}{rectangle}\n{author}\n```\n",
     "README.md:5: the block shows",
     "README.md:2: the block shows"},
    {"APreElement",
     "README.md",
     "<pre>\n$ printf '4 4\\n' | kvadrat\n{html-first}{html-second}<b>{square}</b>\n{author}\n</pre>\n",
     "",
     ""},
    {"APreElementWithAWrongVerdict",
     "README.md",
     "<pre>\n$ printf '4 4\\n' | kvadrat\n{html-first}{html-second}{rectangle}\n{author}\n</pre>\n",
     "README.md:3: the block shows",
     "README.md:2: the block shows"},
    {"BlocksThatRunNoProgramAreLeftAlone",
     "README.md",
     "```\n$ cmake -B build\n$ cmake --build build --target kvadrat\n$ man kvadrat\n```\n\n"
     "```\nC:\\Program Files\\kvadrat\\kvadrat.exe\n```\n\n```text\n{square} is a square\n```\n\n"
     "```\n$ echo 3 5 | kvadrat\n{first}{second}{rectangle}\n{author}\n```\n",
     "",
     ""},
    {"ARunThatItsBlockPrepares",
     "README.md",
     "```\n$ mkdir sides && cd sides\n$ echo 3 5 > sides.txt\n$ kvadrat < "
     "sides.txt\n{first}{second}{rectangle}\n"
     "{author}\n```\n",
     "",
     ""},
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
     "kvadrat.1:3: the block shows"},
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
    const std::string expected = target().windows ? reader_case.fails_on_windows : reader_case.fails_on_posix;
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
                expect_sessions_shown(samples, reader_case.file);
            else
                ADD_FAILURE() << error;
        } else {
            expect_sessions_shown(markdown_samples(document, reader_case.file), reader_case.file);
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
