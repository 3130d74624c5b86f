// How the suite starts its processes and ends them, the part that piped runs
// and the console share: whatever a test starts, and whatever that starts in
// turn, is ended with the test: when its run ends, when the test process is
// told to stop, and when CTest kills it.
#pragma once

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

namespace kvadrat_test {

std::system_error os_error(const std::string& what);

// How often the suite looks again at what it waits for: a process's end, a
// pipe, a screen.
constexpr std::chrono::milliseconds kPollInterval{20};
// How long a program that a stop is passed on to may take to end before its
// group is killed: kStopGrace in the suite. A test process that another one
// runs and stops (the harness's driver) is given less than its runner's
// own, at each step down, so that it has ended its program before its runner
// gives up on it and kills it, which would leave the program running. Set
// before the first start.
constexpr std::chrono::milliseconds kStopGrace{1000};
extern std::chrono::milliseconds stop_grace;

// The standard descriptors of a process to be started.
class FileActions {
public:
    FileActions();
    ~FileActions();
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup(int from, int to);
    void open(int fd, const char* path, int flags);
    void close(int fd);
    [[nodiscard]] const posix_spawn_file_actions_t* get() const
    {
        return &actions_;
    }

private:
    posix_spawn_file_actions_t actions_{};
};

// Holds off SIGTERM, SIGINT and SIGHUP while it lives, so that their handler
// does not run in the middle of what it must see whole: a start and its
// record, or the end of a run.
class StopsHeldOff {
public:
    StopsHeldOff();
    ~StopsHeldOff();
    StopsHeldOff(const StopsHeldOff&) = delete;
    StopsHeldOff& operator=(const StopsHeldOff&) = delete;

private:
    sigset_t before_{};
};

// Where a started process stands: the leader of a process group of its own
// (a piped run), or of a session of its own, which the terminal it opens
// first becomes the controlling terminal of (a console).
enum class Leader { group, session };

// Starts `argv`, found on the PATH, as a shell would: every signal at its
// default and none blocked, as the leader of a group or session of its own,
// with the test's environment and `settings` (NAME=VALUE) over it. One
// program runs at a time, piped or at the console: a second start, while one
// runs, is refused (std::logic_error). The first start makes this process the
// keeper of its descendants (keep_descendants), sets SIGCHLD to its default
// (so that a child's status waits to be read even when whoever started the
// test process ignored SIGCHLD), and installs the handler that ends the
// program, and every other descendant, when this process is stopped
// (spawn.cpp says how). Throws std::system_error when the program cannot be
// started.
// A test starts its processes through spawn only: the end of every run ends
// every child of the test process (end_program), whoever started it.
pid_t spawn(const std::vector<std::string>& argv,
            const FileActions& files,
            Leader leader = Leader::group,
            const std::vector<std::string>& settings = {});

// The monotonic clock, the milliseconds since `start` on it, and a pause of
// one millisecond: for the waits of the end and of the stop, which a signal
// handler makes, where std::chrono's clocks are not promised to be safe.
timespec monotonic_now();
long long milliseconds_since(const timespec& start);
void pause_a_millisecond();

// Whether `pid`, a child of this process, has ended. It is left unreaped, so
// that its pid, which is also its process group's id, stays its own.
bool has_ended(pid_t pid);

// Ends the program that runs now: kills whatever is left of its process group
// (what stayed in it, and the program if it still runs), reaps the program,
// whose exit status goes in `status`, gives every process outside the group
// kLetGoLimit (process.hpp) to end by itself, and then ends those that still
// run (end_descendants). Returns what those were, processes that had left the
// program's group and outstayed the let-go, which the run reports as the
// program's fault: "left running outside its process group: COMMAND (pid
// PID), …; they were killed"; empty if there were none. It also says so when
// they could not all be ended within kEndLimit, or could not be found for
// /proc could not be read.
std::string end_program(int& status);

// --- What this process started and started in turn -------------------------
// The one part where POSIX hosts differ (descendants.cpp). A process whose
// parent ends goes to init, out of reach of a group kill and of CTest's
// time-out, which finds a test's processes through their parent links. On
// Linux (PR_SET_CHILD_SUBREAPER) it comes to this process instead, so that
// every descendant is, or will be once its parents have ended, a child of
// this process: ending the children again and again, until none is left,
// ends them all. Elsewhere that is not so: what a program started and lost,
// or what left its group, escapes.

// Makes this process the keeper of its descendants, where the host can, the
// first time it is called; whether every descendant stays within its reach.
// Where /proc is another pid namespace's, Linux cannot, and the first call
// says so on standard error.
bool keep_descendants();

// Waits up to `limit` for every child of this process to end by itself,
// reaping each that does; whether none is left. It signals nothing.
bool let_children_end(std::chrono::milliseconds limit);

// How long end_descendants goes on killing, at most: a killed process starts
// nothing more, and the rounds end long before, unless /proc holds something
// that it cannot end.
constexpr std::chrono::milliseconds kEndLimit{5000};

// How end_descendants came out: every descendant ended; some still ran at
// kEndLimit; or /proc could not be read (too many open files, say), so that
// nothing more could be found, and `error` holds why.
enum class Ending { all_ended, out_of_time, unlisted };
struct EndResult {
    Ending ending = Ending::all_ended;
    int error = 0; // errno, when unlisted
};

// Kills every child of this process, reaps it, and does so again until it
// has none, calling `found(pid, group, context)` before each kill of one that
// still runs, with its process group. Out of reach, it reaps what has ended
// and signals nothing. Safe in a signal handler, as long as `found` is;
// `found` may be null.
using FoundDescendant = void (*)(pid_t pid, pid_t group, void* context);
EndResult end_descendants(FoundDescendant found, void* context);

// Process `pid` as a report names it: "COMMAND (pid PID)", the command line's
// words joined by spaces, or none if it cannot be read.
std::string process_named(pid_t pid);

} // namespace kvadrat_test
