// The harness itself, against programs that misbehave as a faulty build
// could: a suite that such a program can hang, flood or outlive, or that
// blames it for the wrong thing, says nothing true of the program under test.

#include "process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvadrat_test;

// Whether every process whose pid `path` lists has ended (gone, or a zombie
// that nobody has reaped), within a few seconds: a SIGKILL takes a moment.
bool all_ended(const std::string& path)
{
    std::ifstream listed(path);
    std::vector<std::string> pids{std::istream_iterator<std::string>(listed),
                                  std::istream_iterator<std::string>()};
    if (pids.empty())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const std::string& pid : pids) {
        for (;;) {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string line;
            if (!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z")
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

// A shell script as the program, with a file for the pids it lists as $1.
class Harness : public testing::Test {
protected:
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
    const char* says; // what the failure must say of it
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

INSTANTIATE_TEST_SUITE_P(
    Misbehaving,
    HarnessPipedRun,
    testing::Values(
        FailingCase{"AProgramWhoseChildKeepsItsOutputs",
                    R"(sleep 300 & echo $! > "$1"; echo dialogue)",
                    "it ended, but something it started kept its standard output and standard error open"},
        FailingCase{"AFloodOnStandardOutput",
                    R"(echo $$ > "$1"; exec yes)",
                    "it wrote more than 4 MiB on standard output"},
        FailingCase{"AFloodOnStandardError",
                    R"(echo $$ > "$1"; exec yes >&2)",
                    "it wrote more than 4 MiB on standard error"}),
    testing::PrintToStringParamName());

TEST_F(Harness, EndsWhatAProgramStartedAlsoWhenItsOutputsWentElsewhere)
{
    const Finished run = run_piped(script(R"(sleep 300 > /dev/null 2>&1 & echo $! > "$1")"), "");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(all_ended(pids));
}

TEST_F(Harness, TakesExactlyTheBoundOfOutputAsNoFlood)
{
    const Finished run = run_piped(script("head -c 4194304 /dev/zero"), "");
    EXPECT_EQ(run.out.size(), 4194304U);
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

} // namespace
