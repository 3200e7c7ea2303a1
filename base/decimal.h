#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Why a text is not a signed 64-bit decimal integer.
enum class ParseReason {
    invalidSyntax,    // not of the accepted form
    valueOutOfRange,  // of the accepted form, but outside -2^63 .. 2^63-1
};

// A failed conversion: the reason, and the argument's whole text, unchanged, sign included.
struct ParseError {
    ParseReason reason;
    std::string text;
};

// The outcome of parseInt64: a value, or an error. Test `error` at the call site; `value` is 0
// when there is an error.
struct ParsedInt64 {
    std::int64_t value = 0;
    std::optional<ParseError> error;
};

// The fixed text that begins every error line of parseInt64; it names the function.
inline constexpr std::string_view kParseInt64Prefix = "base::parseInt64";

// Converts decimal text to a signed 64-bit integer. Accepted: an optional single '+' or '-',
// then one or more ASCII digits, and nothing else; any number of leading zeros. After the sign
// the characters are read from left to right while the magnitude builds up as an unsigned
// 64-bit number; the first of these events decides: a non-digit gives invalidSyntax, a digit
// that would carry the magnitude above 2^64-1 gives valueOutOfRange. A text read to its end is
// out of range when its magnitude exceeds 2^63-1 (no minus) or 2^63 (minus). An empty text or
// a sign alone is invalidSyntax.
ParsedInt64 parseInt64(std::string_view text);

// "invalid syntax" or "value out of range".
std::string_view reasonText(ParseReason reason);

// The error line without its final line feed:
//   base::parseInt64: parsing <quoted text>: <reason>
// where the quoted text is base::quote of the argument.
std::string errorLineText(const ParseError& error);

}  // namespace base
