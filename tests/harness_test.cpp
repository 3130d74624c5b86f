// The harness itself, against programs that misbehave as a faulty build
// could: a suite that such a program can hang, flood or outlive, or that
// blames it for the wrong thing, says nothing true of the program under test.

#include "console.hpp"
#include "process.hpp"
#include "spawn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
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

// A program at the console that ignores the hang-up of its terminal, as the
// terminal's closing sends it, must still not outlive the test.
TEST_F(Harness, EndsAConsoleProgramThatIgnoresTheHangUp)
{
    {
        Console console(script(R"(trap '' HUP TERM; sleep 300 & echo $$ $! > "$1"; echo started; wait)"));
        ASSERT_TRUE(console.wait_until_screen_contains("started")) << console.screen();
    }
    EXPECT_TRUE(all_ended(pids)) << "left running: " << std::ifstream(pids).rdbuf();
}

// A test process told to stop while its program runs (a CI runner's
// SIGTERM, Ctrl-C at a terminal, a closed terminal) passes the stop on to
// that program, which runs in a process group of its own where the signal
// does not reach it, and kills the group if the program has not ended within
// its grace. The driver runs the program as a test does; once the program
// has written its pids, a watcher beside the driver stops it.
class HarnessStopped : public Harness {
protected:
    // The driver in `mode` (piped, console) on `program`, stopped with
    // `signal_name` once `pids` lists the program's.
    Finished stop_once_listed(const std::string& mode,
                              const char* signal_name,
                              const std::vector<std::string>& program)
    {
        // The driver runs in the foreground of the script, with every signal
        // at its default; the watcher, in the background, stops it. Only the
        // driver holds the run's outputs: the watcher may end a moment after
        // the driver, which would count as something left holding them.
        const std::string stop_when_listed = R"(pids=$1 stop=$2; shift 2
(while [ ! -s "$pids" ]; do sleep 0.01; done; kill -s "$stop" $$) >/dev/null 2>&1 &
exec "$@")";
        try {
            return run_piped(
                in_shell(
                    stop_when_listed,
                    concatenated({pids, signal_name, target().harness_driver, grace_ms(2), mode}, program)),
                "");
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string("the driver did not end after the stop: ") + error.what());
        }
    }

    // The grace of a driver that the test process runs (part 2 of
    // kStopGrace), and of one that such a driver runs (part 4): less at each
    // step down, so that each ends its program before its runner gives up.
    static std::string grace_ms(int part)
    {
        return std::to_string(kStopGrace.count() / part);
    }

    // A shell and a child of its, both listed only once both run.
    [[nodiscard]] std::vector<std::string> shell_and_child(const std::string& first) const
    {
        return in_shell(first + R"(sleep 300 & echo $$ $! > "$1.new" && mv "$1.new" "$1"; wait)", {pids});
    }
};

struct StopCase {
    const char* name;
    const char* mode; // the driver's: piped, console
    int signal_number;
    const char* kill_name;
    const char* program_first; // what the program's shell does first
    // The mode of a second driver that the first one runs, which runs the
    // program; none if empty.
    std::string inner_mode;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class HarnessStoppedDuringARun : public HarnessStopped, public testing::WithParamInterface<StopCase> {};

TEST_P(HarnessStoppedDuringARun, EndsTheProgramFirst)
{
    ASSERT_FALSE(target().harness_driver.empty()) << "no --harness-driver";
    const StopCase& stop = GetParam();
    std::vector<std::string> program = shell_and_child(stop.program_first);
    if (!stop.inner_mode.empty())
        program = concatenated({target().harness_driver, grace_ms(4), stop.inner_mode}, program);
    const Finished driver = stop_once_listed(stop.mode, stop.kill_name, program);
    EXPECT_EQ(driver.signal, stop.signal_number)
        << "the driver was not stopped by the signal: exit status " << driver.exit_status << "\n"
        << driver.out << driver.err;
    EXPECT_TRUE(all_ended(pids)) << "left running after the stop: " << std::ifstream(pids).rdbuf();
}

INSTANTIATE_TEST_SUITE_P(
    Signals,
    HarnessStoppedDuringARun,
    testing::Values(
        StopCase{"PipedSigterm", "piped", SIGTERM, "TERM", "", ""},
        StopCase{"PipedSigint", "piped", SIGINT, "INT", "", ""},
        StopCase{"PipedSighup", "piped", SIGHUP, "HUP", "", ""},
        StopCase{"ConsoleSigterm", "console", SIGTERM, "TERM", "", ""},
        StopCase{"ConsoleSigint", "console", SIGINT, "INT", "", ""},
        StopCase{"ConsoleSighup", "console", SIGHUP, "HUP", "", ""},
        // Killed once the grace is over.
        StopCase{"PipedProgramThatIgnoresTheStop", "piped", SIGTERM, "TERM", "trap '' HUP INT TERM; ", ""},
        StopCase{
            "ConsoleProgramThatIgnoresTheStop", "console", SIGTERM, "TERM", "trap '' HUP INT TERM; ", ""},
        // A stopped test process whose program is itself a test process:
        // the stop reaches the inner one, which ends its program before the
        // outer one gives up on it.
        StopCase{"DriverInADriver", "piped", SIGTERM, "TERM", "", "piped"},
        StopCase{"DriverInADriverAtTheConsoleWhoseProgramIgnoresTheHangUp",
                 "piped",
                 SIGTERM,
                 "TERM",
                 "trap '' HUP; ",
                 "console"},
        StopCase{"DriverInADriverWhoseProgramIgnoresTheStop",
                 "piped",
                 SIGTERM,
                 "TERM",
                 "trap '' HUP INT TERM; ",
                 "piped"}),
    testing::PrintToStringParamName());

} // namespace
