// The suite's entry: GoogleTest's flags, then where the program under test is.
//   --program=PATH     the executable to run
//   --launcher=WORDS   a command put in front of it, such as wine
//   --objdump=PATH     the objdump that reads the executable's format
//   --self-contained   the executable must need no library beyond the system's
//   --windows          it is a Windows build: CRLF line ends and the console's PAUSE
//   --version=X.Y.Z    the version it must carry

#include "process.hpp"

#include <gtest/gtest.h>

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
            take_value(arg, "--objdump", target.objdump) || take_value(arg, "--version", target.version))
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
    if (program.empty() && !GTEST_FLAG_GET(list_tests)) {
        std::cerr << "no --program: run the suite through ctest, or name the executable\n";
        return 2;
    }

    std::istringstream words(launcher);
    for (std::string word; words >> word;)
        target.command.push_back(word);
    target.command.push_back(program);

    return RUN_ALL_TESTS();
}
