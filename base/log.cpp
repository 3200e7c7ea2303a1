#include "base/log.h"

#include <unistd.h>
#if defined(__linux__)
#include "base/system_call.h"
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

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
    const std::time_t now =
        DeferWhileLocked::thread.deferring ? DeferWhileLocked::thread.second : std::time(nullptr);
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

// A line's one write request to standard error; on Linux made directly (system_call.h), as it is
// made for every request.
ssize_t writeRequest(const char* bytes, std::size_t size) {
#if defined(__linux__)
    return base::systemCall(SYS_write, STDERR_FILENO, bytes, size);
#else
    return ::write(STDERR_FILENO, bytes, size);
#endif
}

// Writes one whole line; the caller holds the lock. A short or interrupted write goes on with the
// rest; a failed one is dropped.
[[gnu::always_inline]] inline void writeWhole(std::string_view line) {
    const ssize_t written = writeRequest(line.data(), line.size());
    if (written >= 0 ? static_cast<std::size_t>(written) < line.size() : errno == EINTR) {
        base::writeAll(STDERR_FILENO,
                       line.substr(written > 0 ? static_cast<std::size_t>(written) : 0));
    }
}

// The lines of this thread that found the lock taken while a DeferWhileLocked lived: bounded, so
// that a thread with more to say waits for the lock instead. Room of a fixed size, so that keeping
// a line never allocates, however many a thread came to keep at once before.
constexpr std::size_t kWaitingBytes = 64 * 1024;
struct Waiting {
    // Room to keep them: the lines one after another, and where each ends. A line holds at least
    // its stamp and a newline.
    bool fits(std::size_t size) const {
        return used + size <= kWaitingBytes && count < std::size(ends);
    }
    void keep(std::string_view line) {
        std::memcpy(bytes + used, line.data(), line.size());
        used += line.size();
        ends[count++] = static_cast<std::uint32_t>(used);
    }

    char bytes[kWaitingBytes] = {};
    std::uint32_t ends[kWaitingBytes / (kStampSize + 1)] = {};
    std::size_t used = 0;
    std::size_t count = 0;
};
constinit thread_local Waiting waiting;

// The caller holds the lock.
void writeWaiting() {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < waiting.count; ++i) {
        writeWhole({waiting.bytes + begin, waiting.ends[i] - begin});
        begin = waiting.ends[i];
    }
    waiting.used = waiting.count = 0;
    DeferWhileLocked::thread.anyWaiting = false;
}

// Writes a whole line now, or, on a deferring thread that finds the lock taken, queues it behind
// the lines already waiting; with the lock, those go first.
void emit(std::string_view line) {
    if (DeferWhileLocked::thread.deferring) {
        if (!lineLock.tryLock()) {
            if (waiting.fits(line.size())) {
                waiting.keep(line);
                DeferWhileLocked::thread.anyWaiting = true;
                return;
            }
            lineLock.lock();
        }
        if (DeferWhileLocked::thread.anyWaiting) writeWaiting();
    } else {
        lineLock.lock();
    }
    writeWhole(line);
    lineLock.unlock();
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
        emit({line, kStampSize + text.size() + newline});
        return;
    }
    static char lineFeed = '\n';
    iovec parts[3] = {{const_cast<char*>(timestamp), kStampSize},
                      {const_cast<char*>(text.data()), text.size()},
                      {&lineFeed, newline}};
    lineLock.lock();
    if (DeferWhileLocked::thread.anyWaiting) writeWaiting();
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

thread_local constinit DeferWhileLocked::ThreadState DeferWhileLocked::thread;

void DeferWhileLocked::writeWaitingLines() {
    lineLock.lock();
    writeWaiting();
    lineLock.unlock();
}

void fatal(std::string_view text) {
    writeLine(text);
    std::_Exit(1);
}

}  // namespace base::log
