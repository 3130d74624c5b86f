// The whole dialogue with its input from a pipe, as a script or a file would
// give it: nothing is echoed, so the prompts and the verdict share one line.

#include "process.hpp"
#include "program_texts.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace kvadrat_test;

const std::string kPrompts = kFirstPrompt + kSecondPrompt;

std::string line_end()
{
    return target().windows ? "\r\n" : "\n";
}

// Everything the program writes up to the pause. On Windows the console's
// PAUSE writes its own text after it; on POSIX a piped run has no pause.
void expect_dialogue(const Finished& run, const std::string& verdict)
{
    const std::string dialogue = kPrompts + verdict + line_end() + kAuthor + line_end();

    EXPECT_EQ(run.out.substr(0, dialogue.size()), dialogue);
    const std::string after = run.out.size() > dialogue.size() ? run.out.substr(dialogue.size()) : "";
    if (target().windows)
        EXPECT_EQ(after.rfind(kWindowsPauseBeginning, 0), 0U) << "after the author line: " << after;
    else
        EXPECT_EQ(after, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
}

struct PipedCase {
    const char* name;
    std::string input;
    std::string verdict;
};

void PrintTo(const PipedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PipedDialogue : public testing::TestWithParam<PipedCase> {};

TEST_P(PipedDialogue, WritesTheVerdictForTheSides)
{
    expect_dialogue(run_piped(target().command, GetParam().input), GetParam().verdict);
}

const PipedCase kSides[] = {
    PipedCase{"EqualSides", "4\n4\n", kSquare},
    PipedCase{"DifferentSides", "3\n5\n", kRectangle},
    PipedCase{"DifferentSidesTheOtherWayRound", "5\n3\n", kRectangle},
    // The numbers are compared, not the texts.
    PipedCase{"PointZero", "4\n4.0\n", kSquare},
    PipedCase{"PlusSign", "4\n+4\n", kSquare},
    PipedCase{"Exponent", "4\n4e0\n", kSquare},
    PipedCase{"NoLeadingZero", "0.5\n.5\n", kSquare},
    // Equal as doubles, though the texts differ past a double's precision.
    PipedCase{"DifferBeyondPrecision", "0.1\n0.10000000000000000001\n", kSquare},
    // Exact equality: one unit in the last place apart is not a square.
    PipedCase{"OneUlpApart", "1\n1.0000000000000002\n", kRectangle},
    PipedCase{"HalfApart", "4\n4.5\n", kRectangle},
    PipedCase{"NegativeSides", "-2\n-2\n", kSquare},
    PipedCase{"ZeroSides", "0\n0\n", kSquare},
    PipedCase{"ZeroAndNegativeZero", "0\n-0\n", kSquare},
    PipedCase{"BothOnOneLine", "4 4\n", kSquare},
    PipedCase{"BlankLinesAndSpacesFirst", "\n\n  \t4\n\n   4\n", kSquare},
    // Input that ends right after a number still gives that number.
    PipedCase{"NoFinalLineEnd", "4\n4", kSquare},
    // The limits of a double as GCC's standard library reads them (on Linux
    // and in MinGW-w64 alike): a value too small for a double is zero, and the
    // smallest subnormal is a number like any other.
    PipedCase{"TooSmallForADoubleReadsAsZero", "1e-400\n0\n", kSquare},
    PipedCase{"SmallestSubnormal", "4.9e-324\n4.9e-324\n", kSquare},
};

// A side whose read failed holds no number and equals nothing. The stream's
// extraction stores 0 for text that is not a number and the largest double on
// overflow, so these are the inputs that would wrongly give kSquare.
const PipedCase kFailedReads[] = {
    PipedCase{"ZeroThenWord", "0\nabc\n", kRectangle},
    PipedCase{"WordThenZero", "abc\n0\n", kRectangle},
    PipedCase{"BothBeyondRange", "1e400\n1e400\n", kRectangle},
    PipedCase{"NegativeBeyondRange", "-1e400\n-1e400\n", kRectangle},
    PipedCase{"ZeroThenLoneSign", "0\n-\n", kRectangle},
    // 2,5 reads as 2 and leaves ",5", where the second read fails.
    PipedCase{"DecimalComma", "2,5\n2,5\n", kRectangle},
    PipedCase{"InputEndsAfterFirstSide", "0\n", kRectangle},
    PipedCase{"NoInput", "", kRectangle},
    // Only the decimal form is a number: 0x10 reads as 0 and the second read
    // fails on "x10"; inf and nan are words.
    PipedCase{"HexadecimalIsNotRead", "0x10\n16\n", kRectangle},
    PipedCase{"InfinityIsNotANumber", "inf\ninf\n", kRectangle},
    PipedCase{"NanIsNotANumber", "nan\nnan\n", kRectangle},
    // The stream takes an exponent's letter (and sign) before it sees that no
    // digit follows: the read fails, rather than giving the 4 before it.
    PipedCase{"ExponentWithoutDigits", "4\n4e\n", kRectangle},
    PipedCase{"ExponentSignWithoutDigits", "4\n4e+\n", kRectangle},
    // A UTF-8 byte-order mark, as some Windows editors begin a file, is not
    // white space: the first read fails on it.
    PipedCase{"ByteOrderMarkFirst",
              "\xEF\xBB\xBF"
              "4\n4\n",
              kRectangle},
};

INSTANTIATE_TEST_SUITE_P(Sides, PipedDialogue, testing::ValuesIn(kSides), testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(FailedReads,
                         PipedDialogue,
                         testing::ValuesIn(kFailedReads),
                         testing::PrintToStringParamName());

TEST(PipedSurroundings, CommandLineArgumentsChangeNothing)
{
    expect_dialogue(run_piped(concatenated(target().command, {"5", "5", "--help"}), "3\n4\n"), kRectangle);
}

// The verdict is lost when standard output cannot be written, and the program
// must say so rather than end as if all went well.
struct LostOutputCase {
    const char* name;
    Output output;
};

void PrintTo(const LostOutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class LostOutput : public testing::TestWithParam<LostOutputCase> {};

TEST_P(LostOutput, IsReportedOnStandardErrorWithStatusOne)
{
    const Finished run = run_piped(target().command, "4\n4\n", GetParam().output);
    EXPECT_EQ(run.err, kLostOutput + line_end());
    EXPECT_EQ(run.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(Piped,
                         LostOutput,
                         testing::Values(LostOutputCase{"OnAFullDevice", Output::full_device},
                                         LostOutputCase{"Closed", Output::closed}),
                         testing::PrintToStringParamName());

// Standard input that cannot be read at all is no input that has ended: the
// program was given nothing, and must not answer as if it had been. As a shell
// gives it (`kvadrat < /`, `kvadrat <&-`).
struct UnreadableInputCase {
    const char* name;
    const char* redirection;
};

void PrintTo(const UnreadableInputCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnreadableInput : public testing::TestWithParam<UnreadableInputCase> {};

TEST_P(UnreadableInput, GivesNoVerdictAndStatusOne)
{
    if (target().windows)
        GTEST_SKIP() << "the redirections are a POSIX shell's";
    const std::string script = std::string("exec \"$@\" ") + GetParam().redirection;
    const Finished run = run_piped(in_shell(script, target().command), "");
    EXPECT_EQ(run.out, kPrompts + kAuthor + "\n");
    EXPECT_EQ(run.err, kUnreadableInput + "\n");
    EXPECT_EQ(run.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(PosixPiped,
                         UnreadableInput,
                         testing::Values(UnreadableInputCase{"ADirectory", "< /"},
                                         UnreadableInputCase{"Closed", "<&-"}),
                         testing::PrintToStringParamName());

// Two things gone wrong are two lines on standard error, one for each.
TEST(PosixUnreadableInput, AndALostOutputAreEachSaid)
{
    const Finished run = run_piped(in_shell("exec \"$@\" < /", target().command), "", Output::full_device);
    EXPECT_EQ(run.err, kUnreadableInput + "\n" + kLostOutput + "\n");
    EXPECT_EQ(run.exit_status, 1);
}

// A reader that goes away (`| head -c 5`, `| true`): on POSIX the program ends
// by SIGPIPE, as any filter does; the Windows build is told of a failed write
// instead, and reports the lost output.
TEST(PipedSurroundings, AReaderThatGoesAwayEndsTheProgram)
{
    const Finished run = run_piped(target().command, "4\n4\n", Output::no_reader);
    if (target().windows) {
        EXPECT_EQ(run.err, kLostOutput + line_end());
        EXPECT_EQ(run.exit_status, 1);
    } else {
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.signal, SIGPIPE) << "exit status " << run.exit_status;
    }
}

// A locale with a decimal comma in the environment must not change how the
// numbers are read: 2.5 stays two and a half. The test makes that locale
// itself, from the C library's locale sources, in the suite's work directory,
// and reuses it after: made under another name and renamed once it is whole,
// so that a run stopped during localedef leaves nothing to be taken for it.
// One that no longer loads (the C library has changed) is made anew.
TEST(PipedSurroundings, EnvironmentLocaleChangesNothing)
{
    const std::string name = "sr_RS.UTF-8";
    const std::string locales = target().work_directory + "/locales";
    const std::vector<std::string> in_the_locale = {
        "env", "LOCPATH=" + locales, "LC_ALL=" + name, "LANG=" + name};
    const auto decimal_point = [&] {
        return run_piped(concatenated(in_the_locale, {"locale", "decimal_point"}), "").out;
    };
    if (decimal_point() != ",\n") {
        const std::string made = locales + "/" + name;
        const std::string making = made + ".new";
        std::filesystem::create_directories(locales);
        std::filesystem::remove_all(making);
        Finished localedef;
        try {
            localedef = run_piped({"localedef", "-i", "sr_RS", "-f", "UTF-8", making}, "");
        } catch (const std::system_error& error) {
            localedef.err = error.what();
        }
        if (localedef.exit_status != 0)
            GTEST_SKIP() << "cannot make the locale " << name << " (Debian: locales): " << localedef.err;
        std::filesystem::remove_all(made);
        std::filesystem::rename(making, made);
        // Proof that the locale made is there, and has the comma.
        ASSERT_EQ(decimal_point(), ",\n");
    }

    const std::vector<std::string> program = concatenated(in_the_locale, target().command);
    expect_dialogue(run_piped(program, "2.5\n2.5\n"), kSquare);
    expect_dialogue(run_piped(program, "2.5\n2\n"), kRectangle);
}

// A number too long for the memory there is breaks its read, which is not the
// failed read of a text that is no number: the program gives no verdict, and
// says why. With memory to spare, the same number reads like any other.
TEST(PosixPipedDialogue, UnderAnAddressSpaceLimitANumberTooLongToReadGivesNoVerdict)
{
    const std::vector<std::string> limited = in_shell("ulimit -v 40000 && exec \"$@\"", target().command);
    // A build that cannot start in so little (under a sanitizer, which
    // reserves terabytes) says nothing of how the program reads: the limit
    // is the cause where the same run without it gives the dialogue.
    expect_dialogue(run_piped(target().command, "4 4\n"), kSquare);
    if (HasFailure())
        return;
    const Finished within_limit = run_piped(limited, "4 4\n");
    if (within_limit.exit_status != 0 || within_limit.out != kPrompts + kSquare + "\n" + kAuthor + "\n")
        GTEST_SKIP() << "this build cannot run in a 40 MB address space; it wrote:\n"
                     << within_limit.out << within_limit.err;

    // NOLINTNEXTLINE(bugprone-string-constructor): thirty million digits are the point
    const std::string input = "4." + std::string(30'000'000, '0') + " 4\n";
    const Finished starved = run_piped(limited, input);
    EXPECT_EQ(starved.out, kPrompts + kAuthor + "\n");
    EXPECT_EQ(starved.err, kOutOfMemory + "\n");
    EXPECT_EQ(starved.exit_status, 1);

    expect_dialogue(run_piped(target().command, input), kSquare);
}

} // namespace
