#pragma once

#include <string>
#include <string_view>

namespace base {

// The quoted form of a byte string, as error lines show it: a double quote, the bytes decoded
// as UTF-8 (RFC 3629) from left to right with each piece written by the first rule that fits,
// and a closing double quote.
//   - a byte at which no valid UTF-8 sequence begins (an overlong form, a surrogate, a code
//     point above U+10FFFF, a lone continuation byte, a sequence cut short): \xHH, and decoding
//     goes on at the next byte
//   - the double quote: \"      - the backslash: two backslashes
//   - a printable character (base::isPrintable): itself, as its UTF-8 bytes
//   - U+0007 U+0008 U+000C U+000A U+000D U+0009 U+000B: \a \b \f \n \r \t \v
//   - any other character below U+0020: \xHH
//   - any other character below U+10000: \uHHHH;  from U+10000 on: \UHHHHHHHH
// Hexadecimal digits are lowercase.
std::string quote(std::string_view bytes);

}  // namespace base
