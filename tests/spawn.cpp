#include "spawn.hpp"

#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it to the program

namespace kvadrat_test {

std::chrono::milliseconds stop_grace = kStopGrace;

std::system_error os_error(const std::string& what)
{
    return {errno, std::generic_category(), what};
}

namespace {

void check(int error)
{
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions");
}

std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

constexpr int kStops[] = {SIGTERM, SIGINT, SIGHUP};

// The program that runs now, the leader of a process group of its own, where
// a stop of the test process does not reach it; 0 if none. Plain data, which
// the handler of a stop reads.
volatile std::sig_atomic_t running_program = 0;
static_assert(sizeof(pid_t) <= sizeof(std::sig_atomic_t), "a pid fits in a sig_atomic_t");

// Kills what is left of the running program's group and reaps the program.
// Safe in a signal handler.
void end_running_group(int& status)
{
    const pid_t pid = running_program;
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);
    // Once the pid is reaped it may pass to another process: the handler
    // must not stop its group then.
    running_program = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A stopped test process would leave its program running in a group of its
// own, where nobody ends it. It passes the stop on to that group first, as a
// terminal passes Ctrl-C to the group in its foreground, so that a program
// that is itself a test process (the harness's driver) ends what it started
// in turn; the group is killed once its leader has not ended within
// stop_grace, and every other descendant after it. Then the test process
// stops as the signal says, also as the init of a pid namespace.
void end_program_then_stop(int signal_number)
{
    const pid_t leader = running_program;
    if (leader > 0) {
        kill(-leader, signal_number);
        kill(-leader, SIGCONT); // should it be stopped
        const timespec start = monotonic_now();
        while (!has_ended(leader) && milliseconds_since(start) < stop_grace.count())
            pause_a_millisecond();
        int status = 0;
        end_running_group(status);
    }
    (void)end_descendants(nullptr, nullptr);
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
    // The signal waits while this handler runs; let it in. It ends the
    // process here, but for the init of a pid namespace (unshare --pid
    // --fork), to which the kernel delivers no signal left at its default:
    // that one ends as a shell reports a process that the signal ended.
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &this_one, nullptr);
    _exit(128 + signal_number);
}

// A stop that the test process was started to ignore (nohup, or a background
// job's SIGINT) stays ignored. While the handler runs, the other stops wait.
void end_program_when_stopped()
{
    struct sigaction action {};
    action.sa_handler = end_program_then_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kStops)
        sigaddset(&action.sa_mask, signal_number);
    for (const int signal_number : kStops) {
        struct sigaction before {};
        sigaction(signal_number, nullptr, &before);
        if (before.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

// A child's status waits to be read only while SIGCHLD is at its default:
// ignored, as whoever started the test process may leave it, the kernel
// reaps each child as it ends, and its status is lost.
void report_children()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

// The test's environment, with each of `settings` (NAME=VALUE) in the place
// of its name's.
std::vector<std::string> environment_with(const std::vector<std::string>& settings)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string setting = *entry;
        const std::string name = setting.substr(0, setting.find('=') + 1);
        const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const std::string& s) {
            return s.compare(0, name.size(), name) == 0;
        });
        if (!replaced)
            environment.push_back(setting);
    }
    return concatenated(environment, settings);
}

// What end_program finds still running outside the program's group, each
// named by process_named.
struct Leftovers {
    pid_t group;
    std::vector<std::string> found;
};

void note_leftover(pid_t pid, pid_t group, void* context)
{
    auto& leftovers = *static_cast<Leftovers*>(context);
    if (group != leftovers.group)
        leftovers.found.push_back(process_named(pid));
}

} // namespace

FileActions::FileActions()
{
    posix_spawn_file_actions_init(&actions_);
}

FileActions::~FileActions()
{
    posix_spawn_file_actions_destroy(&actions_);
}

void FileActions::dup(int from, int to)
{
    check(posix_spawn_file_actions_adddup2(&actions_, from, to));
}

void FileActions::open(int fd, const char* path, int flags)
{
    check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0600));
}

void FileActions::close(int fd)
{
    check(posix_spawn_file_actions_addclose(&actions_, fd));
}

StopsHeldOff::StopsHeldOff()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal_number : kStops)
        sigaddset(&stops, signal_number);
    pthread_sigmask(SIG_BLOCK, &stops, &before_);
}

StopsHeldOff::~StopsHeldOff()
{
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

// (glibc leaves its two internal signals, 32 and 33, ignored in the child;
// its run-time sets them up itself where it uses them. It makes the new
// session before it runs the file actions, so that the terminal that one of
// them opens becomes the session's controlling terminal.)
pid_t spawn(const std::vector<std::string>& argv,
            const FileActions& files,
            Leader leader,
            const std::vector<std::string>& settings)
{
    static const bool kept_and_handled =
        ((void)keep_descendants(), report_children(), end_program_when_stopped(), true);
    (void)kept_and_handled;
    if (running_program != 0)
        throw std::logic_error("a program runs already: one at a time");

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (leader == Leader::session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    const std::vector<std::string> environment = environment_with(settings);

    pid_t pid = -1;
    int error = 0;
    {
        const StopsHeldOff held;
        error = posix_spawnp(&pid,
                             argv.front().c_str(),
                             files.get(),
                             &attributes,
                             c_strings(argv).data(),
                             c_strings(environment).data());
        if (error == 0)
            running_program = pid;
    }
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + argv.front());
    return pid;
}

timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long milliseconds_since(const timespec& start)
{
    const timespec now = monotonic_now();
    return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

void pause_a_millisecond()
{
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
}

bool has_ended(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR; // no such child: there is nothing to wait for
    return info.si_pid == pid;
}

std::string end_program(int& status)
{
    Leftovers leftovers{running_program, {}};
    {
        const StopsHeldOff held;
        end_running_group(status);
    }
    // What left the group may be on its way out, as a child that was started
    // just before the end: it has the let-go to end by itself. A stop
    // meanwhile ends it as any other descendant.
    EndResult ended;
    if (!let_children_end(kLetGoLimit)) {
        const StopsHeldOff held;
        ended = end_descendants(note_leftover, &leftovers);
    }
    std::string report;
    for (const std::string& leftover : leftovers.found)
        report += (report.empty() ? "left running outside its process group: " : ", ") + leftover;
    if (!report.empty())
        report += std::string("; ") + (leftovers.found.size() == 1 ? "it was" : "they were") + " killed";
    const std::string separator = report.empty() ? "" : "; ";
    if (ended.ending == Ending::out_of_time)
        report += separator + "it left processes that could not all be ended within " +
                  std::to_string(kEndLimit.count() / 1000) + " s";
    else if (ended.ending == Ending::unlisted)
        report += separator +
                  "it left processes that could not be found to be ended, for /proc could not be read (" +
                  std::generic_category().message(ended.error) + "); they may still run";
    return report;
}

} // namespace kvadrat_test
