#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "base/line_print.h"

namespace base::log {

namespace {

// A lock that spins briefly before it sleeps. Log lines are held for one write, far shorter than
// the cost of putting a thread to sleep and waking it, so a plain mutex loses most of its
// throughput to threads that slept when the lock would have been free a moment later.
class SpinThenWaitLock {
public:
    void lock() {
        for (int spin = 0; spin < kSpins; ++spin) {
            std::uint32_t expected = kFree;
            if (state_.load(std::memory_order_relaxed) == kFree &&
                state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire)) {
                return;
            }
            relax();
        }
        // Mark the lock contended so that unlock knows to wake a sleeper.
        while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
            state_.wait(kContended, std::memory_order_relaxed);
        }
    }

    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
    }

private:
    static constexpr std::uint32_t kFree = 0, kLocked = 1, kContended = 2;
    static constexpr int kSpins = 200;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<std::uint32_t> state_{kFree};
};

constexpr std::size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "

// Guarded by the lock: the timestamp text is formatted at most once per second.
struct Stamp {
    std::time_t second = -1;
    char text[kStampSize] = {};
};

SpinThenWaitLock lineLock;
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
    static char newline = '\n';
    iovec parts[3] = {{nullptr, kStampSize},
                      {const_cast<char*>(text.data()), text.size()},
                      {&newline, text.ends_with('\n') ? 0u : 1u}};
    lineLock.lock();
    refreshStamp(std::time(nullptr));
    parts[0].iov_base = stamp.text;
    base::writeParts(STDERR_FILENO, parts, 3);
    lineLock.unlock();
}

}  // namespace

void println(std::string_view text) { writeLine(text); }

void fatal(std::string_view text) {
    writeLine(text);
    std::_Exit(1);
}

}  // namespace base::log
