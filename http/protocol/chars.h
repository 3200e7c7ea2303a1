#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http {

// Byte classes of HTTP/1.1 syntax and text helpers, shared by the parsers and the writer.

// One bit per class, all in one table, so that every test is a load and a mask that the compiler
// inlines into the scanning loops.
enum ByteClass : std::uint8_t {
    kTokenByte = 1 << 0,   // RFC 9110 §5.6.2 tchar
    kHostByte = 1 << 1,    // RFC 3986 host and port: unreserved, sub-delims, '%', ':', '[', ']'
    kTargetByte = 1 << 2,  // may stand in a request target: visible ASCII and bytes of 0x80 up
    kPathByte = 1 << 3,    // a target byte that a path scan passes over: not '%', '/' or '?'
    kQueryByte = 1 << 4,   // a target byte that a query scan passes over: not ';'
    kValueByte = 1 << 5,   // may stand in a field value: not a control byte (HTAB is allowed)
    kBlankByte = 1 << 6,   // SP and HTAB
};

inline constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
    constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
    constexpr std::string_view kHostPunctuation = "-._~!$&'()*+,;=%:[]";
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool target = (c > 0x20 && c < 0x7F) || c >= 0x80;
        std::uint8_t bits = 0;
        if (alnum || kTokenPunctuation.find(ch) != std::string_view::npos) bits |= kTokenByte;
        if (alnum || kHostPunctuation.find(ch) != std::string_view::npos) bits |= kHostByte;
        if (target) bits |= kTargetByte;
        if (target && ch != '%' && ch != '/' && ch != '?') bits |= kPathByte;
        if (target && ch != ';') bits |= kQueryByte;
        if ((c >= 0x20 && c != 0x7F) || ch == '\t') bits |= kValueByte;
        if (ch == ' ' || ch == '\t') bits |= kBlankByte;
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}();

constexpr bool hasClass(char c, ByteClass byteClass) {
    return (kByteClasses[static_cast<unsigned char>(c)] & byteClass) != 0;
}

// The first byte at or after `p` that is not of `kClass`. The caller knows that one comes: a scan
// within a line ends at its LF at the latest, a byte of no class. Four bytes a round, each looked
// at only once those before it passed. Kept out of line on purpose: inlined into a parser's big
// function, the loop loses the registers it needs and costs a third more per byte.
template <ByteClass kClass>
[[gnu::noinline]] const char* skipClass(const char* p) {
    for (;; p += 4) {
        if (!hasClass(p[0], kClass)) return p;
        if (!hasClass(p[1], kClass)) return p + 1;
        if (!hasClass(p[2], kClass)) return p + 2;
        if (!hasClass(p[3], kClass)) return p + 3;
    }
}

constexpr bool isTokenChar(char c) {
    return hasClass(c, kTokenByte);
}
constexpr bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Control bytes other than HTAB (a stray CR is one), and DEL.
constexpr bool isControl(char c) {
    return !hasClass(c, kValueByte);
}

// The value of a hexadecimal digit, or -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char toUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return toLower(x) == toLower(y);
           });
}

// Whether two byte strings are the same, compared inline a word at a time, the last word
// overlapping the one before it; those of up to 32 bytes, as names and values mostly are, without
// a loop.
[[gnu::always_inline]] inline bool bytesEqual(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    const auto same = [x, y](std::size_t at, auto word) {
        std::memcpy(&word, x + at, sizeof word);
        decltype(word) other;
        std::memcpy(&other, y + at, sizeof other);
        return word == other;
    };
    if (n <= 16) {
        if (n >= 8) return same(0, std::uint64_t{}) && same(n - 8, std::uint64_t{});
        if (n >= 4) return same(0, std::uint32_t{}) && same(n - 4, std::uint32_t{});
        return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
    }
    if (n <= 32) {
        return same(0, std::uint64_t{}) && same(8, std::uint64_t{}) &&
               same(n - 16, std::uint64_t{}) && same(n - 8, std::uint64_t{});
    }
    // Longer ones a word at a time too: a loop without a call leaves its caller's registers be.
    for (std::size_t at = 0; at + 8 < n; at += 8) {
        if (!same(at, std::uint64_t{})) return false;
    }
    return same(n - 8, std::uint64_t{});
}

// Calls `onToken` for each token of a list separated by commas, spaces and tabs.
template <typename OnToken>
constexpr void forEachToken(std::string_view list, OnToken onToken) {
    while (!list.empty()) {
        const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
        if (end != 0) onToken(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
}

}  // namespace http
