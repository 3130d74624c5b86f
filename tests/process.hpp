// Runs the program under test the way its users meet it: fed through a pipe,
// or at a console on a pseudo-terminal.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kvadrat_test {

// The program under test and how to reach it, from the test's command line.
struct Target {
    std::vector<std::string> command; // the launcher's words, then the program
    std::string objdump;              // for reading the executable's imports
    bool expect_self_contained = false;
    bool windows = false; // CRLF line ends and the console's PAUSE

    // The same command with arguments for the program after it.
    std::vector<std::string> with_args(const std::vector<std::string>& args) const;
};

// Set once from the command line before any test runs.
Target& target();

struct Finished {
    std::string out;
    std::string err;
    int exit_status = -1; // -1: killed by a signal, or did not end in time
};

// Runs `argv` with `input` on its standard input, which is closed after it, and
// collects both output streams. `env` entries ("NAME=value") are added to the
// environment.
Finished run_piped(const std::vector<std::string>& argv,
                   const std::string& input,
                   const std::vector<std::string>& env = {});

// A program at a console: its standard input, output and error are the
// terminal side of a pseudo-terminal, and the test is the person at the keys.
class Console {
public:
    explicit Console(const std::vector<std::string>& argv);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void type(const std::string& keys);

    // Reads until the screen ends with `text`; false if it does not in time.
    bool wait_until_screen_ends_with(const std::string& text);

    // Reads for a while and tells whether the screen stayed as it was.
    bool stays_quiet();

    // What a person sees, with the terminal's CR LF line ends shown as LF.
    std::string screen() const;

    bool has_exited();

    // Waits for the program to end; its exit status, or -1.
    int wait_for_exit();

private:
    bool read_some(std::chrono::milliseconds timeout);

    int master_ = -1;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    bool exited_ = false;
    std::string output_;
};

} // namespace kvadrat_test
