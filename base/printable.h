#pragma once

namespace base {

// Whether the quoted form writes `codePoint` as itself: true for the characters of the Unicode
// 13.0 general categories letter (L), mark (M), number (N), punctuation (P) and symbol (S), and
// for the ASCII space U+0020; false for everything else, values above U+10FFFF included.
// Exactly Unicode 13.0, whatever the C library or the locale would say.
bool isPrintable(char32_t codePoint);

}  // namespace base
