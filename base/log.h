#pragma once

#include <string_view>

namespace base::log {

// The process's one line logger, on standard error: "YYYY/MM/DD HH:MM:SS text\n" in local time.
// Each line is written whole in one write request under one lock, so concurrent lines never
// interleave and appear in the order in which they took the lock. A newline is added only when
// the text does not already end with one.
void println(std::string_view text);

// Reads the local time zone now, as start-up should: where the zone comes from a file, a line
// written when the process has no descriptor free would otherwise be stamped in UTC.
void loadTimeZone();

// Writes the line and ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace base::log
