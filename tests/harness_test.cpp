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

// A test process told to stop while its program runs (CTest's time-out, a
// CI runner's SIGTERM, Ctrl-C at a terminal, a closed terminal) ends that
// program first: it runs in a process group of its own, which the signal does
// not reach. The driver runs the program piped, as a test does; once the
// program has written its pids, a watcher beside the driver stops it.
struct StopCase {
    const char* name;
    int signal_number;
    const char* kill_name;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class HarnessStoppedDuringAPipedRun : public Harness, public testing::WithParamInterface<StopCase> {};

TEST_P(HarnessStoppedDuringAPipedRun, EndsTheProgramFirst)
{
    ASSERT_FALSE(target().piped_run_driver.empty()) << "no --piped-run-driver";
    // The program: a shell and a child of its, both listed only once both run.
    const std::vector<std::string> program =
        in_shell(R"(sleep 300 & echo $$ $! > "$1.new" && mv "$1.new" "$1"; wait)", {pids});
    // The driver runs in the foreground of the script, with every signal at
    // its default; the watcher, in the background, stops it.
    const std::string stop_when_listed = R"(pids=$1 stop=$2; shift 2
(while [ ! -s "$pids" ]; do sleep 0.01; done; kill -s "$stop" $$) &
exec "$@")";
    const Finished run =
        run_piped(in_shell(stop_when_listed,
                           concatenated({pids, GetParam().kill_name, target().piped_run_driver}, program)),
                  "");
    EXPECT_EQ(run.signal, GetParam().signal_number)
        << "the driver was not stopped by the signal: exit status " << run.exit_status << "\n"
        << run.out << run.err;
    EXPECT_TRUE(all_ended(pids)) << "left running after the stop: " << std::ifstream(pids).rdbuf();
}

INSTANTIATE_TEST_SUITE_P(Signals,
                         HarnessStoppedDuringAPipedRun,
                         testing::Values(StopCase{"Sigterm", SIGTERM, "TERM"},
                                         StopCase{"Sigint", SIGINT, "INT"},
                                         StopCase{"Sighup", SIGHUP, "HUP"}),
                         testing::PrintToStringParamName());

} // namespace
