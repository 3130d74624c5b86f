// The suite's entry: GoogleTest's flags, then where the program under test is.
//   --program=PATH     the executable to run
//   --launcher=WORDS   a command put in front of it, such as wine
//   --objdump=PATH     the objdump that reads the executable's format
//   --self-contained   the executable must need no library beyond the system's
//   --windows          it is a Windows build: CRLF line ends and the console's PAUSE
//   --version=X.Y.Z    the version it must carry
//   --author=NAME      the author it must name, and
//   --copyright=TEXT   the copyright line it must carry
//   --work-directory=PATH    where the suite keeps its files
//   --harness-driver=PATH    the harness's own test process, for its tests
//   --readme=PATH            the README, whose sample sessions it runs
//   --manual=PATH            the manual page, whose sample sessions it runs
//   --manual-reader=PATH     what reads the manual as man shows it (man/shown)

#include "console.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool take_value(const std::string& arg, const std::string& flag, std::string& value)
{
    if (arg.rfind(flag + "=", 0) != 0)
        return false;
    value = arg.substr(flag.size() + 1);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);

    kvadrat_test::Target& target = kvadrat_test::target();
    std::string program;
    std::string launcher;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (take_value(arg, "--program", program) || take_value(arg, "--launcher", launcher) ||
            take_value(arg, "--objdump", target.objdump) || take_value(arg, "--version", target.version) ||
            take_value(arg, "--work-directory", target.work_directory) ||
            take_value(arg, "--harness-driver", target.harness_driver) ||
            take_value(arg, "--readme", target.readme) || take_value(arg, "--manual", target.manual) ||
            take_value(arg, "--manual-reader", target.manual_reader) ||
            take_value(arg, "--author", target.author) || take_value(arg, "--copyright", target.copyright))
            continue;
        if (arg == "--self-contained") {
            target.expect_self_contained = true;
            continue;
        }
        if (arg == "--windows") {
            target.windows = true;
            continue;
        }
        std::cerr << "unknown argument: " << arg << '\n';
        return 2;
    }
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    if (program.empty() || target.work_directory.empty()) {
        std::cerr << "no --program or --work-directory: run the suite through ctest, or name them\n";
        return 2;
    }
    // The program under test is chosen at configure time. The same names in
    // the environment would read as if they chose it, and must not pass a
    // suite that has tested something else.
    for (const char* name : {"KVADRAT_TEST_PROGRAM", "KVADRAT_TEST_LAUNCHER"}) {
        if (std::getenv(name) != nullptr) { // NOLINT(concurrency-mt-unsafe): one thread
            std::cerr << name << " is set in the environment, where the suite does not read it,\n"
                      << "so no test has run. Configure with it instead: cmake -B build -D" << name
                      << "=...\n";
            return 2;
        }
    }
    kvadrat_test::report_left_running = [](const std::string& report) {
        ADD_FAILURE() << "the program at the console " << report;
    };
    std::istringstream words(launcher);
    for (std::string word; words >> word;)
        target.command.push_back(word);
    target.command.push_back(program);

    return RUN_ALL_TESTS();
}
