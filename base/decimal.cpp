/*
 * Turns decimal text into a signed 64-bit value or an error, and renders such an error as one
 * line. parseInt64 builds an unsigned magnitude digit by digit and applies the sign last. Its
 * failure paths go through failure(), which copies the text, so the error outlives the caller's
 * view. errorLineText later formats that copy.
 */
#include "base/decimal.h"

#include <limits>

#include "base/quote.h"

namespace base {

namespace {

ParsedInt64 failure(ParseReason reason, std::string_view text) {
    return {0, ParseError{reason, std::string(text)}};
}

}  // namespace

ParsedInt64 parseInt64(std::string_view text) {
    constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMaxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size()) return failure(ParseReason::invalidSyntax, text);  // empty, or a sign

    std::uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return failure(ParseReason::invalidSyntax, text);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed. With digit 5
        // the bound is (2^64-1-5)/10 = 1844674407370955161, so 18446744073709551615 still fits;
        // with digit 6 it drops to 1844674407370955160 and the same prefix fails.
        if (magnitude > (kMaxMagnitude - digit) / 10) {
            return failure(ParseReason::valueOutOfRange, text);
        }
        magnitude = magnitude * 10 + digit;
    }

    if (negative) {
        // The negative side reaches one further: 2^63 passes here but is refused below without a
        // minus.
        if (magnitude > kMaxPositive + 1) return failure(ParseReason::valueOutOfRange, text);
        // 0 - magnitude in unsigned arithmetic is the two's-complement negation; converting it
        // to int64 is exact modulo 2^64 (C++20), which covers -2^63 too.
        return {static_cast<std::int64_t>(std::uint64_t{0} - magnitude), std::nullopt};
    }
    if (magnitude > kMaxPositive) return failure(ParseReason::valueOutOfRange, text);
    return {static_cast<std::int64_t>(magnitude), std::nullopt};
}

std::string_view reasonText(ParseReason reason) {
    switch (reason) {
        case ParseReason::invalidSyntax:
            return "invalid syntax";
        case ParseReason::valueOutOfRange:
            return "value out of range";
    }
    return "invalid syntax";
}

std::string errorLineText(const ParseError& error) {
    std::string line(kParseInt64Prefix);
    line += ": parsing ";
    line += quote(error.text);
    line += ": ";
    line += reasonText(error.reason);
    return line;
}

}  // namespace base
