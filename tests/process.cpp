#include "process.hpp"

#include "spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvadrat_test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// A directory of its own in `parent`, which is made if need be, for nobody's
// files but the test's.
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

TemporaryDirectory::TemporaryDirectory() : path_(make_directory_in(target().work_directory)) {}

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
    // The input's end is written only when the pipe has room.
    if (fcntl(in.write_end, F_SETFL, O_NONBLOCK) != 0)
        throw os_error("fcntl");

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
    struct Stream {
        int& fd;
        std::string& text;
        const char* name;
    };
    Stream streams[] = {{out.read_end, finished.out, "standard output"},
                        {err.read_end, finished.err, "standard error"}};
    auto deadline = Clock::now() + kRunLimit;
    std::string fault; // why the run failed, if it did
    const std::string too_slow =
        "it did not end within " + std::to_string(kRunLimit.count() / 1000) + " s; it was killed";
    const auto held_open = [&] {
        std::string held;
        for (const Stream& stream : streams)
            if (stream.fd >= 0)
                held += std::string(held.empty() ? "" : " and ") + stream.name;
        return "it ended, but something it started kept its " + held + " open for " +
               std::to_string(kLetGoLimit.count() / 1000) + " s after; its process group was killed";
    };

    for (bool ended = false;;) {
        // Once the program has ended, its input has nobody to take it, and
        // its own ends of the outputs are closed. What it started may hold
        // them a moment longer, as a child does between its start and its
        // own redirection: they have kLetGoLimit to close.
        if (!ended && has_ended(pid)) {
            ended = true;
            in.close_write_end();
            deadline = std::min(deadline, Clock::now() + kLetGoLimit);
        }
        const bool outputs_open = streams[0].fd >= 0 || streams[1].fd >= 0;
        if (ended && !outputs_open)
            break;
        if (Clock::now() >= deadline) {
            fault = ended ? held_open() : too_slow;
            break;
        }
        // A short wait where there is nothing to watch but the program's end.
        const int timeout_ms = std::min(remaining_ms(deadline),
                                        outputs_open || in.write_end >= 0 ? int{kPollInterval.count()} : 1);
        // poll passes over the entries whose descriptor is already closed (-1).
        pollfd fds[] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}, {in.write_end, POLLOUT, 0}};
        const int ready = poll(fds, 3, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            fault = "poll failed: " + std::generic_category().message(errno) + "; it was killed";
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

    // Whatever stays in the program's process group goes with it: the group
    // is ended before the program is reaped, also when it ended by itself.
    // What had left the group is ended after it, and is the program's fault.
    int status = 0;
    const std::string leftovers = end_program(status);
    if (!leftovers.empty())
        fault += (fault.empty() ? "" : "; ") + leftovers;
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
} // namespace kvadrat_test
