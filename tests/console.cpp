#include "console.hpp"

#include "process.hpp"
#include "spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

namespace kvadrat_test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How much a program may write to its console: a few hundred bytes of
// dialogue, the echo of a paste of 4,000 and the drawing of Wine's console
// are far less. A program that writes more floods it, and drawing that
// would outrun every limit; it is killed, and its case fails, saying so.
constexpr std::size_t kConsoleOutputLimit = std::size_t{1} << 20U;
// How long the screen must stay unchanged to count as waiting for the user.
constexpr milliseconds kQuietPeriod{400};
// The console's size: wide enough for every line of the dialogue, and tall
// enough that nothing scrolls (the longest paste, of 4,000 bytes, fills 51
// rows).
constexpr int kColumns = 80;
constexpr int kRows = 60;
// The setting that tells the program what the terminal is: libvterm draws
// what an xterm draws.
const std::string kTerminalSetting = "TERM=xterm";

int poll_interval_ms()
{
    return static_cast<int>(kPollInterval.count());
}

// A new pseudo-terminal of the console's size: the side that the test holds,
// which no program that the test starts inherits, and the path of the
// program's side.
int open_terminal(std::string& program_side)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0)
        throw os_error("posix_openpt");
    char path[PATH_MAX] = {};
    winsize size{};
    size.ws_row = kRows;
    size.ws_col = kColumns;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0 ||
        ioctl(master, TIOCSWINSZ, &size) != 0) {
        const int error = errno;
        close(master);
        throw std::system_error(error, std::generic_category(), "cannot set up a pseudo-terminal");
    }
    program_side = path;
    return master;
}

// What the terminal answers the program (its place, its kind) goes back as
// if typed, once the terminal has room for it.
void keep_reply(const char* bytes, std::size_t length, void* replies)
{
    static_cast<std::string*>(replies)->append(bytes, length);
}

} // namespace

Console::Console(const std::vector<std::string>& argv) : terminal_(vterm_new(kRows, kColumns), vterm_free)
{
    vterm_set_utf8(terminal_.get(), 1);
    vterm_screen_reset(vterm_obtain_screen(terminal_.get()), 1);

    std::string program_side;
    master_ = open_terminal(program_side);
    vterm_output_set_callback(terminal_.get(), keep_reply, &replies_);
    // Opened by the new session's leader, the program's side becomes its
    // controlling terminal, and its standard streams.
    FileActions files;
    files.open(STDIN_FILENO, program_side.c_str(), O_RDWR);
    files.dup(STDIN_FILENO, STDOUT_FILENO);
    files.dup(STDIN_FILENO, STDERR_FILENO);
    try {
        pid_ = spawn(argv, files, Leader::session, {kTerminalSetting});
    } catch (...) { // the destructor does not run for a console that did not start
        close(master_);
        throw;
    }
}

void (*report_left_running)(const std::string& report) = [](const std::string& report) {
    std::cerr << "the program at the console " << report << '\n';
};

Console::~Console()
{
    int status = 0;
    const std::string leftovers = end_program(status);
    close(master_);
    if (!leftovers.empty())
        report_left_running(leftovers);
}

// A read comes first: it also takes what the terminal has yet to pass on to
// the test's side.
bool Console::take_output(int wait_ms)
{
    write_replies();
    if (closed_) {
        poll(nullptr, 0, wait_ms);
        return false;
    }
    bool taken = read_output();
    if (!taken && !closed_ && wait_ms > 0) {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) > 0)
            taken = read_output();
    }
    return taken;
}

void Console::write_replies()
{
    const ssize_t n = replies_.empty() ? 0 : write(master_, replies_.data(), replies_.size());
    if (n > 0)
        replies_.erase(0, static_cast<std::size_t>(n));
}

bool Console::read_output()
{
    bool taken = false;
    for (;;) {
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            if (written_ <= kConsoleOutputLimit &&
                written_ + static_cast<std::size_t>(n) > kConsoleOutputLimit) {
                written_ += static_cast<std::size_t>(n);
                kill(-pid_, SIGKILL);
                throw std::runtime_error("the program flooded its console: it wrote more than " +
                                         std::to_string(kConsoleOutputLimit >> 20U) +
                                         " MiB to it; its process group was killed");
            }
            written_ += static_cast<std::size_t>(n);
            vterm_input_write(terminal_.get(), buffer, static_cast<std::size_t>(n));
            taken = true;
            continue;
        }
        // EIO: everything is read, and no process holds the program's side.
        if (n < 0 && errno == EIO)
            closed_ = true;
        if (n < 0 && errno == EINTR)
            continue;
        return taken;
    }
}

