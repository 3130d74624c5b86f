#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvadrat_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for Wine's start-up on a busy machine; a program that hangs is
// killed then, and the test fails.
constexpr milliseconds kRunLimit{60000};
// How long the screen must stay unchanged to count as waiting for the user.
constexpr milliseconds kQuietPeriod{400};

[[noreturn]] void exec_or_die(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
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

Finished
run_piped(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env)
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
        dup2(out[1], STDOUT_FILENO);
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
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid_ == 0)
        exec_or_die(argv);
}

Console::~Console()
{
    if (!has_exited()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
}

void Console::type(const std::string& keys)
{
    std::size_t written = 0;
    while (written < keys.size()) {
        const ssize_t n = write(master_, keys.data() + written, keys.size() - written);
        if (n <= 0)
            throw std::runtime_error("the console took no more keys");
        written += static_cast<std::size_t>(n);
    }
}

bool Console::read_some(milliseconds timeout)
{
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) // EIO once the program has closed the terminal
        return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool Console::wait_until_screen_ends_with(const std::string& text)
{
    const auto deadline = Clock::now() + kRunLimit;
    for (;;) {
        const std::string now = screen();
        if (now.size() >= text.size() && now.compare(now.size() - text.size(), text.size(), text) == 0)
            return true;
        if (remaining_ms(deadline) == 0)
            return false;
        if (!read_some(milliseconds(remaining_ms(deadline))) && has_exited())
            return false;
    }
}

bool Console::stays_quiet()
{
    const std::size_t before = output_.size();
    const auto deadline = Clock::now() + kQuietPeriod;
    while (remaining_ms(deadline) > 0)
        read_some(milliseconds(remaining_ms(deadline)));
    return output_.size() == before;
}

std::string Console::screen() const
{
    std::string text;
    text.reserve(output_.size());
    for (std::size_t i = 0; i < output_.size(); ++i)
        if (!(output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n'))
            text += output_[i];
    return text;
}

bool Console::has_exited()
{
    if (!exited_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exit_status_ = exit_status_of(status);
        }
    }
    return exited_;
}

int Console::wait_for_exit()
{
    const auto deadline = Clock::now() + kRunLimit;
    while (!has_exited() && remaining_ms(deadline) > 0)
        read_some(milliseconds(50)); // keep draining, so the program never blocks on output
    return exit_status_;
}

} // namespace kvadrat_test
