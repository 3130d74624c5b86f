// How the suite starts its processes and ends them, the part that piped runs
// and the console share: whatever it starts is ended with the test, also when
// the test process is told to stop.
#pragma once

#include <chrono>
#include <csignal>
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
// group is killed: kStopGrace, or less in a test process that another one
// runs and stops (the harness's driver), so that it ends its own programs
// within the grace that it is given. Set before the first start.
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

// What a test process that is told to stop (SIGTERM, SIGINT, SIGHUP) ends
// before it goes: the programs that run now, each the leader of a process
// group of its own, where the signal does not reach them. Plain data, which
// the signal handler reads. Tests run one at a time, so there is at most one
// of each.
struct Running {
    // The piped run's program, and the program at the console.
    volatile std::sig_atomic_t piped_group = 0;
    volatile std::sig_atomic_t console_group = 0;
};
static_assert(sizeof(pid_t) <= sizeof(std::sig_atomic_t), "a pid fits in a sig_atomic_t");
extern Running running;

// Holds off SIGTERM, SIGINT and SIGHUP while it lives, so that a process is
// not started unseen by their handler: between its start and its record in
// `running`.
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
// with the test's environment and `settings` (NAME=VALUE) over it. It
// records the pid in `record`, a slot of `running`, before a stop can be
// handled. The first start installs the handler that stops all of `running`
// when the test process is stopped. Throws std::system_error when it cannot
// be started.
pid_t spawn(const std::vector<std::string>& argv,
            const FileActions& files,
            volatile std::sig_atomic_t& record,
            Leader leader = Leader::group,
            const std::vector<std::string>& settings = {});

// Whether `pid`, a child of this process, has ended. It is left unreaped, so
// that its pid, which is also its process group's id, stays its own.
bool has_ended(pid_t pid);

// Kills whatever is left of the process group whose leader `record` holds
// (what stayed in it, and the leader if it still runs), clears the record,
// and then reaps the leader. Safe in a signal handler.
void end_group(volatile std::sig_atomic_t& record, int& status);

} // namespace kvadrat_test
