// What this process started, and what that started in turn: the one part of
// the harness where POSIX hosts differ. Linux gives a process its orphaned
// descendants (PR_SET_CHILD_SUBREAPER) and lists every process in /proc;
// another host keeps only the children it started itself, and so does Linux
// where /proc is not this process's own (another pid namespace's), for the
// pids it lists there would name other processes here.

#include "spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>

#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#endif

namespace kvadrat_test {

namespace {

#if defined(__linux__)

// A number made of the digits at `text`, up to `end` or the first other
// character, which `text` is left at; -1 if there is no digit.
long long parse_number(const char*& text, const char* end)
{
    long long number = -1;
    for (; text < end && *text >= '0' && *text <= '9'; ++text)
        number = (number < 0 ? 0 : number * 10) + (*text - '0');
    return number;
}

struct ProcessState {
    pid_t parent = 0;
    pid_t group = 0;
    bool ended = false; // a zombie, not reaped yet
};

// What /proc/PID/stat says of the process named `pid_text`: "PID (COMMAND)
// STATE PARENT GROUP …", where COMMAND may hold anything but is closed by the
// line's last ')'. False if it is gone.
bool read_state(int proc, const char* pid_text, ProcessState& state)
{
    char path[64] = {};
    std::size_t length = 0;
    for (const char* c = pid_text; *c != '\0' && length < sizeof path - 6; ++c)
        path[length++] = *c;
    for (const char* c = "/stat"; *c != '\0'; ++c)
        path[length++] = *c;
    const int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char stat[1024];
    const ssize_t n = read(fd, stat, sizeof stat);
    close(fd);
    if (n <= 0)
        return false;
    const char* end = stat + n;
    const char* after_command = nullptr;
    for (const char* c = stat; c < end; ++c)
        if (*c == ')')
            after_command = c + 1;
    // ") S PARENT GROUP"
    if (after_command == nullptr || end - after_command < 4)
        return false;
    state.ended = after_command[1] == 'Z';
    const char* field = after_command + 3;
    state.parent = static_cast<pid_t>(parse_number(field, end));
    ++field;
    state.group = static_cast<pid_t>(parse_number(field, end));
    return state.parent > 0;
}

// Kills each child of this process that /proc lists, up to `capacity` of
// them, whose pids go in `killed`, calling `found` for each that still runs;
// how many it killed, or -1 if /proc cannot be read (too many open files,
// say). No allocation: everything is on the stack.
long kill_children(FoundDescendant found, void* context, pid_t* killed, std::size_t capacity)
{
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return -1;
    const pid_t self = getpid();
    std::size_t count = 0;
    alignas(dirent64) char entries[8192];
    for (;;) {
        const ssize_t n = getdents64(proc, entries, sizeof entries);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n && count < capacity;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            const char* name_end = name + sizeof entry->d_name;
            const char* digits_end = name;
            const long long pid = parse_number(digits_end, name_end);
            ProcessState state;
            if (pid <= 0 || *digits_end != '\0' || !read_state(proc, name, state) || state.parent != self)
                continue;
            if (!state.ended && found != nullptr)
                found(static_cast<pid_t>(pid), state.group, context);
            kill(static_cast<pid_t>(pid), SIGKILL);
            killed[count++] = static_cast<pid_t>(pid);
        }
    }
    close(proc);
    return static_cast<long>(count);
}

// Whether /proc lists this process under its own pid: not so where /proc is
// the file system of another pid namespace than this process's own (as
// after `unshare --pid --fork` without a /proc of its own), where a pid that
// /proc names is another process here, or nobody.
bool proc_is_own()
{
    char link[32] = {};
    const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
    return n > 0 && std::to_string(getpid()) == link;
}

#endif

// Set once, by keep_descendants; plain data, which a signal handler reads.
volatile std::sig_atomic_t in_reach = 0;

// Reaps every child of this process that has ended; whether it has none left.
bool reap_ended_children()
{
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0 || (pid < 0 && errno == EINTR))
            continue;
        return pid < 0; // ECHILD: none left; 0: some still run
    }
}

bool start_keeping()
{
#if defined(__linux__)
    if (!proc_is_own()) {
        std::cerr << "kvadrat tests: /proc is not this process's own (another pid namespace's), so a\n"
                     "program's processes outside its process group, or orphaned, are out of reach\n"
                     "here, as on a host without the means: they are neither named nor ended\n";
        return false;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw os_error("prctl(PR_SET_CHILD_SUBREAPER)");
    in_reach = 1;
    return true;
#else
    return false;
#endif
}

} // namespace

bool keep_descendants()
{
    static const bool kept = start_keeping();
    return kept;
}

bool let_children_end(std::chrono::milliseconds limit)
{
    const timespec start = monotonic_now();
    while (!reap_ended_children()) {
        if (milliseconds_since(start) >= limit.count())
            return false;
        pause_a_millisecond();
    }
    return true;
}

EndResult end_descendants(FoundDescendant found, void* context)
{
#if defined(__linux__)
    // A child hands its own children to this process as it ends, before it
    // is reaped: the next round finds them. Each round reaps what it killed,
    // so that none is found twice. A round can find none: a child that was
    // handed over after the scan of /proc had passed its entry, which the
    // next round finds. A killed process starts nothing more, so the rounds
    // come to an end; kEndLimit bounds them whatever /proc holds.
    const timespec start = monotonic_now();
    while (in_reach != 0 && !reap_ended_children()) {
        if (milliseconds_since(start) >= kEndLimit.count())
            return {Ending::out_of_time};
        pid_t killed[256];
        const long count = kill_children(found, context, killed, std::size(killed));
        if (count < 0)
            return {Ending::unlisted, errno};
        if (count == 0)
            pause_a_millisecond();
        for (long i = 0; i < count; ++i) {
            int status = 0;
            while (waitpid(killed[i], &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
#else
    (void)found;
    (void)context;
#endif
    // Out of reach, what has ended is reaped, and nothing is signalled.
    const bool none_left = reap_ended_children() || in_reach == 0;
    return {none_left ? Ending::all_ended : Ending::out_of_time};
}

std::string process_named(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    while (!command.empty() && command.back() == '\0')
        command.pop_back();
    for (char& c : command)
        if (c == '\0')
            c = ' ';
    return command + " (pid " + std::to_string(pid) + ")";
}

} // namespace kvadrat_test
