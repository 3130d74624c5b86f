// The harness itself, against programs that misbehave as a faulty build
// could: a suite that such a program can hang, flood or outlive, or that
// blames it for the wrong thing, says nothing true of the program under test.

#include "console.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvadrat_test;

// The pids that the file at `path` lists.
std::vector<pid_t> listed_pids(const std::string& path)
{
    std::ifstream listed(path);
    return {std::istream_iterator<pid_t>(listed), std::istream_iterator<pid_t>()};
}

// Whether the process `pid` is gone: the kernel knows no such process, or it
// is a zombie that nobody has reaped yet (which only /proc can tell, where
// there is one; without it, a zombie counts as running).
bool has_gone(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) == "Z";
}

// Whether every process whose pid `path` lists is gone, in time: a SIGKILL
// takes a moment, and where only the kernel can be asked, a killed orphan
// stays until init reaps it (every two seconds, seen in a container).
bool all_ended(const std::string& path)
{
    const std::vector<pid_t> pids = listed_pids(path);
    if (pids.empty())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    return std::all_of(pids.begin(), pids.end(), [&](pid_t pid) {
        while (!has_gone(pid)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    });
}

// A shell script as the program, with a file for the pids it lists as $1.
// What a faulty harness leaves of them running is killed after a failed
// test. After one that passed they have all ended, and their pids may
// already be another test's.
class Harness : public testing::Test {
protected:
    ~Harness() override
    {
        kill_if_failed(pids);
    }

    static void kill_if_failed(const std::string& pid_list)
    {
        if (HasFailure())
            for (const pid_t pid : listed_pids(pid_list))
                kill(pid, SIGKILL);
    }

    [[nodiscard]] std::vector<std::string> script(const std::string& text) const
    {
        return in_shell(text, {pids});
    }

    TemporaryDirectory directory;
    std::string pids = directory.path() + "/pids";
};

struct FailingCase {
    const char* name;
    const char* script;
    std::string says; // what the failure must say of it
};

void PrintTo(const FailingCase& c, std::ostream* os)
{
    *os << c.name;
}

class HarnessPipedRun : public Harness, public testing::WithParamInterface<FailingCase> {};

TEST_P(HarnessPipedRun, FailsSayingWhatHappenedAndLeavesNothingRunning)
{
    std::string failure = "(none)";
    try {
        (void)run_piped(script(GetParam().script), "4 4\n");
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    EXPECT_NE(failure.find(GetParam().says), std::string::npos)
        << "it must say: " << GetParam().says << "\nit says: " << failure;
    EXPECT_TRUE(all_ended(pids)) << "left running: " << std::ifstream(pids).rdbuf();
}

const std::string kFlood = "it wrote more than " + std::to_string(kOutputLimit >> 20U) + " MiB on ";

INSTANTIATE_TEST_SUITE_P(
    Misbehaving,
    HarnessPipedRun,
    testing::Values(
        FailingCase{"AProgramWhoseChildKeepsItsOutputs",
                    R"(sleep 300 & echo $! > "$1"; echo dialogue)",
                    "it ended, but something it started kept its standard output and standard error open"},
        FailingCase{"AFloodOnStandardOutput", R"(echo $$ > "$1"; exec yes)", kFlood + "standard output"},
        FailingCase{"AFloodOnStandardError", R"(echo $$ > "$1"; exec yes >&2)", kFlood + "standard error"}),
    testing::PrintToStringParamName());

TEST_F(Harness, EndsWhatAProgramStartedAlsoWhenItsOutputsWentElsewhere)
{
    const Finished run = run_piped(script(R"(sleep 300 > /dev/null 2>&1 & echo $! > "$1")"), "");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(all_ended(pids)) << "left running: " << std::ifstream(pids).rdbuf();
}

TEST_F(Harness, TakesExactlyTheBoundOfOutputAsNoFlood)
{
    const Finished run = run_piped(script("head -c " + std::to_string(kOutputLimit) + " /dev/zero"), "");
    EXPECT_EQ(run.out.size(), kOutputLimit);
    EXPECT_EQ(run.exit_status, 0) << run.err;
}

TEST_F(Harness, FeedsAllTheInputToAProgramThatClosedItsOutputs)
{
    // NOLINTNEXTLINE(bugprone-string-constructor): ten million bytes are the point
    const std::string input(10'000'000, '4');
    const Finished run = run_piped(script(R"(exec > "$1" 2>&-; wc -c)"), input);
    EXPECT_EQ(run.exit_status, 0);
    std::ifstream counted(pids);
    std::string count;
    counted >> count;
    EXPECT_EQ(count, "10000000");
}

// A program at the console that ignores the hang-up of its terminal, as
// tmux ends it, must still not outlive the test.
TEST_F(Harness, EndsAConsoleProgramThatIgnoresTheHangUp)
{
    {
        Console console(script(R"(trap '' HUP TERM; sleep 300 & echo $$ $! > "$1"; echo started; wait)"));
        ASSERT_TRUE(console.wait_until_screen_contains("started")) << console.screen();
    }
    EXPECT_TRUE(all_ended(pids)) << "left running: " << std::ifstream(pids).rdbuf();
}

// A test process told to stop while its program runs (a CI runner's
// SIGTERM, Ctrl-C at a terminal, a closed terminal) ends that program first:
// it runs in a process group of its own, which the signal does not reach.
// (CTest's own time-out needs no handler: it kills the test's whole tree of
// processes.) The driver runs the program as a test does; once the program
// has written its pids, a watcher beside the driver stops it, and notes when.
class HarnessStopped : public Harness {
protected:
    ~HarnessStopped() override
    {
        kill_if_failed(tmux_pids);
    }

    struct Stopped {
        Finished driver;
        // From the signal to the driver's end; none if it was not signalled.
        std::optional<std::chrono::milliseconds> took;
    };

    // The driver in `mode` (piped, console) on `program`, run by env with
    // `settings` (NAME=VALUE), and stopped with `signal_name` once `pids`
    // lists the program's.
    Stopped stop_once_listed(const std::vector<std::string>& settings,
                             const std::string& mode,
                             const char* signal_name,
                             const std::vector<std::string>& program)
    {
        // The driver runs in the foreground of the script, with every signal
        // at its default; the watcher, in the background, stops it. Only the
        // driver holds the run's outputs: the watcher may end a moment after
        // the driver, which would count as something left holding them.
        const std::string stop_when_listed = R"(pids=$1 stop=$2; shift 2
(while [ ! -s "$pids" ]; do sleep 0.01; done; date +%s%N > "$pids.stopped"; kill -s "$stop" $$) >/dev/null 2>&1 &
exec "$@")";
        const std::vector<std::string> driver =
            concatenated(concatenated({"env"}, settings), {target().harness_driver, mode});
        Stopped stopped;
        try {
            stopped.driver = run_piped(
                in_shell(stop_when_listed, concatenated(concatenated({pids, signal_name}, driver), program)),
                "");
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string("the driver did not end after the stop: ") + error.what());
        }
        const auto ended = std::chrono::system_clock::now();
        long long signalled_ns = 0;
        if (std::ifstream(pids + ".stopped") >> signalled_ns)
            stopped.took = std::chrono::duration_cast<std::chrono::milliseconds>(
                ended.time_since_epoch() - std::chrono::nanoseconds(signalled_ns));
        return stopped;
    }

    static void expect_ended_by(const Stopped& stopped, int signal_number)
    {
        EXPECT_EQ(stopped.driver.signal, signal_number)
            << "the driver was not stopped by the signal: exit status " << stopped.driver.exit_status << "\n"
            << stopped.driver.out << stopped.driver.err;
    }

    // A shell and a child of its, both listed only once both run.
    [[nodiscard]] std::vector<std::string> shell_and_child(const std::string& first) const
    {
        return in_shell(first + R"(sleep 300 & echo $$ $! > "$1.new" && mv "$1.new" "$1"; wait)", {pids});
    }

    // Where a tmux of the test's lists the pid of each of its runs.
    std::string tmux_pids = directory.path() + "/tmux-pids";
};

