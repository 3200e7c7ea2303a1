#pragma once

#include <ctime>
#include <string_view>

namespace http {

inline constexpr std::size_t kImfDateSize = 29;

// Writes `when` (UTC) as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
void formatImfDate(std::time_t when, char (&out)[kImfDateSize]);

// The current time as an IMF-fixdate, formatted at most once per second per thread.
std::string_view currentImfDate();

}  // namespace http
