#include "spawn.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it to the program

namespace kvadrat_test {

Running running;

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

// A stopped test process would leave its programs running in their own
// process groups, re-parented to init, where nobody ends them: it ends them
// first, and then stops as the signal says.
void end_running_and_stop(int signal_number)
{
    const pid_t piped_group = running.piped_group;
    if (piped_group > 0) {
        int status = 0;
        end_group(piped_group, status);
    }
    end_console();
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

// A stop that the test process was started to ignore (nohup, or a background
// job's SIGINT) stays ignored.
void end_running_when_stopped()
{
    struct sigaction action {};
    action.sa_handler = end_running_and_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kStops) {
        struct sigaction before {};
        sigaction(signal_number, nullptr, &before);
        if (before.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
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
// its run-time sets them up itself where it uses them.)
pid_t spawn(const std::vector<std::string>& argv,
            const FileActions& files,
            volatile std::sig_atomic_t& record)
{
    static const bool handler_installed = (end_running_when_stopped(), true);
    (void)handler_installed;

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int error = 0;
    {
        const StopsHeldOff held;
        error = posix_spawnp(
            &pid, argv.front().c_str(), files.get(), &attributes, c_strings(argv).data(), environ);
        if (error == 0)
            record = pid;
    }
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + argv.front());
    return pid;
}

bool has_ended(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR; // no such child: there is nothing to wait for
    return info.si_pid == pid;
}

void end_group(pid_t pid, int& status)
{
    kill(-pid, SIGKILL);
    // Once the pid is reaped it may pass to another process: the handler
    // must not kill its group then.
    if (running.piped_group == pid)
        running.piped_group = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void stop_process(pid_t pid)
{
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited_ms =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (has_ended(pid) || waited_ms >= kStopGrace.count())
            break;
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    int status = 0;
    end_group(pid, status);
}

namespace {

// The pid that the file at `path` holds, or 0. Safe in a signal handler.
pid_t pid_in_file(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char digits[16] = {};
    const ssize_t n = read(fd, digits, sizeof digits - 1);
    close(fd);
    pid_t pid = 0;
    for (ssize_t i = 0; i < n && digits[i] >= '0' && digits[i] <= '9'; ++i)
        pid = pid * 10 + (digits[i] - '0');
    return pid;
}

} // namespace

// The pane goes first: tmux only hangs up on it as the server ends, which a
// program may ignore, and outlive the server. A pane that the console has not
// recorded yet (the test process was stopped during tmux new-session) is
// looked for once the server has ended, when no pane can start any more: by
// the pid that it writes before it runs the program. One that had not written
// it had not run the program either, and ends by the hang-up.
void end_console()
{
    const pid_t pane_group = running.console_group;
    if (pane_group > 0)
        kill(-pane_group, SIGKILL);
    running.console_group = 0;
    const pid_t server = running.console_server;
    if (server > 0)
        stop_process(server);
    running.console_server = 0;
    if (running.console_directory[0] == '\0')
        return;
    if (pane_group <= 0) {
        const pid_t unrecorded_pane = pid_in_file(running.console_pane);
        if (unrecorded_pane > 0)
            kill(-unrecorded_pane, SIGKILL);
    }
    // This tmux leaves its socket behind.
    unlink(running.console_socket);
    unlink(running.console_log);
    unlink(running.console_pane);
    rmdir(running.console_directory);
    running.console_directory[0] = '\0';
}

std::string make_directory_in(const std::string& parent)
{
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        throw std::system_error(error, "cannot make " + parent);
    std::string directory = parent + "/kvadrat-XXXXXX";
    if (mkdtemp(directory.data()) == nullptr)
        throw os_error("mkdtemp " + directory);
    return directory;
}

} // namespace kvadrat_test
