// Runs the built `sum` as a process and checks its exact standard output, its exit status and
// that it writes nothing to standard error.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunOptions;
using testing_support::runProcess;
using testing_support::StdoutMode;

// SUM_PATH has to come from the build as a string literal. runProcess also passes this path to the
// child as argv[0], so each case's args start at argv[1].
const std::string kSum = SUM_PATH;

// The error line for an argument whose quoted form, without the double quotes, is `inner`.
std::string errorLine(const std::string& inner, const std::string& reason) {
    // `inner` is inserted verbatim, so callers write the escapes themselves: syntaxLine("1\\t2")
    // expects a backslash followed by t inside the quotes, not a tab.
    return "base::parseInt64: parsing \"" + inner + "\": " + reason + "\n";
}
std::string syntaxLine(const std::string& inner) {
    return errorLine(inner, "invalid syntax");
}
std::string rangeLine(const std::string& inner) {
    return errorLine(inner, "value out of range");
}

// Expected on standard output, like the error lines. A malformed argument takes precedence over a
// missing one: {"x"} alone expects the syntax line, {"1"} alone expects this one.
const std::string kUsage = "usage: sum <integer> <integer>\n";

// One run of the program. Names become part of the test name, so they must be unique within an
// instantiation and use only characters that GoogleTest accepts there.
struct SumCase {
    std::string name;
    std::vector<std::string> args;
    // The whole of standard output, final newline included; any extra byte fails the comparison.
    std::string out;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// SumCase. Without it a failure would print the object's raw bytes.
void PrintTo(const SumCase& c, std::ostream* os) {
    *os << c.name;
}

class Sum : public testing::TestWithParam<SumCase> {};

// The checks are EXPECT rather than ASSERT, so one run reports every mismatch. They also work
// together: a child killed by a signal has exitStatus -1 and a nonzero termSignal, so a crash
// cannot pass as status 0 or 2.
TEST_P(Sum, WritesExactlyOneLine) {
    const SumCase& c = GetParam();
    const ProcessResult result = runProcess(kSum, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.err, "");
}

// Gives readable names such as ResultLine/Sum.WritesExactlyOneLine/TwoAndThree in place of a
// numeric index.
std::string caseName(const testing::TestParamInfo<SumCase>& info) {
    return info.param.name;
}

// The limits of a signed 64-bit integer, 2^63 - 1 and -2^63, kept as text because they are used
// both as arguments and inside the expected lines.
const std::string kMax = "9223372036854775807";
const std::string kMin = "-9223372036854775808";
// 31 digits, more than the 19 of kMax, yet the value is 5: a range check that merely counted
// digits would reject it.
const std::string kThirtyZerosThenFive = std::string(30, '0') + "5";

// Operands are written back as plain decimal numbers, so "+5" and "007" appear as 5 and 7, and
// "-0" as 0. The sum wraps modulo 2^64 instead of failing: max + 1 gives min, min + min is -2^64
// and gives 0, max + max is 2^64 - 2 and gives -2. Arguments after the second are not validated,
// so "x", an empty string or the byte 0xff there leaves status 0.
INSTANTIATE_TEST_SUITE_P(
    ResultLine, Sum,
    testing::Values(SumCase{"TwoAndThree", {"2", "3"}, "2 + 3 = 5\n", 0},
                    SumCase{"SignAndLeadingZerosNotWrittenBack", {"+5", "007"}, "5 + 7 = 12\n", 0},
                    SumCase{"MinusZeroAndZero", {"-0", "0"}, "0 + 0 = 0\n", 0},
                    SumCase{"PlusZero", {"+0", "-000"}, "0 + 0 = 0\n", 0},
                    SumCase{"Negatives", {"-2", "-3"}, "-2 + -3 = -5\n", 0},
                    SumCase{"MaxAndMin", {kMax, kMin}, kMax + " + " + kMin + " = -1\n", 0},
                    SumCase{"ThirtyZerosThenFive", {kThirtyZerosThenFive, "1"}, "5 + 1 = 6\n", 0},
                    SumCase{"WrapsAboveMax", {kMax, "1"}, kMax + " + 1 = " + kMin + "\n", 0},
                    SumCase{"WrapsBelowMin", {kMin, "-1"}, kMin + " + -1 = " + kMax + "\n", 0},
                    SumCase{"MinPlusMin", {kMin, kMin}, kMin + " + " + kMin + " = 0\n", 0},
                    SumCase{"MaxPlusMax", {kMax, kMax}, kMax + " + " + kMax + " = -2\n", 0},
                    SumCase{"ThirdArgumentIgnored", {"1", "2", "x"}, "1 + 2 = 3\n", 0},
                    SumCase{"ManyArgumentsIgnored", {"1", "2", "", "\xff", "3"}, "1 + 2 = 3\n", 0}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    ErrorLine, Sum,
    testing::Values(
        SumCase{"FirstAboveMax", {"9223372036854775808", "x"}, rangeLine("9223372036854775808"), 2},
        SumCase{
            "FirstBelowMin", {"-9223372036854775809", "1"}, rangeLine("-9223372036854775809"), 2},
        SumCase{
            "PlusAboveMax", {"+9223372036854775808", "1"}, rangeLine("+9223372036854775808"), 2},
        SumCase{"TwoToThe64", {"18446744073709551616", "1"}, rangeLine("18446744073709551616"), 2},
        SumCase{"EmptyFirst", {"", "1"}, syntaxLine(""), 2},
        SumCase{"PlusAlone", {"+", "1"}, syntaxLine("+"), 2},
        SumCase{"MinusAlone", {"-", "1"}, syntaxLine("-"), 2},
        SumCase{"LeadingSpace", {" 1", "1"}, syntaxLine(" 1"), 2},
        SumCase{"TrailingSpace", {"1 ", "1"}, syntaxLine("1 "), 2},
        SumCase{"Underscore", {"1_000", "1"}, syntaxLine("1_000"), 2},
        SumCase{"HexPrefix", {"0x10", "1"}, syntaxLine("0x10"), 2},
        SumCase{"DecimalPoint", {"1.0", "1"}, syntaxLine("1.0"), 2},
        SumCase{"Exponent", {"1e3", "1"}, syntaxLine("1e3"), 2},
        SumCase{"DoubleMinus", {"--5", "1"}, syntaxLine("--5"), 2},
        SumCase{"PlusMinus", {"+-5", "1"}, syntaxLine("+-5"), 2},
        SumCase{"FullWidthDigit", {"\xef\xbc\x95", "1"}, syntaxLine("\xef\xbc\x95"), 2},
        SumCase{"TwelveA", {"12a", "1"}, syntaxLine("12a"), 2},
        // The first fault decides.
        SumCase{"TwentyNinesThenX",
                {"99999999999999999999x", "1"},
                rangeLine("99999999999999999999x"),
                2},
        SumCase{"MinusTwoToThe64ThenX",
                {"-18446744073709551616x", "1"},
                rangeLine("-18446744073709551616x"),
                2},
        SumCase{
            "AboveMaxThenX", {"9223372036854775808x", "1"}, syntaxLine("9223372036854775808x"), 2},
        SumCase{"MaxUnsignedThenX",
                {"18446744073709551615x", "1"},
                syntaxLine("18446744073709551615x"),
                2},
        // Only the first failing argument is reported.
        SumCase{"TwoMalformed", {"a", "b"}, syntaxLine("a"), 2},
        SumCase{
            "MalformedFirstOutOfRangeSecond", {"a", "99999999999999999999"}, syntaxLine("a"), 2},
        SumCase{"ValidFirstMalformedSecond", {"1", "b"}, syntaxLine("b"), 2},
        SumCase{"ValidFirstOutOfRangeSecond", {"1", kMin + "0"}, rangeLine(kMin + "0"), 2},
        SumCase{"ValidFirstEmptySecond", {"1", ""}, syntaxLine(""), 2},
        SumCase{"MalformedOnlyArgument", {"x"}, syntaxLine("x"), 2},
        SumCase{
            "OutOfRangeOnlyArgument", {"9223372036854775808"}, rangeLine("9223372036854775808"), 2},
        SumCase{"EmptyOnlyArgument", {""}, syntaxLine(""), 2},
        SumCase{"MalformedFirstThenMore", {"x", "1", "2"}, syntaxLine("x"), 2},
        // Quoted forms.
        SumCase{"QuotedTab", {"1\t2", "1"}, syntaxLine("1\\t2"), 2},
        SumCase{"QuotedDoubleQuote", {"5\"", "1"}, syntaxLine("5\\\""), 2},
        SumCase{"QuotedBackslash", {"5\\", "1"}, syntaxLine("5\\\\"), 2},
        SumCase{"QuotedByteFF", {"\xff", "1"}, syntaxLine("\\xff"), 2},
        SumCase{"QuotedDelete", {"\x7f", "1"}, syntaxLine("\\u007f"), 2},
        SumCase{"QuotedNewline", {"1\n", "1"}, syntaxLine("1\\n"), 2},
        SumCase{"QuotedEscape", {"\x1b[0m", "1"}, syntaxLine("\\x1b[0m"), 2},
        SumCase{"QuotedNoBreakSpace", {"1\xc2\xa0", "1"}, syntaxLine("1\\u00a0"), 2},
        SumCase{"QuotedTruncatedSequence", {"1\xe2\x82", "1"}, syntaxLine("1\\xe2\\x82"), 2},
        SumCase{"QuotedSurrogate", {"\xed\xa0\x80", "1"}, syntaxLine("\\xed\\xa0\\x80"), 2},
        SumCase{"QuotedUnicode14Emoji", {"\xf0\x9f\xab\xa0", "1"}, syntaxLine("\\U0001fae0"), 2},
        SumCase{
            "QuotedUnicode13Emoji", {"\xf0\x9f\xab\x96", "1"}, syntaxLine("\xf0\x9f\xab\x96"), 2}),
    caseName);

// Fewer than two arguments, when the first (if any) is valid: one usage line, status 2.
INSTANTIATE_TEST_SUITE_P(MissingArgument, Sum,
                         testing::Values(SumCase{"NoArguments", {}, kUsage, 2},
                                         SumCase{"ValidOnlyArgument", {"1"}, kUsage, 2},
                                         SumCase{"MinOnlyArgument", {kMin}, kUsage, 2}),
                         caseName);

// Has no expected output, because runProcess captures none when standard output is closed or its
// reader has gone.
struct StatusCase {
    std::string name;
    std::vector<std::string> args;
    // Used by SumStdoutClosed only; a process killed by SIGPIPE has no exit status to compare.
    int status;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

std::string statusCaseName(const testing::TestParamInfo<StatusCase>& info) {
    return info.param.name;
}

// One case for each kind of line the program writes: a result, an error for either argument, and
// the usage line. Both suites below share the list, so each kind of write is tried against both
// broken outputs.
const auto kStatusCases = testing::Values(
    StatusCase{"ResultLine", {"2", "3"}, 0}, StatusCase{"ErrorLineFirst", {"x", "1"}, 2},
    StatusCase{"ErrorLineSecond", {"1", "x"}, 2}, StatusCase{"UsageLine", {}, 2});

// A failed write to standard output changes nothing: the status stays 0 or 2.
class SumStdoutClosed : public testing::TestWithParam<StatusCase> {};

// The empty standard error matters as much as the status: the program must not complain there
// about the failed write.
TEST_P(SumStdoutClosed, KeepsTheExitStatus) {
    RunOptions options;
    options.stdoutMode = StdoutMode::closed;
    const ProcessResult result = runProcess(kSum, GetParam().args, options);
    EXPECT_EQ(result.exitStatus, GetParam().status);
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Sum, SumStdoutClosed, kStatusCases, statusCaseName);

// A pipe whose reader has gone: the write ends the process by SIGPIPE, also when the process was
// started with SIGPIPE ignored.
class SumBrokenPipe : public testing::TestWithParam<StatusCase> {};

// An ignored SIGPIPE stays ignored across exec. In the second round the program must therefore
// restore the default action itself; otherwise its write would fail with EPIPE and it would end
// with an ordinary exit status.
TEST_P(SumBrokenPipe, IsKilledBySigpipe) {
    for (const bool ignored : {false, true}) {
        RunOptions options;
        options.stdoutMode = StdoutMode::brokenPipe;
        options.ignoreSigpipe = ignored;
        const ProcessResult result = runProcess(kSum, GetParam().args, options);
        EXPECT_EQ(result.termSignal, SIGPIPE) << "started with SIGPIPE ignored: " << ignored;
        // The initial value in ProcessResult, which runProcess replaces only after a normal exit.
        EXPECT_EQ(result.exitStatus, -1) << "started with SIGPIPE ignored: " << ignored;
        EXPECT_EQ(result.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Sum, SumBrokenPipe, kStatusCases, statusCaseName);

// Standard input is never read: a full stdin changes nothing.
TEST(Sum, IgnoresStandardInput) {
    RunOptions options;
    // Two numbers that differ from the arguments, so a program that took its operands from here
    // would print 7 + 8 = 15 and fail.
    options.stdinData = "7 8\n";
    const ProcessResult result = runProcess(kSum, {"2", "3"}, options);
    EXPECT_EQ(result.out, "2 + 3 = 5\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
}

}  // namespace
