// Runs the program under test the way its users meet it, fed through a pipe;
// console.hpp has it at a console.
#pragma once

#include <chrono>
#include <cstddef>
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
    std::string author;   // the build's, which it carries too
    std::string copyright;
    // Where the suite keeps its files, in the build tree (TemporaryDirectory).
    std::string work_directory;
    // Not the program: a test process of the harness's own, which runs one
    // command piped or at a console, so that a test can stop it meanwhile.
    std::string harness_driver;
    // The README and the manual page, whose sample sessions the suite runs.
    std::string readme;
    std::string manual;
    std::string manual_reader; // prints the manual as man shows it (man/shown)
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

// What a piped run may write on each of its outputs: far more than a
// dialogue of a few hundred bytes, and little enough that a flood costs
// nothing.
constexpr std::size_t kOutputLimit = std::size_t{4} << 20U;
// How long a piped run may take: long enough for Wine's start-up on a busy
// machine.
constexpr std::chrono::milliseconds kRunLimit{60000};
// How long what a piped run's program started may keep its outputs open
// after the program has ended, and how long what left the program's group
// has to end by itself (spawn.hpp's end_program): a moment, as a child
// between its start and its own redirection, on a machine as busy as can be.
constexpr std::chrono::milliseconds kLetGoLimit{2000};

// Runs `argv` as a shell would (found on the PATH, every signal at its
// default, in a process group of its own) with `input` on its standard input,
// which is closed after it, and collects both output streams until the
// program has ended and they are closed. Whatever stays in its process group
// is killed when it ends; a stop of the test process while it runs ends it
// as spawn.hpp says. Throws std::system_error when the program cannot be
// started, and std::runtime_error, which says what happened, when it does
// not end within kRunLimit, writes more than kOutputLimit bytes on either
// output, ends while something it started keeps an output open for
// kLetGoLimit, or leaves something running outside its process group for
// kLetGoLimit after its end: what is left is killed there and then, and the
// test fails with that reason.
// SIGPIPE is ignored in the test process from the first run on, so that
// input that the program does not take fails to be written instead.
Finished
run_piped(const std::vector<std::string>& argv, const std::string& input, Output output = Output::pipe);

// A directory of the test's own, in the suite's work directory in the build
// tree, removed with all it holds. A test process that is stopped leaves it
// there, where the build's files are, and not among a user's.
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

} // namespace kvadrat_test
