#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace http {

// Byte classes and text helpers of HTTP/1.1 syntax, shared by the parsers and the writer.

// RFC 9110 §5.6.2 token characters, by table: header names are checked byte by byte on every
// request.
inline constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                std::string_view::npos;
    }
    return table;
}();

constexpr bool isTokenChar(char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
}
constexpr bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Control bytes other than HTAB (a stray CR is one), and DEL.
constexpr bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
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
