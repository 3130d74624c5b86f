#include "console.hpp"

#include "process.hpp"
#include "spawn.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvadrat_test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A console test waits at most this long for the screen to show what it
// expects; a program that is not there by then has gone wrong.
constexpr milliseconds kConsoleLimit{30000};
// How long the screen must stay unchanged to count as waiting for the user.
constexpr milliseconds kQuietPeriod{400};
// The console's size: wide enough for every line, tall enough that nothing scrolls.
constexpr int kColumns = 80;
constexpr int kRows = 40;

void copy_path(char (&to)[PATH_MAX], const std::string& from)
{
    if (from.size() >= PATH_MAX)
        throw std::runtime_error("path too long: " + from);
    std::memcpy(to, from.c_str(), from.size() + 1);
}

std::string contents_of(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// tmux on the console's server, with `words` after it.
std::vector<std::string> tmux_words(const std::vector<std::string>& words)
{
    // -f /dev/null: no user's configuration changes the terminal under test.
    return concatenated({"tmux", "-S", running.console_socket, "-f", "/dev/null"}, words);
}

std::vector<std::string> client_command(const std::vector<std::string>& command)
{
    // -N: a client never starts a server of its own.
    return tmux_words(concatenated({"-N"}, command));
}

// Where the console's socket goes: a socket's path must be short, as the
// build tree's need not be.
std::string temporary_files_directory()
{
    const char* tmpdir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): one thread
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// Starts the server, and the program in its one pane, into `running`.
void start_console(const std::vector<std::string>& argv)
{
    // A directory of its own for the server's socket and log: nothing of
    // another server's, or of a user's, is touched. A stop between its making
    // and its record would leave it.
    std::string log;
    {
        const StopsHeldOff held;
        const std::string directory = make_directory_in(temporary_files_directory());
        copy_path(running.console_directory, directory);
        log = directory + "/server.log";
        copy_path(running.console_socket, directory + "/tmux");
        copy_path(running.console_log, log);
        copy_path(running.console_pane, directory + "/pane");
    }

    // The server runs in the foreground (-D) as this process's child, so that
    // whatever ends the test (even CTest's time-out, which ends a test's whole
    // tree of processes) ends the server too.
    FileActions files;
    files.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    files.open(STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    files.dup(STDOUT_FILENO, STDERR_FILENO);
    try {
        (void)spawn(tmux_words({"-D"}), files, running.console_server);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory)
            throw std::runtime_error("the console tests need tmux, which is not installed (Debian: tmux)");
        throw;
    }

    // A dead pane stays, so that its exit status can be read, and draws no
    // message of its own over the screen. The new session prints its pane's
    // pid: the program's process group. The pane writes it first itself, for
    // a stop that comes before tmux has told it, and then runs the program in
    // its place.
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
    const std::vector<std::string> pane =
        in_shell(R"(echo $$ > "$1" && shift && exec "$@")", concatenated({running.console_pane}, argv));
    const std::vector<std::string> session = concatenated(session_options, pane);
    // The server takes a moment to listen on its socket; until then a client
    // cannot connect, and says so.
    const auto deadline = Clock::now() + kConsoleLimit;
    for (;;) {
        const Finished run = run_piped(client_command(session), "");
        if (run.exit_status == 0) {
            running.console_group = std::stoi(run.out);
            break;
        }
        const pid_t server = running.console_server;
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) {
            running.console_server = 0;
            throw std::runtime_error("the tmux server ended at its start: " + contents_of(log));
        }
        if (run.err.rfind("error connecting to", 0) != 0 || Clock::now() >= deadline)
            throw std::runtime_error("tmux new-session failed: " + run.err);
        std::this_thread::sleep_for(kPollInterval);
    }
}

} // namespace

Console::Console(const std::vector<std::string>& argv)
{
    // Its server and its files are kept in the one record that a stop ends.
    if (running.console_directory[0] != '\0')
        throw std::logic_error("a console is open already: one at a time");
    try {
        start_console(argv);
    } catch (...) { // the destructor does not run for a console that did not start
        end_console();
        throw;
    }
}

Console::~Console()
{
    end_console();
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): it acts on the open console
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
        kill(running.console_server, SIGCHLD);
        return false;
    });
    return reaped && !status.empty() ? std::stoi(status) : -1;
}

} // namespace kvadrat_test
