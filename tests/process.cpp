#include "process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvadrat_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for Wine's start-up on a busy machine; a program that hangs is
// killed then, and the test fails.
constexpr milliseconds kRunLimit{60000};
// A console test waits at most this long for the screen to show what it
// expects; a program that is not there by then has gone wrong.
constexpr milliseconds kConsoleLimit{30000};
constexpr milliseconds kPollInterval{20};
// How long the screen must stay unchanged to count as waiting for the user.
constexpr milliseconds kQuietPeriod{400};
// The console's size: wide enough for every line, tall enough that nothing scrolls.
constexpr int kColumns = 80;
constexpr int kRows = 40;
// What exec_or_die exits with when there is no such program.
constexpr int kCommandNotFound = 127;

[[noreturn]] void exec_or_die(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(kCommandNotFound);
}

int exit_status_of(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
}

// Gives the child the standard output the test asked for.
void set_up_output(Output output, int pipe_end)
{
    switch (output) {
    case Output::pipe:
        dup2(pipe_end, STDOUT_FILENO);
        break;
    case Output::full_device: { // every write fails with ENOSPC
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        dup2(full, STDOUT_FILENO);
        break;
    }
    case Output::closed:
        close(STDOUT_FILENO);
        break;
    }
}

} // namespace

Target& target()
{
    static Target the_target;
    return the_target;
}

std::vector<std::string> Target::with_args(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Finished run_piped(const std::vector<std::string>& argv,
                   const std::string& input,
                   const std::vector<std::string>& env,
                   Output output)
{
    int in[2];
    int out[2];
    int err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        set_up_output(output, out[1]);
        dup2(err[1], STDERR_FILENO);
        // The child of fork has one thread, so changing its environment is safe.
        for (const std::string& entry : env)
            putenv(const_cast<char*>(entry.c_str())); // NOLINT(concurrency-mt-unsafe)
        exec_or_die(argv);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed the input and drain both outputs together, so that neither side
    // can block the other on a full pipe.
    Finished finished;
    std::size_t written = 0;
    int to_child = in[1];
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    struct Stream {
        int fd;
        std::string* text;
    };
    Stream streams[] = {{out[0], &finished.out}, {err[0], &finished.err}};
    const auto deadline = Clock::now() + kRunLimit;
    (void)std::signal(SIGPIPE, SIG_IGN); // the program may end before it reads all input

    bool timed_out = false;
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        // poll passes over the entries whose descriptor is already closed (-1).
        pollfd fds[] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (poll(fds, 3, remaining_ms(deadline)) <= 0) {
            timed_out = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                streams[i].text->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
            }
        }
        if (to_child >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(to_child, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n <= 0 || written == input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    for (const Stream& stream : streams)
        if (stream.fd >= 0)
            close(stream.fd);
    if (to_child >= 0)
        close(to_child);

    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    finished.exit_status = timed_out ? -1 : exit_status_of(status);
    return finished;
}

Console::Console(const std::vector<std::string>& argv)
{
    static int consoles_started = 0;
    server_ = "kvadrat-test-" + std::to_string(getpid()) + "-" + std::to_string(++consoles_started);

    // A dead pane stays, so that its exit status can be read, and draws no
    // message of its own over the screen.
    std::vector<std::string> command = {"start-server",
                                        ";",
                                        "set-option",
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
                                        "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    tmux(command);
    socket_ = query("#{socket_path}");
}

Console::~Console()
{
    try {
        (void)run_piped(server_command({"kill-server"}), "");
    } catch (const std::exception&) { // no more processes to be had: nothing left to do
    }
    // This tmux leaves the socket behind when its server is killed.
    if (!socket_.empty())
        unlink(socket_.c_str());
}

std::vector<std::string> Console::server_command(const std::vector<std::string>& command) const
{
    // -f /dev/null: no user's configuration changes the terminal under test.
    std::vector<std::string> argv = {"tmux", "-L", server_, "-f", "/dev/null"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string Console::tmux(const std::vector<std::string>& command)
{
    const Finished run = run_piped(server_command(command), "");
    if (run.exit_status == kCommandNotFound)
        throw std::runtime_error("the console tests need tmux, which is not installed (Debian: tmux)");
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
    tmux({"send-keys", key});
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
        if (has_exited()) // nothing will change any more
            return done();
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool Console::wait_until_screen_ends_with(const std::string& text)
{
    return wait_until([&] {
        const std::string now = screen();
        return now.size() >= text.size() && now.compare(now.size() - text.size(), text.size(), text) == 0;
    });
}

bool Console::wait_until_screen_contains(const std::string& text)
{
    return wait_until([&] { return screen().find(text) != std::string::npos; });
}

bool Console::wait_until_cursor_at(const Cursor& where)
{
    return wait_until([&] { return cursor() == where; });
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
// closed, and learns the exit status (or the signal) when it reaps the
// process: the program has ended, and its screen is final, once both are there.
bool Console::has_exited()
{
    std::istringstream fields(query("#{pane_dead}:#{pane_dead_status}#{pane_dead_signal}:#{pid}"));
    std::string dead;
    std::string status;
    std::string server;
    std::getline(fields, dead, ':');
    std::getline(fields, status, ':');
    std::getline(fields, server);
    if (dead != "1")
        return false;
    if (!status.empty())
        return true;
    // Debian's tmux 3.3a runs utempter and waits for it as a pane closes, and
    // now and then misses the SIGCHLD of the pane's own process, which then
    // stays unreaped with no status. One more SIGCHLD makes the server reap it.
    kill(static_cast<pid_t>(std::stol(server)), SIGCHLD);
    return false;
}

int Console::wait_for_exit()
{
    if (!wait_until([&] { return has_exited(); }))
        return -1;
    // Empty when a signal ended the program.
    const std::string status = query("#{pane_dead_status}");
    return status.empty() ? -1 : std::stoi(status);
}

} // namespace kvadrat_test
