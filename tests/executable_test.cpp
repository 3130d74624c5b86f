// The built executable itself: one file that starts wherever it is copied.

#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

namespace {

using kvadrat_test::run_piped;
using kvadrat_test::target;

std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return text;
}

// The libraries the executable asks the loader for: a PE file's imported
// DLLs, an ELF file's NEEDED entries.
std::set<std::string> needed_libraries(const std::string& objdump_output)
{
    std::set<std::string> libraries;
    std::istringstream lines(objdump_output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        std::string second;
        std::string name;
        words >> first;
        if (first == "NEEDED" && words >> name)
            libraries.insert(name);
        else if (first == "DLL" && words >> second && second == "Name:" && words >> name)
            libraries.insert(lowercase(name));
    }
    return libraries;
}

TEST(Executable, NeedsNoLibraryBeyondTheSystems)
{
    if (!target().expect_self_contained)
        GTEST_SKIP() << "a dynamic build";
    ASSERT_FALSE(target().objdump.empty()) << "no objdump was found to read the executable";

    const auto dump = run_piped({target().objdump, "-p", target().command.back()}, "");
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    ASSERT_NE(dump.out.find(target().windows ? "DLL Name:" : "Program Header:"), std::string::npos)
        << "objdump shows no " << (target().windows ? "import table" : "program headers") << ":\n"
        << dump.out;

    // Windows always has these two; nothing else may be needed.
    const std::set<std::string> system_libraries =
        target().windows ? std::set<std::string>{"kernel32.dll", "msvcrt.dll"} : std::set<std::string>{};
    for (const std::string& library : needed_libraries(dump.out))
        EXPECT_EQ(system_libraries.count(library), 1U) << "needs " << library;
}

} // namespace
