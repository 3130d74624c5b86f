// Runs the program under test at a console, in a real terminal, the way a
// person at the keys meets it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

struct VTerm;

namespace kvadrat_test {

// Each wait of a console case, from the moment it begins, lasts at most
// this long for the screen to show what it expects: time for Wine to start
// on a busy machine. A program that is not there by then has gone wrong; a
// case of several waits may take a multiple of it, within CTest's TIMEOUT.
constexpr std::chrono::milliseconds kConsoleLimit{30000};
// Once the screen shows something, a wait gives up sooner: when the screen
// has stayed as it is, with no key typed, for this long. A program that has
// drawn its dialogue so far and stops short of what the case waits for is
// waiting for a key that the case will not type, and its case fails in
// seconds. The longest still screen seen in a passing wait: 6 ms in 1,040
// waits against the Linux build at -j15 beside 15 busy loops on 15 CPUs,
// and 10.3 s under Wine, in a run as CI makes it.
constexpr std::chrono::milliseconds kStillLimit{5000};
constexpr std::chrono::milliseconds kStillLimitUnderWine{20000};

// Keys as a terminal sends them.
inline const std::string kEnter = "\r";
inline const std::string kCtrlD = "\x04";

// A program at a console: it runs in a pseudo-terminal of the test's own, as
// the leader of a session of its own whose controlling terminal that is, and
// the test is the person at the keys who reads the screen as a terminal
// (libvterm) draws it. The program, with whatever stays in its process
// group, is killed when the console goes, and ended as spawn.hpp says when
// the test process is stopped. Nothing of it lies on disk. One program runs
// at a time (spawn.hpp): a console is refused while another program runs.
class Console {
public:
    explicit Console(const std::vector<std::string>& argv);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Text as typed, one key at a time.
    void type(const std::string& text);
    // Text all in one burst, as a paste sends it.
    void paste(const std::string& text);

    // The rows of the screen, trailing blanks trimmed and trailing empty rows
    // dropped, joined by LF.
    std::string screen();
    // `text` as the screen shows it, if it stood on rows of its own: trimmed
    // so, for a text that a case expects to compare with the screen.
    static std::string as_shown(const std::string& text);

    struct Cursor {
        int column = -1;
        int row = -1;
        bool operator==(const Cursor& other) const
        {
            return column == other.column && row == other.row;
        }
    };
    Cursor cursor();

    // Each waits until the screen is so; false if it is not in time, if the
    // program has ended without it, or if the screen stays still, short of
    // it, as a program does that waits for a key (the limits above).
    // The expected text is compared as shown (as_shown). A program that
    // floods its console is killed, and the wait throws
    // std::runtime_error, saying so.
    bool wait_until_screen_ends_with(const std::string& text);
    bool wait_until_screen_contains(const std::string& text);
    bool wait_until_cursor_at(const Cursor& where);
    // Waits until the program has taken the terminal out of line mode, to
    // read each key as it comes; false if it does not in time.
    bool wait_until_out_of_line_mode();

    // Watches for a while and tells whether the screen stayed as it was.
    bool stays_quiet();

    // Whether the program has ended; its screen is then final.
    bool has_exited();

    // Waits for the program to end; its exit status, or -1 (ended by a
    // signal, or not in time).
    int wait_for_exit();

private:
    // Draws what the program has written, waiting up to `wait_ms` for it;
    // whether there was any.
    bool take_output(int wait_ms);
    // Draws what the terminal holds now; whether it held anything.
    bool read_output();
    // Writes what the terminal has to answer the program, as far as it has
    // room.
    void write_replies();
    void send(const std::string& keys);
    template <typename Done> bool wait_until(Done done);
    template <typename Shown> bool wait_until_shown(Shown shown);

    std::unique_ptr<VTerm, void (*)(VTerm*)> terminal_;
    int master_ = -1;     // the terminal's side that the test holds
    std::string replies_; // the terminal's answers that the program has yet to get
    pid_t pid_ = -1;
    bool closed_ = false;     // no process holds the program's side any more
    std::size_t written_ = 0; // what the program has written to the console
    std::chrono::steady_clock::time_point last_key_{};
};

std::ostream& operator<<(std::ostream& os, const Console::Cursor& cursor);

// What a console that goes does with what its program left running outside
// its process group, which it has ended (spawn.hpp's end_program): the suite
// fails the case with it (tests/main.cpp); by default it is written on
// standard error.
extern void (*report_left_running)(const std::string& report);

} // namespace kvadrat_test
