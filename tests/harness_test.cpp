// The harness itself, against programs that misbehave as a faulty build
// could: a suite that such a program can hang, flood or outlive, or that
// blames it for the wrong thing, says nothing true of the program under test.

#include "console.hpp"
#include "process.hpp"
#include "spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace kvadrat_test;

// The processes that carry `mark` in their environment, as /proc lists them;
// a zombie has no environment there, and does not count.
std::vector<pid_t> marked_processes(const std::string& mark)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "environ");
        const std::string environment{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (('\0' + environment).find('\0' + mark + '\0') != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    return found;
}

// A case whose programs are shell scripts, with a file of the case's own as
// their $1. Each process that the case starts, and each that those start,
// carries a mark of the case's in its environment, which tells whether any
// of them still runs, whatever its parent or group, with no list of pids
// that may by then be another's. What a faulty harness leaves of them is
// killed after a case that failed. That takes a host that keeps every
// descendant within the test process's reach, and lists it in a /proc of
// its own (spawn.hpp): elsewhere the cases skip.
class Harness : public testing::Test {
protected:
    void SetUp() override
    {
        if (!keep_descendants())
            GTEST_SKIP() << "this host does not keep a test's descendants within its reach (spawn.hpp)";
    }

    Harness()
    {
        static int cases = 0;
        const std::string value = std::to_string(getpid()) + "." + std::to_string(++cases);
        mark = "KVADRAT_HARNESS_CASE=" + value;
        setenv("KVADRAT_HARNESS_CASE", value.c_str(), 1); // NOLINT(concurrency-mt-unsafe): one thread
    }

    ~Harness() override
    {
        unsetenv("KVADRAT_HARNESS_CASE"); // NOLINT(concurrency-mt-unsafe): one thread
        if (HasFailure())
            for (const pid_t pid : marked_processes(mark))
                kill(pid, SIGKILL);
    }

    // Nothing that the case started, or that one of those started, runs.
    void expect_nothing_left_running(const std::string& when) const
    {
        std::string left;
        for (const pid_t pid : marked_processes(mark))
            left += "\n  " + process_named(pid);
        EXPECT_TRUE(left.empty()) << "left running " << when << ":" << left;
    }

    [[nodiscard]] std::vector<std::string> script(const std::string& text) const
    {
        return in_shell(text, {file});
    }

    TemporaryDirectory directory;
    std::string file = directory.path() + "/file";
    std::string mark;
};

struct FailingCase {
    const char* name;
    std::string script;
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
    expect_nothing_left_running("after the run");
}

const std::string kFlood = "it wrote more than " + std::to_string(kOutputLimit >> 20U) + " MiB on ";

// A child that leaves the program's group, once it has: the program waits
// until the child has said so in $1.left.
const std::string kLeaveTheGroup =
    R"(setsid sh -c 'echo left > "$1.left"; exec sleep 302' sh "$1" > /dev/null 2>&1 &
while [ ! -s "$1.left" ]; do sleep 0.01; done; )";

INSTANTIATE_TEST_SUITE_P(
    Misbehaving,
    HarnessPipedRun,
    testing::Values(
        FailingCase{
            "AProgramWhoseChildKeepsItsOutputs",
            "sleep 300 & echo dialogue",
            "it ended, but something it started kept its standard output and standard error open for "},
        FailingCase{"AFloodOnStandardOutput", "exec yes", kFlood + "standard output"},
        FailingCase{"AFloodOnStandardError", "exec yes >&2", kFlood + "standard error"},
        FailingCase{"AProgramWhoseChildLeftItsGroup",
                    kLeaveTheGroup + "echo dialogue",
                    "left running outside its process group: sleep 302 (pid "}),
    testing::PrintToStringParamName());

// What stays in the program's group is ended with it, and is no fault: a
// child that let go of the outputs, also one whose parent ended before it.
TEST_F(Harness, EndsWhatAProgramStartedAlsoWhenItsOutputsWentElsewhere)
{
    const Finished run = run_piped(script("sleep 300 > /dev/null 2>&1 & (sleep 301 > /dev/null 2>&1 &)"), "");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    expect_nothing_left_running("after the run");
}

TEST_F(Harness, TakesExactlyTheBoundOfOutputAsNoFlood)
{
    const Finished run = run_piped(script("head -c " + std::to_string(kOutputLimit) + " /dev/zero"), "");
    EXPECT_EQ(run.out.size(), kOutputLimit);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    expect_nothing_left_running("after the run");
}

TEST_F(Harness, FeedsAllTheInputToAProgramThatClosedItsOutputs)
{
    // NOLINTNEXTLINE(bugprone-string-constructor): ten million bytes are the point
    const std::string input(10'000'000, '4');
    const Finished run = run_piped(script(R"(exec > "$1" 2>&-; wc -c)"), input);
    EXPECT_EQ(run.exit_status, 0);
    std::ifstream counted(file);
    std::string count;
    counted >> count;
    EXPECT_EQ(count, "10000000");
    expect_nothing_left_running("after the run");
}

