#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace http {

inline constexpr std::size_t kImfDateSize = 29;

// Writes `when` (UTC) as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
// The form has room for four year digits, so `when` must fall within the years 0 to 9999.
void formatImfDate(std::time_t when, char (&out)[kImfDateSize]);

// The current time as an IMF-fixdate, formatted at most once per second per thread. The view
// stays valid on this thread, its text changing when the second does.
std::string_view currentImfDate();

}  // namespace http
