#include "base/quote.h"

#include <cstddef>
#include <cstdint>

#include "base/printable.h"

namespace base {

namespace {

// One decoded piece: the code point and the number of bytes it took; length 0 when no valid
// sequence begins at the position.
struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

constexpr bool inRange(std::uint8_t byte, std::uint8_t low, std::uint8_t high) {
    return byte >= low && byte <= high;
}

// Decodes the UTF-8 sequence that begins at bytes[pos], by the well-formed byte sequences of
// RFC 3629 (section 4): the second byte's range is narrowed after E0, ED, F0 and F4, which
// excludes the overlong forms, the surrogates and everything above U+10FFFF.
Decoded decodeAt(std::string_view bytes, std::size_t pos) {
    const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[pos + i]); };
    const std::uint8_t lead = byteAt(0);
    if (lead < 0x80) return {lead, 1};

    std::size_t length = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xbf;
    char32_t codePoint = 0;
    if (inRange(lead, 0xc2, 0xdf)) {
        length = 2;
        codePoint = lead & 0x1fu;
    } else if (inRange(lead, 0xe0, 0xef)) {
        length = 3;
        codePoint = lead & 0x0fu;
        if (lead == 0xe0) secondLow = 0xa0;
        if (lead == 0xed) secondHigh = 0x9f;
    } else if (inRange(lead, 0xf0, 0xf4)) {
        length = 4;
        codePoint = lead & 0x07u;
        if (lead == 0xf0) secondLow = 0x90;
        if (lead == 0xf4) secondHigh = 0x8f;
    } else {
        return {0, 0};  // 80..BF (continuation), C0, C1, F5..FF
    }

    if (bytes.size() - pos < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byteAt(i);
        const bool fits = i == 1 ? inRange(next, secondLow, secondHigh) : inRange(next, 0x80, 0xbf);
        if (!fits) return {0, 0};
        codePoint = (codePoint << 6) | (next & 0x3fu);
    }
    return {codePoint, length};
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends a backslash, `letter` and the low `digits` hexadecimal digits of `value`.
void appendHexEscape(std::string& out, char letter, char32_t value, int digits) {
    out += '\\';
    out += letter;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += kHexDigits[(value >> shift) & 0xfu];
    }
}

}  // namespace

std::string quote(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded piece = decodeAt(bytes, pos);
        if (piece.length == 0) {
            appendHexEscape(out, 'x', static_cast<std::uint8_t>(bytes[pos]), 2);
            ++pos;
            continue;
        }
        const char32_t c = piece.codePoint;
        if (c == U'"') {
            out += "\\\"";
        } else if (c == U'\\') {
            out += "\\\\";
        } else if (isPrintable(c)) {
            out.append(bytes.substr(pos, piece.length));
        } else if (c == 0x07) {
            out += "\\a";
        } else if (c == 0x08) {
            out += "\\b";
        } else if (c == 0x0c) {
            out += "\\f";
        } else if (c == 0x0a) {
            out += "\\n";
        } else if (c == 0x0d) {
            out += "\\r";
        } else if (c == 0x09) {
            out += "\\t";
        } else if (c == 0x0b) {
            out += "\\v";
        } else if (c < 0x20) {
            appendHexEscape(out, 'x', c, 2);
        } else if (c < 0x10000) {
            appendHexEscape(out, 'u', c, 4);
        } else {
            appendHexEscape(out, 'U', c, 8);
        }
        pos += piece.length;
    }
    out += '"';
    return out;
}

}  // namespace base
