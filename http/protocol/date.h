#pragma once

#include <cstddef>
#include <ctime>

namespace http {

inline constexpr std::size_t kImfDateSize = 29;

// Writes `when` (UTC) as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
// The form has room for four year digits, so `when` must fall within the years 0 to 9999.
void formatImfDate(std::time_t when, char (&out)[kImfDateSize]);

}  // namespace http
