/*
 * Checks parseInt64 and its error text at the edges where the result changes. Two table-driven
 * suites split the inputs by outcome: one expects a value and no error, the other a reason, the
 * untouched text and a zero value. The plain tests cover the reason names and the full error line,
 * feeding errors that parseInt64 itself produced into errorLineText.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

// Taken from numeric_limits because -9223372036854775808 is not a single literal in C++: the minus
// applies to 9223372036854775808, which int64 cannot hold.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The view refers to a string literal in the tables below, so it stays valid for as long as the
// tests run.
struct ValueCase {
    std::string_view text;
    std::int64_t value;
};

class ParseInt64Value : public testing::TestWithParam<ValueCase> {};

TEST_P(ParseInt64Value, GivesTheValue) {
    const ValueCase& c = GetParam();
    const base::ParsedInt64 parsed = base::parseInt64(c.text);
    // Stops the test on failure: value is 0 whenever an error is set, and comparing it would only
    // add a misleading second failure.
    ASSERT_FALSE(parsed.error.has_value()) << c.text;
    EXPECT_EQ(parsed.value, c.value) << c.text;
}

// Leading zeros keep the magnitude at 0, so a text far longer than 20 digits still cannot
// overflow. The lowest value works because its magnitude, 2^63, equals kMaxPositive + 1, which the
// minus branch admits.
INSTANTIATE_TEST_SUITE_P(
    AcceptedForms, ParseInt64Value,
    testing::Values(ValueCase{"0", 0}, ValueCase{"-0", 0}, ValueCase{"+0", 0}, ValueCase{"2", 2},
                    ValueCase{"3", 3}, ValueCase{"+5", 5}, ValueCase{"007", 7}, ValueCase{"-2", -2},
                    ValueCase{"-3", -3},
                    ValueCase{"000000000000000000000000000005", 5},  // thirty zeros, then 5
                    ValueCase{"-000000000000000000000000000000", 0},
                    ValueCase{"1234567890", 1234567890},
                    // The edges of the signed 64-bit range.
                    ValueCase{"9223372036854775807", kMax}, ValueCase{"+9223372036854775807", kMax},
                    ValueCase{"-9223372036854775807", kMin + 1},
                    ValueCase{"-9223372036854775808", kMin},
                    ValueCase{"00000000000000000000009223372036854775807", kMax},
                    ValueCase{"-00000000000000000000009223372036854775808", kMin},
                    ValueCase{"9223372036854775806", kMax - 1}));

struct ErrorCase {
    std::string_view text;
    base::ParseReason reason;
};

class ParseInt64Error : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseInt64Error, GivesTheReasonAndTheWholeText) {
    const ErrorCase& c = GetParam();
    const base::ParsedInt64 parsed = base::parseInt64(c.text);
    // Has to end the test on failure, because the next lines dereference the optional.
    ASSERT_TRUE(parsed.error.has_value()) << c.text;
    EXPECT_EQ(parsed.error->reason, c.reason) << c.text;
    EXPECT_EQ(parsed.error->text, c.text);
    EXPECT_EQ(parsed.value, 0);
}

constexpr auto kSyntax = base::ParseReason::invalidSyntax;
constexpr auto kRange = base::ParseReason::valueOutOfRange;

// Texts refused for their form. The multi-byte digits fail at their first byte, which lies outside
// '0' to '9'. In 18446744073709551615x the digits reach exactly 2^64-1 without carrying past it,
// so the scan gets as far as the x, and that decides the reason.
INSTANTIATE_TEST_SUITE_P(
    InvalidSyntax, ParseInt64Error,
    testing::Values(ErrorCase{"", kSyntax}, ErrorCase{"+", kSyntax}, ErrorCase{"-", kSyntax},
                    ErrorCase{" 1", kSyntax}, ErrorCase{"1 ", kSyntax}, ErrorCase{"1 2", kSyntax},
                    ErrorCase{"1_000", kSyntax}, ErrorCase{"0x10", kSyntax},
                    ErrorCase{"0o7", kSyntax}, ErrorCase{"0b1", kSyntax}, ErrorCase{"1.0", kSyntax},
                    ErrorCase{"1e3", kSyntax}, ErrorCase{"--5", kSyntax}, ErrorCase{"+-5", kSyntax},
                    ErrorCase{"-+5", kSyntax}, ErrorCase{"5-", kSyntax}, ErrorCase{"12a", kSyntax},
                    ErrorCase{"\xef\xbc\x95", kSyntax},  // U+FF15
                    ErrorCase{"\t1", kSyntax}, ErrorCase{"1\n", kSyntax},
                    ErrorCase{"\xff", kSyntax}, ErrorCase{"\xd9\xa5", kSyntax},  // U+0665
                    // The non-digit comes before the magnitude passes 2^64-1.
                    ErrorCase{"9223372036854775808x", kSyntax},
                    ErrorCase{"18446744073709551615x", kSyntax},
                    ErrorCase{"-18446744073709551615x", kSyntax},
                    ErrorCase{"1844674407370955161x6", kSyntax}));

// Two separate checks are reached here. 9223372036854775808 is read to its end and then refused by
// the signed limit, while 18446744073709551616 is refused inside the loop at its last digit, so an
// x or a space after it is not looked at.
INSTANTIATE_TEST_SUITE_P(
    ValueOutOfRange, ParseInt64Error,
    testing::Values(
        ErrorCase{"9223372036854775808", kRange}, ErrorCase{"+9223372036854775808", kRange},
        ErrorCase{"-9223372036854775809", kRange},
        ErrorCase{"18446744073709551615", kRange},  // 2^64-1: fits the magnitude
        ErrorCase{"-18446744073709551615", kRange},
        ErrorCase{"18446744073709551616", kRange},  // 2^64: the last digit carries
        ErrorCase{"-18446744073709551616", kRange}, ErrorCase{"99999999999999999999", kRange},
        ErrorCase{"000000000000000000009223372036854775808", kRange},
        // The digit that carries the magnitude above 2^64-1 comes first.
        ErrorCase{"99999999999999999999x", kRange}, ErrorCase{"-18446744073709551616x", kRange},
        ErrorCase{"18446744073709551616 ", kRange}, ErrorCase{"184467440737095516150", kRange}));

TEST(ReasonText, NamesBothReasons) {
    EXPECT_EQ(base::reasonText(base::ParseReason::invalidSyntax), "invalid syntax");
    EXPECT_EQ(base::reasonText(base::ParseReason::valueOutOfRange), "value out of range");
}

TEST(ErrorLineText, IsPrefixParsingQuotedTextAndReason) {
    const base::ParsedInt64 parsed = base::parseInt64("12a");
    ASSERT_TRUE(parsed.error.has_value());
    EXPECT_EQ(base::errorLineText(*parsed.error),
              "base::parseInt64: parsing \"12a\": invalid syntax");
}

TEST(ErrorLineText, KeepsTheSignAndQuotesTheText) {
    struct Case {
        std::string_view text;
        std::string_view line;
    };
    const Case cases[] = {
        {"-9223372036854775809",
         "base::parseInt64: parsing \"-9223372036854775809\": value out of range"},
        {"+9223372036854775808",
         "base::parseInt64: parsing \"+9223372036854775808\": value out of range"},
        {"", "base::parseInt64: parsing \"\": invalid syntax"},
        {"1\t2", "base::parseInt64: parsing \"1\\t2\": invalid syntax"},
        {"5\"", "base::parseInt64: parsing \"5\\\"\": invalid syntax"},
        {"\xff", "base::parseInt64: parsing \"\\xff\": invalid syntax"},
        {"\x7f", "base::parseInt64: parsing \"\\u007f\": invalid syntax"},
        {"\xef\xbc\x95", "base::parseInt64: parsing \"\xef\xbc\x95\": invalid syntax"},
    };
    for (const Case& c : cases) {
        const base::ParsedInt64 parsed = base::parseInt64(c.text);
        ASSERT_TRUE(parsed.error.has_value()) << c.text;
        EXPECT_EQ(base::errorLineText(*parsed.error), c.line);
    }
}

TEST(ErrorLineText, StartsWithThePrefixConstant) {
    const base::ParsedInt64 parsed = base::parseInt64("x");
    ASSERT_TRUE(parsed.error.has_value());
    const std::string line = base::errorLineText(*parsed.error);
    EXPECT_EQ(line.substr(0, base::kParseInt64Prefix.size()), base::kParseInt64Prefix);
    // ": parsing " is ten characters long, both spaces included.
    EXPECT_EQ(line.substr(base::kParseInt64Prefix.size(), 10), ": parsing ");
}

}  // namespace