// A process that has left the program's group and ends by itself a moment
// after the program, within the let-go, is no leftover: the program ends
// once its child has left the group, and the child 50 ms later.
TEST_F(Harness, LetsAProcessOutsideTheGroupEndByItselfAfterTheProgram)
{
    const Finished run =
        run_piped(script(R"(setsid sh -c 'echo left > "$1.left"; sleep 0.05' sh "$1" > /dev/null 2>&1 &
while [ ! -s "$1.left" ]; do sleep 0.01; done; echo dialogue)"),
                  "");
    EXPECT_EQ(run.out, "dialogue\n");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    expect_nothing_left_running("after the run");
}

// The status that a test reads is the program's own, also in a test process
// started with SIGCHLD ignored, where the kernel would reap each child
// unread: the driver runs `exit 3` piped and at a console so started.
class HarnessWithSigchldIgnored : public Harness, public testing::WithParamInterface<const char*> {};

TEST_P(HarnessWithSigchldIgnored, ReportsTheProgramsOwnStatus)
{
    ASSERT_FALSE(target().harness_driver.empty()) << "no --harness-driver";
    const Finished driver = run_piped({"perl",
                                       "-e",
                                       R"($SIG{CHLD} = "IGNORE"; exec @ARGV)",
                                       target().harness_driver,
                                       "500",
                                       GetParam(),
                                       "sh",
                                       "-c",
                                       "exit 3"},
                                      "");
    EXPECT_NE(driver.out.find("it ended with exit status 3"), std::string::npos)
        << "the driver says: " << driver.out << driver.err;
    EXPECT_EQ(driver.exit_status, 0) << driver.err;
    expect_nothing_left_running("after the run");
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         HarnessWithSigchldIgnored,
                         testing::Values("piped", "console"),
                         [](const testing::TestParamInfo<const char*>& mode) {
                             return std::string(mode.param) == "piped" ? "Piped" : "AtTheConsole";
                         });

// A program at the console that ignores the hang-up of its terminal, as the
// terminal's closing sends it, must still not outlive the test.
TEST_F(Harness, EndsAConsoleProgramThatIgnoresTheHangUp)
{
    {
        Console console(script("trap '' HUP TERM; sleep 300 & echo started; wait"));
        ASSERT_TRUE(console.wait_until_screen_contains("started")) << console.screen();
    }
    expect_nothing_left_running("after the console");
}

// While it lives, what a console that goes reports of what its program left
// running is kept here, for the case to read, instead of failing the case.
class ReportKept {
public:
    ReportKept()
    {
        report.clear();
        report_left_running = [](const std::string& what) { report = what; };
    }
    ~ReportKept()
    {
        report_left_running = suite_report_;
    }
    ReportKept(const ReportKept&) = delete;
    ReportKept& operator=(const ReportKept&) = delete;

    static inline std::string report;

private:
    void (*suite_report_)(const std::string&) = report_left_running;
};

// What a program at the console left running outside its group fails the
// case, named, and is ended with the console.
TEST_F(Harness, EndsAndNamesWhatAConsoleProgramLeftOutsideItsGroup)
{
    const ReportKept kept;
    {
        Console console(script(kLeaveTheGroup + "echo started; wait"));
        EXPECT_TRUE(console.wait_until_screen_contains("started")) << console.screen();
    }
    const std::string& reported = ReportKept::report;
    EXPECT_NE(reported.find("left running outside its process group: sleep 302 (pid "), std::string::npos)
        << "it reported: " << reported;
    expect_nothing_left_running("after the console");
}

// Where /proc cannot be read when the run ends (the test process has used
// up its descriptors), what left the group cannot be found, and the report
// says so, rather than that it could not be ended in time.
TEST_F(Harness, SaysSoWhenWhatLeftTheGroupCannotBeFound)
{
    const ReportKept kept;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<int> held;
    {
        Console console(script(kLeaveTheGroup + "echo started; wait"));
        EXPECT_TRUE(console.wait_until_screen_contains("started")) << console.screen();
        rlimit fewer = before;
        fewer.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fewer), 0);
        for (int fd = dup(STDIN_FILENO); fd >= 0; fd = dup(STDIN_FILENO))
            held.push_back(fd);
    }
    for (const int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &before);
    const std::string& reported = ReportKept::report;
    EXPECT_NE(reported.find("could not be found to be ended, for /proc could not be read"), std::string::npos)
        << "it reported: " << reported;
    // What could not be found is ended here, so that no later case meets it.
    for (const pid_t pid : marked_processes(mark))
        kill(pid, SIGKILL);
    (void)let_children_end(kLetGoLimit);
    expect_nothing_left_running("after the console");
}