struct StopCase {
    const char* name;
    int signal_number;
    const char* kill_name;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class HarnessStoppedDuringAPipedRun : public HarnessStopped, public testing::WithParamInterface<StopCase> {};

TEST_P(HarnessStoppedDuringAPipedRun, EndsTheProgramFirst)
{
    ASSERT_FALSE(target().harness_driver.empty()) << "no --harness-driver";
    const Stopped stopped = stop_once_listed({}, "piped", GetParam().kill_name, shell_and_child(""));
    expect_ended_by(stopped, GetParam().signal_number);
    EXPECT_TRUE(all_ended(pids)) << "left running after the stop: " << std::ifstream(pids).rdbuf();
}

INSTANTIATE_TEST_SUITE_P(Signals,
                         HarnessStoppedDuringAPipedRun,
                         testing::Values(StopCase{"Sigterm", SIGTERM, "TERM"},
                                         StopCase{"Sigint", SIGINT, "INT"},
                                         StopCase{"Sighup", SIGHUP, "HUP"}),
                         testing::PrintToStringParamName());

// Stopped while the console starts, before tmux new-session has told the
// pane's pid (here a tmux whose new-session hangs once the pane runs), the
// driver still ends the program in the pane, which ignores the hang-up, with
// the server, and removes the console's folder from TMPDIR; and it does so
// at once, rather than hold the stop off until the hanging client is killed
// at kRunLimit.
TEST_F(HarnessStopped, WhileTheConsoleStartsEndsThePaneAtOnce)
{
    ASSERT_FALSE(target().harness_driver.empty()) << "no --harness-driver";
    const std::string bin = directory.path() + "/bin";
    std::filesystem::create_directories(bin);
    // First on the PATH, it lists its pid and the console's socket; the real
    // tmux is on the rest of the PATH.
    std::ofstream(bin + "/tmux") << R"(#!/bin/sh
echo $$ >> "$TMUX_PIDS"
echo "$2" > "$TMUX_PIDS.socket"
PATH=${PATH#*:}
case " $* " in *" new-session "*) tmux "$@" || exit; exec sleep 300 ;; esac
exec tmux "$@"
)";
    std::filesystem::permissions(bin + "/tmux", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): one thread
    const std::vector<std::string> settings = {"PATH=" + bin + ":" + (path != nullptr ? path : ""),
                                               "TMUX_PIDS=" + tmux_pids};

    const Stopped stopped =
        stop_once_listed(settings, "console", "TERM", shell_and_child("trap '' HUP TERM; "));
    expect_ended_by(stopped, SIGTERM);
    ASSERT_TRUE(stopped.took.has_value()) << "the driver ended before it was stopped";
    EXPECT_LT(stopped.took->count(), 2000) << "ms from the stop to the driver's end: it was held off";
    EXPECT_TRUE(all_ended(pids)) << "left running in the pane: " << std::ifstream(pids).rdbuf();
    EXPECT_TRUE(all_ended(tmux_pids)) << "left running of tmux: " << std::ifstream(tmux_pids).rdbuf();
    std::string socket;
    std::getline(std::ifstream(tmux_pids + ".socket"), socket);
    const std::filesystem::path console_folder = std::filesystem::path(socket).parent_path();
    EXPECT_FALSE(socket.empty() || std::filesystem::exists(console_folder))
        << "left in TMPDIR: " << console_folder;
}

} // namespace
