// The built executable itself: one file that starts wherever it is copied.

#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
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

TEST(SelfContainedExecutable, NeedsNoLibraryBeyondTheSystems)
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

// The text of a version resource's string: UTF-16LE, as Windows keeps it.
std::string utf16(const std::string& ascii)
{
    std::string wide;
    for (const char c : ascii)
        wide += std::string{c, '\0'};
    return wide;
}

// The value stored under `key` in the version resource's strings: after the
// key's terminating NUL and the padding to the next 32-bit boundary.
std::string version_string(const std::string& file, const std::string& key)
{
    const std::size_t at = file.find(utf16(key) + std::string(2, '\0'));
    if (at == std::string::npos)
        return "(no " + key + ")";
    std::size_t i = at + utf16(key).size();
    while (i + 1 < file.size() && file[i] == '\0' && file[i + 1] == '\0')
        i += 2;
    std::string value;
    for (; i + 1 < file.size() && (file[i] != '\0' || file[i + 1] != '\0'); i += 2)
        value += file[i];
    return value;
}

// What the file's Properties page in Windows shows.
TEST(WindowsExecutable, CarriesTheVersionResource)
{
    if (!target().windows)
        GTEST_SKIP() << "only a Windows executable has a version resource";
    std::ifstream in(target().command.back(), std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(file.empty()) << "cannot read " << target().command.back();

    const std::map<std::string, std::string> expected = {
        {"ProductName", "kvadrat"},
        {"OriginalFilename", "kvadrat.exe"},
        {"FileVersion", target().version},
        {"ProductVersion", target().version},
        {"LegalCopyright", target().copyright},
        {"CompanyName", target().author},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(version_string(file, key), value) << key;
    EXPECT_NE(version_string(file, "FileDescription").rfind("Asks for the two sides", 0), std::string::npos);
}

} // namespace
