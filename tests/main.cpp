// The suite's entry: GoogleTest's flags, then where the program under test is.
//   --program=PATH     the executable to run (a .exe is taken for a Windows build)
//   --launcher=WORDS   a command put in front of it, such as wine
//   --objdump=PATH     the objdump that reads the executable's format
//   --self-contained   the executable must need no library beyond the system's

#include "process.hpp"

#include <gtest/gtest.h>

#include <cctype>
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

bool ends_with_exe(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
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
            take_value(arg, "--objdump", target.objdump))
            continue;
        if (arg == "--self-contained") {
            target.expect_self_contained = true;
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
    target.windows = ends_with_exe(program);

    return RUN_ALL_TESTS();
}
