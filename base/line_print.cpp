/*
 * Sends bytes to a descriptor straight through write and writev, with no stdio buffer between.
 * writeLine joins text and newline through writeParts, and printLine aims it at standard output.
 * Both loops resume after a short write and stop at the first error other than EINTR.
 */
#include "base/line_print.h"

#include <unistd.h>

#include <cerrno>

#include "base/sigpipe.h"

namespace base {

void writeParts(int fd, iovec* parts, int count) {
    while (count > 0) {
        const ssize_t written = ::writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto left = static_cast<size_t>(written);
        // Skips parts written in full, zero-length ones too. With parts of 5 and 1 bytes and 3
        // written, neither is skipped; the first then shrinks to its last 2 bytes.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void writeLine(int fd, std::string_view text) {
    static char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
    writeParts(fd, parts, 2);
}

void printLine(std::string_view text) {
    // Construct on first use: whoever prints first, even from a static initialiser, finds
    // SIGPIPE restored before its line goes out.
    static const bool sigpipeRestored = (restoreDefaultSigpipe(), true);
    (void)sigpipeRestored;
    writeLine(STDOUT_FILENO, text);
}

}  // namespace base
