#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it to the program

namespace kvadrat_test {

// Plain buffers and a pid that a signal handler may read.
static_assert(sizeof(pid_t) <= sizeof(std::sig_atomic_t), "a pid fits in a sig_atomic_t");
struct LiveServer {
    volatile std::sig_atomic_t pid = 0;
    // The process group of the program in the pane, which tmux started as a
    // session of its own.
    volatile std::sig_atomic_t pane_group = 0;
    char socket[PATH_MAX] = {};
    char log[PATH_MAX] = {};
    char directory[PATH_MAX] = {};
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for Wine's start-up on a busy machine; a program that hangs is
// killed then, and the test fails.
constexpr milliseconds kRunLimit{60000};
// A console test waits at most this long for the screen to show what it
// expects; a program that is not there by then has gone wrong.
constexpr milliseconds kConsoleLimit{30000};
// What a program may write on each of its outputs: far more than a dialogue
// of a few hundred bytes, and little enough that a flood costs nothing.
constexpr std::size_t kOutputLimit = std::size_t{4} << 20U;
constexpr milliseconds kPollInterval{20};
// How long the screen must stay unchanged to count as waiting for the user.
constexpr milliseconds kQuietPeriod{400};
// The console's size: wide enough for every line, tall enough that nothing scrolls.
constexpr int kColumns = 80;
constexpr int kRows = 40;

std::system_error os_error(const std::string& what)
{
    return {errno, std::generic_category(), what};
}

// The standard descriptors of a process to be started.
class FileActions {
public:
    FileActions()
    {
        posix_spawn_file_actions_init(&actions_);
    }
    ~FileActions()
    {
        posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup(int from, int to)
    {
        check(posix_spawn_file_actions_adddup2(&actions_, from, to));
    }
    void open(int fd, const char* path, int flags)
    {
        check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0600));
    }
    void close(int fd)
    {
        check(posix_spawn_file_actions_addclose(&actions_, fd));
    }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const
    {
        return &actions_;
    }

private:
    static void check(int error)
    {
        if (error != 0)
            throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions");
    }
    posix_spawn_file_actions_t actions_{};
};

std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Starts `argv`, found on the PATH, as a shell would: every signal at its
// default and none blocked, whatever the test process does with them. (glibc
// leaves its two internal signals, 32 and 33, ignored; its run-time sets them
// up itself where it uses them.) It gets a process group of its own, so that a
// time-out can end all of it.
pid_t spawn(const std::vector<std::string>& argv, const FileActions& files)
{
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
    const int error =
        posix_spawnp(&pid, argv.front().c_str(), files.get(), &attributes, c_strings(argv).data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + argv.front());
    return pid;
}

// Whether `pid`, a child of this process, has ended. It is left unreaped, so
// that its pid, which is also its process group's id, stays its own.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR; // no such child: there is nothing to wait for
    return info.si_pid == pid;
}

