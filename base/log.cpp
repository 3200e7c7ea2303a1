#include "base/log.h"

#include <unistd.h>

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

// Guarded by the lock: the timestamp text is formatted at most once per second.
struct Stamp {
    std::time_t second = -1;
    char text[kStampSize] = {};
};

base::SpinThenWaitLock lineLock;
Stamp stamp;

void putDigits(char* at, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

void refreshStamp(std::time_t now) {
    if (now == stamp.second) return;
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
}

void writeLine(std::string_view text) {
    // Construct on first use: a vanished reader of standard error ends the process by SIGPIPE,
    // also when it was started with the signal ignored.
    static const bool sigpipeRestored = (base::restoreDefaultSigpipe(), true);
    (void)sigpipeRestored;
    const bool addNewline = !text.ends_with('\n');
    // A line of usual length is assembled on the stack and goes out as one plain write; a long
    // one as three parts of one vectored write.
    char line[kStampSize + kShortText + 1];
    const bool isShort = text.size() <= kShortText;
    if (isShort) {
        std::memcpy(line + kStampSize, text.data(), text.size());
        line[kStampSize + text.size()] = '\n';
    }
    lineLock.lock();
    refreshStamp(std::time(nullptr));
    if (isShort) {
        std::memcpy(line, stamp.text, kStampSize);
        base::writeAll(STDERR_FILENO,
                       std::string_view(line, kStampSize + text.size() + (addNewline ? 1 : 0)));
    } else {
        static char newline = '\n';
        iovec parts[3] = {{stamp.text, kStampSize},
                          {const_cast<char*>(text.data()), text.size()},
                          {&newline, addNewline ? 1u : 0u}};
        base::writeParts(STDERR_FILENO, parts, 3);
    }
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
