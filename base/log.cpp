#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/line_print.h"
#include "base/sigpipe.h"
#include "base/spin_then_wait_lock.h"

namespace base::log {

namespace {

constexpr std::size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr std::size_t kShortText = 1000;

// This thread's timestamp text, formatted at most once per second.
struct Stamp {
    std::time_t second = -1;
    char text[kStampSize] = {};
};

base::SpinThenWaitLock lineLock;
thread_local Stamp stamp;

void putDigits(char* at, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

const char* currentStamp() {
    const std::time_t now = std::time(nullptr);
    if (now == stamp.second) return stamp.text;
    std::tm local{};
    localtime_r(&now, &local);
    char* t = stamp.text;
    putDigits(t, local.tm_year + 1900, 4);
    t[4] = '/';
    putDigits(t + 5, local.tm_mon + 1, 2);
    t[7] = '/';
    putDigits(t + 8, local.tm_mday, 2);
    t[10] = ' ';
    putDigits(t + 11, local.tm_hour, 2);
    t[13] = ':';
    putDigits(t + 14, local.tm_min, 2);
    t[16] = ':';
    putDigits(t + 17, local.tm_sec, 2);
    t[19] = ' ';
    stamp.second = now;
    return stamp.text;
}

// Copies `text` to `at`: one of the usual few dozen bytes inline, by two moves that overlap where
// its size is not theirs, not by a call.
void copyText(char* at, std::string_view text) {
    const std::size_t n = text.size();
    const char* from = text.data();
    if (n >= 4 && n <= 8) {
        std::memcpy(at, from, 4);
        std::memcpy(at + n - 4, from + n - 4, 4);
    } else if (n > 8 && n <= 16) {
        std::memcpy(at, from, 8);
        std::memcpy(at + n - 8, from + n - 8, 8);
    } else if (n > 16 && n <= 32) {
        std::memcpy(at, from, 16);
        std::memcpy(at + n - 16, from + n - 16, 16);
    } else if (n != 0) {
        std::memcpy(at, from, n);
    }
}

void writeLine(std::string_view text) {
    // Construct on first use: a vanished reader of standard error ends the process by SIGPIPE,
    // also when it was started with the signal ignored.
    static const bool sigpipeRestored = (base::restoreDefaultSigpipe(), true);
    (void)sigpipeRestored;
    // The line is made whole before the lock is taken, so that other threads wait for nothing
    // but its write request. One of usual length is assembled on the stack and goes out as one
    // plain write; a long one as three parts of one vectored write.
    const char* const timestamp = currentStamp();
    const std::size_t newline = text.ends_with('\n') ? 0 : 1;
    if (text.size() <= kShortText) {
        char line[kStampSize + kShortText + 1];
        std::memcpy(line, timestamp, kStampSize);
        copyText(line + kStampSize, text);
        line[kStampSize + text.size()] = '\n';
        const std::string_view whole(line, kStampSize + text.size() + newline);
        lineLock.lock();
        const ssize_t written = ::write(STDERR_FILENO, whole.data(), whole.size());
        // A short or interrupted write goes on with the rest; a failed one is dropped.
        if (written >= 0 ? static_cast<std::size_t>(written) < whole.size() : errno == EINTR) {
            base::writeAll(STDERR_FILENO, whole.substr(written > 0 ? static_cast<std::size_t>(written) : 0));
        }
        lineLock.unlock();
        return;
    }
    static char lineFeed = '\n';
    iovec parts[3] = {{const_cast<char*>(timestamp), kStampSize},
                      {const_cast<char*>(text.data()), text.size()},
                      {&lineFeed, newline}};
    lineLock.lock();
    base::writeParts(STDERR_FILENO, parts, 3);
    lineLock.unlock();
}

}  // namespace

void loadTimeZone() {
    tzset();
}

void println(std::string_view text) {
    writeLine(text);
}

void fatal(std::string_view text) {
    writeLine(text);
    std::_Exit(1);
}

}  // namespace base::log