// Kills whatever is left of the process group that `pid` leads (what it
// started, and itself if it still runs), and then reaps `pid`.
void end_group(pid_t pid, int& status)
{
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits up to `limit` for `pid`, the leader of a process group of its own, to
// end, then ends its group and reaps it. True when it ended by itself, with
// its wait status in `status`. Only calls that are safe in a signal handler,
// for the one below uses it too.
bool ended_within(pid_t pid, milliseconds limit, int& status)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool ended = false;
    for (;;) {
        ended = has_ended(pid);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited_ms =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (ended || waited_ms >= limit.count())
            break;
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    end_group(pid, status);
    return ended;
}

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

struct Pipe {
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw os_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe()
    {
        close_read_end();
        close_write_end();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_read_end()
    {
        close_fd(read_end);
    }
    void close_write_end()
    {
        close_fd(write_end);
    }
    static void close_fd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int read_end = -1;
    int write_end = -1;
};

// --- the tmux server of the console that is open now -----------------------
// Tests run one at a time, so there is at most one. When the test process is
// told to stop (SIGTERM, or Ctrl-C at ctest), a handler ends the server, and
// with it the program under test, which would otherwise go on waiting in a
// session that nobody ends. Only async-signal-safe calls touch it there.
LiveServer live_server;

// SIGTERM, a few seconds to go, then SIGKILL.
void stop_process(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    (void)ended_within(pid, milliseconds{3000}, status);
}

// Ends the program in the pane, with all it started, and then the server, and
// removes the server's files. The pane goes first: tmux only hangs up on it,
// which a program may ignore and outlive the server.
void end_server(LiveServer& server)
{
    const pid_t pane_group = server.pane_group;
    if (pane_group > 0)
        kill(-pane_group, SIGKILL);
    server.pane_group = 0;
    const pid_t pid = server.pid;
    if (pid > 0)
        stop_process(pid);
    server.pid = 0;
    if (server.directory[0] == '\0')
        return;
    // This tmux leaves its socket behind.
    unlink(server.socket);
    unlink(server.log);
    rmdir(server.directory);
    server.directory[0] = '\0';
}

void end_server_and_stop(int signal_number)
{
    end_server(live_server);
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

void end_server_when_stopped()
{
    struct sigaction action {};
    action.sa_handler = end_server_and_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal_number, &action, nullptr);
}

void copy_path(char (&to)[PATH_MAX], const std::string& from)
{
    if (from.size() >= PATH_MAX)
        throw std::runtime_error("path too long: " + from);
    std::memcpy(to, from.c_str(), from.size() + 1);
}

// A new directory under TMPDIR, for nobody's files but the test's.
std::string make_temporary_directory()
{
    const char* tmpdir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): one thread
    std::string directory =
        std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/kvadrat-XXXXXX";
    if (mkdtemp(directory.data()) == nullptr)
        throw os_error("mkdtemp " + directory);
    return directory;
}

std::string contents_of(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

Target& target()
{
    static Target the_target;
    return the_target;
}

std::vector<std::string> concatenated(std::vector<std::string> first, const std::vector<std::string>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

std::vector<std::string> in_shell(const std::string& script, const std::vector<std::string>& args)
{
    return concatenated({"sh", "-c", script, "sh"}, args);
}

TemporaryDirectory::TemporaryDirectory() : path_(make_temporary_directory()) {}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Finished run_piped(const std::vector<std::string>& argv, const std::string& input, Output output)
{
    // A program may end before it has read all its input: writing the rest
    // then fails with EPIPE instead of ending the suite. What the suite starts
    // gets SIGPIPE back at its default (spawn).
    static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    Pipe in;
    Pipe out;
    Pipe err;
    FileActions files;
    files.dup(in.read_end, STDIN_FILENO);
    switch (output) {
    case Output::pipe:
        files.dup(out.write_end, STDOUT_FILENO);
        break;
    case Output::full_device: // every write fails with ENOSPC
        files.open(STDOUT_FILENO, "/dev/full", O_WRONLY);
        break;
    case Output::closed:
        files.close(STDOUT_FILENO);
        break;
    case Output::no_reader: // as `| true`: a pipe whose reader has gone
        out.close_read_end();
        files.dup(out.write_end, STDOUT_FILENO);
        break;
    }
    files.dup(err.write_end, STDERR_FILENO);

    const pid_t pid = spawn(argv, files);
    in.close_read_end();
    out.close_write_end();
    err.close_write_end();

    // Feed the input and drain both outputs together, so that neither side
    // can block the other on a full pipe. Nothing here blocks, and the limits
    // are checked on every turn, so they hold whatever the program does: one
    // that floods its output is ended at the bound, one that hangs at the
    // deadline, one that leaves something holding its output when it ends.
    Finished finished;
    std::size_t written = 0;
    if (input.empty())
        in.close_write_end();
    else if (fcntl(in.write_end, F_SETFL, O_NONBLOCK) != 0)
        throw os_error("fcntl");
    struct Stream {
        int& fd;
        std::string& text;
        const char* name;
    };
    Stream streams[] = {{out.read_end, finished.out, "standard output"},
                        {err.read_end, finished.err, "standard error"}};
    const auto deadline = Clock::now() + kRunLimit;
    std::string fault; // why the run failed, if it did
    const std::string too_slow =
        "it did not end within " + std::to_string(kRunLimit.count() / 1000) + " s; it was killed";

    for (bool ended = false;;) {
        // Once the program has ended, its input has nobody to take it, and
        // its own ends of the outputs are closed: what they still hold is
        // there to be read at once.
        ended = ended || has_ended(pid);
        if (ended)
            in.close_write_end();
        const bool outputs_open = streams[0].fd >= 0 || streams[1].fd >= 0;
        if (ended && !outputs_open)
            break;
        if (Clock::now() >= deadline) {
            fault = too_slow;
            break;
        }
        // A short wait where there is nothing to watch but the program's end.
        int timeout_ms = 0;
        if (!ended)
            timeout_ms = std::min(remaining_ms(deadline),
                                  outputs_open || in.write_end >= 0 ? int{kPollInterval.count()} : 1);
        // poll passes over the entries whose descriptor is already closed (-1).
        pollfd fds[] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}, {in.write_end, POLLOUT, 0}};
        const int ready = poll(fds, 3, timeout_ms);
        if (ready < 0 && errno != EINTR)
            throw os_error("poll");
        if (ended && ready == 0) {
            std::string held;
            for (const Stream& stream : streams)
                if (stream.fd >= 0)
                    held += std::string(held.empty() ? "" : " and ") + stream.name;
            fault = "it ended, but something it started kept its " + held + " open; that was killed";
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0)
                streams[i].text.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                Pipe::close_fd(streams[i].fd);
            if (streams[i].text.size() > kOutputLimit)
                fault = "it wrote more than " + std::to_string(kOutputLimit >> 20U) + " MiB on " +
                        streams[i].name + "; it was killed";
        }
        if (!fault.empty())
            break;
        if (ready > 0 && fds[2].revents != 0) {
            const ssize_t n = write(in.write_end, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                in.close_write_end();
        }
    }
    in.close_write_end();

    // Whatever the program started goes with it: its process group is ended
    // before it is reaped, also when it ended by itself.
    int status = 0;
    end_group(pid, status);
    // What such a program wrote is no dialogue, and comparing it would only
    // bury the reason.
    if (!fault.empty()) {
        std::string command;
        for (const std::string& word : argv)
            command += (command.empty() ? "" : " ") + word;
        throw std::runtime_error(command + ": " + fault);
    }
    if (WIFEXITED(status))
        finished.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        finished.signal = WTERMSIG(status);
    return finished;
}

Console::Console(const std::vector<std::string>& argv) : server_(live_server)
{
    static const bool handlers_installed = (end_server_when_stopped(), true);
    (void)handlers_installed;
    try {
        start(argv);
    } catch (...) { // the destructor does not run for a console that did not start
        end_server(server_);
        throw;
    }
}

void Console::start(const std::vector<std::string>& argv)
{
    // A directory of its own for the server's socket and log: nothing of
    // another server's, or of a user's, is touched.
    const std::string directory = make_temporary_directory();
    const std::string log = directory + "/server.log";
    copy_path(server_.directory, directory);
    copy_path(server_.socket, directory + "/tmux");
    copy_path(server_.log, log);

    // The server runs in the foreground (-D) as this process's child, so that
    // whatever ends the test (even CTest's time-out, which ends a test's whole
    // tree of processes) ends the server too.
    FileActions files;
    files.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    files.open(STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    files.dup(STDOUT_FILENO, STDERR_FILENO);
    try {
        server_.pid = spawn(tmux_words({"-D"}), files);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory)
            throw std::runtime_error("the console tests need tmux, which is not installed (Debian: tmux)");
        throw;
    }

    // A dead pane stays, so that its exit status can be read, and draws no
    // message of its own over the screen. The new session prints its pane's
    // pid: the program's process group.
    const std::vector<std::string> session_options = {"set-option",
                                                      "-g",
                                                      "remain-on-exit",
                                                      "on",
                                                      ";",
                                                      "set-option",
                                                      "-g",
                                                      "remain-on-exit-format",
                                                      "",
                                                      ";",
                                                      "new-session",
                                                      "-d",
                                                      "-x",
                                                      std::to_string(kColumns),
                                                      "-y",
                                                      std::to_string(kRows),
                                                      "-P",
                                                      "-F",
                                                      "#{pane_pid}",
                                                      "--"};
    const std::vector<std::string> session = concatenated(session_options, argv);
    // The server takes a moment to listen on its socket; until then a client
    // cannot connect, and says so.
    const auto deadline = Clock::now() + kConsoleLimit;
    for (;;) {
        const Finished run = run_piped(client_command(session), "");
        if (run.exit_status == 0) {
            server_.pane_group = std::stoi(run.out);
            break;
        }
        int status = 0;
        if (waitpid(server_.pid, &status, WNOHANG) == server_.pid) {
            server_.pid = 0;
            throw std::runtime_error("the tmux server ended at its start: " + contents_of(log));
        }
        if (run.err.rfind("error connecting to", 0) != 0 || Clock::now() >= deadline)
            throw std::runtime_error("tmux new-session failed: " + run.err);
        std::this_thread::sleep_for(kPollInterval);
    }
}

Console::~Console()
{
    end_server(server_);
}

std::vector<std::string> Console::tmux_words(const std::vector<std::string>& words) const
{
    // -f /dev/null: no user's configuration changes the terminal under test.
    return concatenated({"tmux", "-S", server_.socket, "-f", "/dev/null"}, words);
}

std::vector<std::string> Console::client_command(const std::vector<std::string>& command) const
{
    // -N: a client never starts a server of its own.
    return tmux_words(concatenated({"-N"}, command));
}

std::string Console::tmux(const std::vector<std::string>& command)
{
    const Finished run = run_piped(client_command(command), "");
    if (run.exit_status != 0)
        throw std::runtime_error("tmux " + command.front() + " failed: " + run.err);
    return run.out;
}

std::string Console::query(const std::string& format)
{
    std::string value = tmux({"display-message", "-p", format});
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

void Console::type(const std::string& text)
{
    tmux({"send-keys", "-l", text});
}

void Console::press(const std::string& key)
{
    send_at_once({key});
}

void Console::send_at_once(const std::vector<std::string>& keys)
{
    tmux(concatenated({"send-keys"}, keys));
}

std::string Console::screen()
{
    std::istringstream captured(tmux({"capture-pane", "-p"}));
    std::vector<std::string> rows;
    for (std::string row; std::getline(captured, row);)
        rows.push_back(row.erase(row.find_last_not_of(' ') + 1));
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();

    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i)
        text += (i == 0 ? "" : "\n") + rows[i];
    return text;
}

Console::Cursor Console::cursor()
{
    Cursor where;
    std::istringstream(query("#{cursor_x} #{cursor_y}")) >> where.column >> where.row;
    return where;
}

std::ostream& operator<<(std::ostream& os, const Console::Cursor& cursor)
{
    return os << "column " << cursor.column << ", row " << cursor.row;
}

template <typename Done> bool Console::wait_until(Done done)
{
    const auto deadline = Clock::now() + kConsoleLimit;
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

template <typename Shown> bool Console::wait_until_shown(Shown shown)
{
    // Once the program has ended, nothing on the screen changes any more.
    bool shown_now = false;
    wait_until([&] {
        shown_now = shown();
        return shown_now || has_exited();
    });
    return shown_now || shown();
}

bool Console::wait_until_screen_ends_with(const std::string& text)
{
    return wait_until_shown([&] {
        const std::string now = screen();
        return now.size() >= text.size() && now.compare(now.size() - text.size(), text.size(), text) == 0;
    });
}

bool Console::wait_until_screen_contains(const std::string& text)
{
    return wait_until_shown([&] { return screen().find(text) != std::string::npos; });
}

bool Console::wait_until_cursor_at(const Cursor& where)
{
    return wait_until_shown([&] { return cursor() == where; });
}

bool Console::stays_quiet()
{
    const std::string before = screen();
    const auto deadline = Clock::now() + kQuietPeriod;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
        if (screen() != before)
            return false;
    }
    return true;
}

// tmux marks the pane dead when the program's side of the terminal has
// closed: the program has ended, and its screen is final. Its exit status
// comes later, when tmux reaps it.
bool Console::has_exited()
{
    return query("#{pane_dead}") == "1";
}

int Console::wait_for_exit()
{
    std::string status;
    std::string signal;
    const bool reaped = wait_until([&] {
        std::istringstream fields(query("#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}"));
        std::string dead;
        std::getline(fields, dead, ':');
        std::getline(fields, status, ':');
        std::getline(fields, signal);
        if (dead != "1" || !status.empty() || !signal.empty())
            return dead == "1";
        // Debian's tmux 3.3a runs utempter and waits for it as a pane closes,
        // and now and then misses the SIGCHLD of the pane's own process, which
        // then stays unreaped with no status. One more SIGCHLD makes the
        // server reap it.
        kill(server_.pid, SIGCHLD);
        return false;
    });
    return reaped && !status.empty() ? std::stoi(status) : -1;
}

} // namespace kvadrat_test
