// Runs the program under test at a console, in a real terminal, the way a
// person at the keys meets it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvadrat_test {

// A program at a console: it runs in a terminal of its own, drawn by tmux on
// a private server, and the test is the person at the keys who reads the
// screen as that terminal shows it. The server is this process's child, and
// is ended with it, also when the test process is stopped by a signal; the
// program in the pane, with whatever stays in its process group, goes first.
// One console at a time: a second, while one is open, is refused.
class Console {
public:
    explicit Console(const std::vector<std::string>& argv);
    ~Console(); // ends the server, and with it the program
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Text as typed, character by character.
    void type(const std::string& text);
    // A key by its tmux name: Enter (which sends "\r", as a terminal does), C-d.
    void press(const std::string& key);
    // Keys by their tmux names, or text, all in one burst, as a paste sends them.
    void send_at_once(const std::vector<std::string>& keys);

    // The rows of the screen, trailing blanks trimmed and trailing empty rows
    // dropped, joined by LF.
    std::string screen();

    struct Cursor {
        int column = -1;
        int row = -1;
        bool operator==(const Cursor& other) const
        {
            return column == other.column && row == other.row;
        }
    };
    Cursor cursor();

    // Each waits until the screen is so; false if it is not in time, or if
    // the program has ended without it.
    bool wait_until_screen_ends_with(const std::string& text);
    bool wait_until_screen_contains(const std::string& text);
    bool wait_until_cursor_at(const Cursor& where);

    // Watches for a while and tells whether the screen stayed as it was.
    bool stays_quiet();

    // Whether the program has ended: its side of the terminal is closed.
    bool has_exited();

    // Waits for the program to end; its exit status, or -1 (ended by a
    // signal, or not in time).
    int wait_for_exit();

private:
    // Runs one tmux command on this console's server and returns its output.
    std::string tmux(const std::vector<std::string>& command);
    std::string query(const std::string& format);
    template <typename Done> bool wait_until(Done done);
    template <typename Shown> bool wait_until_shown(Shown shown);
};

std::ostream& operator<<(std::ostream& os, const Console::Cursor& cursor);

} // namespace kvadrat_test