// A program that floods its console is killed, and its case fails, saying
// so, within the console's limits: drawing all it writes would take longer
// than any of them.
TEST_F(Harness, FailsAConsoleProgramThatFloodsItsConsole)
{
    std::string failure = "(none)";
    try {
        Console console(script("exec yes"));
        (void)console.wait_until_screen_contains("never shown");
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    EXPECT_NE(failure.find("the program flooded its console"), std::string::npos) << "it says: " << failure;
    expect_nothing_left_running("after the console");
}

// A program that has shown its dialogue so far and then waits for a key that
// the case will not type: the wait gives up once the screen has stayed still
// for the still limit, before the console's limit.
TEST_F(Harness, GivesUpOnAStillScreenThatIsNotTheOneAwaited)
{
    Console console(script("echo another text; exec sleep 300"));
    ASSERT_TRUE(console.wait_until_screen_contains("another text")) << console.screen();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(console.wait_until_screen_contains("the awaited text")) << console.screen();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(waited, kConsoleLimit) << "it waited " << waited.count()
                                     << " ms for a screen that stayed still";
}

// A test process told to stop while its program runs (a CI runner's
// SIGTERM, Ctrl-C at a terminal, a closed terminal) must end that program,
// and all that it started, before it goes (spawn.hpp). The driver runs the
// program as a test does; once the program has said that it is ready, a
// watcher beside the driver stops it.
class HarnessStopped : public Harness {
protected:
    // The driver in `mode` (piped, console) on `program`, stopped with
    // `signal_name` once the program has written to the case's file.
    Finished
    stop_once_ready(const std::string& mode, const char* signal_name, const std::vector<std::string>& program)
    {
        // The driver runs in the foreground of the script, with every signal
        // at its default; the watcher, in the background, stops it. Only the
        // driver holds the run's outputs: the watcher may end a moment after
        // the driver, which would count as something left holding them.
        const std::string stop_when_ready = R"(ready=$1 stop=$2; shift 2
(while [ ! -s "$ready" ]; do sleep 0.01; done; kill -s "$stop" $$) >/dev/null 2>&1 &
exec "$@")";
        try {
            return run_piped(in_shell(stop_when_ready,
                                      concatenated({file,
                                                    signal_name,
                                                    target().harness_driver,
                                                    milliseconds_argument(kStopGrace / 2),
                                                    mode},
                                                   program)),
                             "");
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string("the driver did not end after the stop: ") + error.what());
        }
    }

    // A driver's grace, less at each step down (spawn.hpp): half of
    // kStopGrace for one that the test process runs, a quarter for one that
    // such a driver runs.
    static std::string milliseconds_argument(std::chrono::milliseconds grace)
    {
        return std::to_string(grace.count());
    }

    // A shell that does `first`, then starts a child and says it is ready.
    [[nodiscard]] std::vector<std::string> shell_and_child(const std::string& first) const
    {
        return in_shell(first + R"(sleep 300 & echo ready > "$1"; wait)", {file});
    }
};

// The init of a pid namespace gets no signal that it leaves at its default:
// a stopped driver that is one must still end as stopped, and not go on to
// report its program's end. The watcher stops the driver, unshare's child.
TEST_F(HarnessStopped, EndsAsStoppedAlsoAsTheInitOfAPidNamespace)
{
    ASSERT_FALSE(target().harness_driver.empty()) << "no --harness-driver";
    const Finished probe = run_piped({"unshare", "--user", "--map-root-user", "--pid", "--fork", "true"}, "");
    if (probe.exit_status != 0)
        GTEST_SKIP() << "unshare cannot make a pid namespace here: " << probe.err;
    const std::string stop_the_driver = R"(ready=$1; shift
(while [ ! -s "$ready" ]; do sleep 0.01; done; pkill -TERM -P $$) >/dev/null 2>&1 &
exec unshare --user --map-root-user --pid --fork "$@")";
    const Finished driver = run_piped(
        in_shell(stop_the_driver,
                 concatenated({file, target().harness_driver, milliseconds_argument(kStopGrace / 2), "piped"},
                              shell_and_child(""))),
        "");
    EXPECT_TRUE(driver.exit_status != 0 && driver.out.find("it ended with") == std::string::npos)
        << "the stopped driver ended with status " << driver.exit_status << ", saying:\n"
        << driver.out << driver.err;
    expect_nothing_left_running("after the stop");
}

struct StopCase {
    const char* name;
    const char* mode; // the driver's: piped, console
    int signal_number;
    const char* kill_name;
    std::string program_first; // what the program's shell does first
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
        program = concatenated(
            {target().harness_driver, milliseconds_argument(kStopGrace / 4), stop.inner_mode}, program);
    const Finished driver = stop_once_ready(stop.mode, stop.kill_name, program);
    EXPECT_EQ(driver.signal, stop.signal_number)
        << "the driver was not stopped by the signal: exit status " << driver.exit_status << "\n"
        << driver.out << driver.err;
    expect_nothing_left_running("after the stop");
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
        // What the program lost, and what left its group, ignoring every stop
        // as well: an orphan and a child in a session of its own.
        StopCase{"PipedProgramWithAnOrphanAndAChildOutsideItsGroup",
                 "piped",
                 SIGTERM,
                 "TERM",
                 "trap '' HUP INT TERM; (sleep 301 &); " + kLeaveTheGroup,
                 ""},
        StopCase{"ConsoleProgramWithAnOrphanAndAChildOutsideItsGroup",
                 "console",
                 SIGTERM,
                 "TERM",
                 "trap '' HUP INT TERM; (sleep 301 &); " + kLeaveTheGroup,
                 ""},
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
