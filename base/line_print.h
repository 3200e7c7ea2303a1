#pragma once

#include <sys/uio.h>

#include <string_view>

namespace base {

// Writes the parts to `fd` in one write request, going on after a short write with the rest and
// retrying an interrupted one. A failed write is dropped silently: callers never examine it.
// The iovecs are consumed.
void writeParts(int fd, iovec* parts, int count);

// Writes `bytes` to `fd` in one write request, going on after a short write with the rest.
// A failed write is dropped silently: callers never examine it.
void writeAll(int fd, std::string_view bytes);

// Writes `text` and a newline to `fd` in one write request (the same rules as writeAll).
void writeLine(int fd, std::string_view text);

// The line printer: `text` and a newline on standard output, at once, never buffered.
// SIGPIPE gets its default action before the first line is written.
void printLine(std::string_view text);

}  // namespace base