// The program's echo and drawing are read all the while, so that a full
// terminal never holds the program up, nor the keys.
void Console::send(const std::string& keys)
{
    const auto deadline = Clock::now() + kConsoleLimit;
    for (std::size_t sent = 0; sent < keys.size();) {
        write_replies(); // the answers to what the program asked go first
        const ssize_t n = replies_.empty() ? write(master_, keys.data() + sent, keys.size() - sent) : 0;
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw os_error("cannot type at the console");
        else if (Clock::now() >= deadline)
            throw std::runtime_error("the console took no key for " +
                                     std::to_string(kConsoleLimit.count() / 1000) + " s");
        take_output(n > 0 ? 0 : 1);
    }
    last_key_ = Clock::now();
}

void Console::type(const std::string& text)
{
    for (const char key : text)
        send(std::string(1, key));
}

void Console::paste(const std::string& text)
{
    send(text);
}

std::string Console::as_shown(const std::string& text)
{
    // Spaces written at a row's end are blanks, as the screen's others.
    std::string shown;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line.erase(line.find_last_not_of(' ') + 1);
        shown += line + '\n';
    }
    shown.erase(shown.find_last_not_of('\n') + 1);
    return shown;
}

std::string Console::screen()
{
    take_output(0);
    VTermScreen* const drawn = vterm_obtain_screen(terminal_.get());
    const VTermRect whole{0, kRows, 0, kColumns};
    std::string rows(vterm_screen_get_text(drawn, nullptr, 0, whole), '\0');
    rows.resize(vterm_screen_get_text(drawn, rows.data(), rows.size(), whole));
    return as_shown(rows);
}

Console::Cursor Console::cursor()
{
    take_output(0);
    VTermPos where{};
    vterm_state_get_cursorpos(vterm_obtain_state(terminal_.get()), &where);
    return {where.col, where.row};
}

std::ostream& operator<<(std::ostream& os, const Console::Cursor& cursor)
{
    return os << "column " << cursor.column << ", row " << cursor.row;
}

// Gives up at kConsoleLimit, or once the screen, showing something, has
// stayed as it is for the still limit since it last changed or a key was
// typed, whichever came last.
template <typename Done> bool Console::wait_until(Done done)
{
    const auto deadline = Clock::now() + kConsoleLimit;
    const milliseconds still_limit = target().windows ? kStillLimitUnderWine : kStillLimit;
    std::string seen = screen();
    auto changed = std::max(Clock::now(), last_key_);
    for (;;) {
        if (done())
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        const std::string shown = screen();
        if (shown != seen) {
            seen = shown;
            changed = now;
        }
        if (!seen.empty() && now - std::max(changed, last_key_) >= still_limit)
            return false;
        take_output(poll_interval_ms());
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
    const std::string shown = as_shown(text);
    return wait_until_shown([&] {
        const std::string now = screen();
        return now.size() >= shown.size() && now.compare(now.size() - shown.size(), shown.size(), shown) == 0;
    });
}

bool Console::wait_until_screen_contains(const std::string& text)
{
    const std::string shown = as_shown(text);
    return wait_until_shown([&] { return screen().find(shown) != std::string::npos; });
}

bool Console::wait_until_cursor_at(const Cursor& where)
{
    return wait_until_shown([&] { return cursor() == where; });
}

bool Console::wait_until_out_of_line_mode()
{
    return wait_until_shown([&] {
        termios settings{};
        return tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
    });
}

bool Console::stays_quiet()
{
    const std::string before = screen();
    const auto deadline = Clock::now() + kQuietPeriod;
    while (Clock::now() < deadline) {
        take_output(poll_interval_ms());
        if (screen() != before)
            return false;
    }
    return true;
}

// What the program wrote before it ended is in the terminal, and the read
// after its end takes it all. What it started may go on writing: that is
// read until no process holds the program's side of the terminal, or until
// the terminal has held nothing more for kQuietPeriod.
bool Console::has_exited()
{
    take_output(0);
    if (!has_ended(pid_))
        return false;
    const auto quiet_ms = static_cast<int>(kQuietPeriod.count());
    const auto deadline = Clock::now() + kConsoleLimit;
    while (!closed_ && take_output(quiet_ms) && Clock::now() < deadline) {
    }
    return true;
}

// The program is left unreaped until the console goes, so that its pid, the
// id of its group, stays its own; its status is read where it lies.
int Console::wait_for_exit()
{
    if (!wait_until([&] { return has_exited(); }))
        return -1;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 || info.si_code != CLD_EXITED)
        return -1;
    return info.si_status;
}

} // namespace kvadrat_test
