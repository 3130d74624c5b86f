// Runs the program under test the way its users meet it: fed through a pipe,
// or at a console in a real terminal.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvadrat_test {

// The program under test and how to reach it, from the test's command line.
struct Target {
    std::vector<std::string> command; // the launcher's words, then the program
    std::string objdump;              // for reading the executable's imports
    bool expect_self_contained = false;
    bool windows = false; // CRLF line ends and the console's PAUSE
    std::string version;  // the project's, which a Windows build carries
};

// The words of `first`, then those of `then`: a command with a wrapper put in
// front of it, or arguments after it.
std::vector<std::string> concatenated(std::vector<std::string> first, const std::vector<std::string>& then);

// `script` run by sh, with the words of `args` as its "$@": a command with a
// shell's redirections, limits or steps around it.
std::vector<std::string> in_shell(const std::string& script, const std::vector<std::string>& args);

// Set once from the command line before any test runs.
Target& target();

struct Finished {
    std::string out;
    std::string err;
    int exit_status = -1; // -1: ended by a signal
    int signal = 0;       // the signal that ended it, if one did
};

// Where a piped run's standard output goes: a pipe the test reads, or a place
// where every write fails.
enum class Output { pipe, full_device, closed, no_reader };

// Runs `argv` as a shell would (found on the PATH, every signal at its
// default, in a process group of its own) with `input` on its standard input,
// which is closed after it, and collects both output streams until the
// program has ended and they are closed. Whatever it started and left behind
// is killed with its process group. Throws std::system_error when the program
// cannot be started, and std::runtime_error, which says what happened, when it
// does not end within a minute, writes more than 4 MiB on either output, or
// ends while something it started keeps an output open: each is killed there
// and then, with all it started, and the test fails with that reason.
Finished
run_piped(const std::vector<std::string>& argv, const std::string& input, Output output = Output::pipe);

// A directory of the test's own, under TMPDIR, removed with all it holds.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    [[nodiscard]] const std::string& path() const
    {
        return path_;
    }

private:
    std::string path_;
};

// The tmux server of the console that is open now, kept where a signal
// handler can reach it.
struct LiveServer;

// A program at a console: it runs in a terminal of its own, drawn by tmux on
// a private server, and the test is the person at the keys who reads the
// screen as that terminal shows it. The server is this process's child, and
// is ended with it, also when the test process is stopped by a signal.
class Console {
public:
    explicit Console(const std::vector<std::string>& argv);
    ~Console(); // ends the server, and with it the program
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Text as typed, character by character.
    void type(const std::string& text);
    // A key by its tmux name: Enter (which sends "\r", as a terminal does), C-d.
    void press(const std::string& key);
    // Keys by their tmux names, or text, all in one burst, as a paste sends them.
    void send_at_once(const std::vector<std::string>& keys);

    // The rows of the screen, trailing blanks trimmed and trailing empty rows
    // dropped, joined by LF.
    std::string screen();

    struct Cursor {
        int column = -1;
        int row = -1;
        bool operator==(const Cursor& other) const
        {
            return column == other.column && row == other.row;
        }
    };
    Cursor cursor();

    // Each waits until the screen is so; false if it is not in time, or if
    // the program has ended without it.
    bool wait_until_screen_ends_with(const std::string& text);
    bool wait_until_screen_contains(const std::string& text);
    bool wait_until_cursor_at(const Cursor& where);

    // Watches for a while and tells whether the screen stayed as it was.
    bool stays_quiet();

    // Whether the program has ended: its side of the terminal is closed.
    bool has_exited();

    // Waits for the program to end; its exit status, or -1 (ended by a
    // signal, or not in time).
    int wait_for_exit();

private:
    void start(const std::vector<std::string>& argv);
    // tmux on this console's server, with `words` after it.
    [[nodiscard]] std::vector<std::string> tmux_words(const std::vector<std::string>& words) const;
    [[nodiscard]] std::vector<std::string> client_command(const std::vector<std::string>& command) const;
    // Runs one tmux command on this console's server and returns its output.
    std::string tmux(const std::vector<std::string>& command);
    std::string query(const std::string& format);
    template <typename Done> bool wait_until(Done done);
    template <typename Shown> bool wait_until_shown(Shown shown);

    LiveServer& server_;
};

std::ostream& operator<<(std::ostream& os, const Console::Cursor& cursor);

} // namespace kvadrat_test
