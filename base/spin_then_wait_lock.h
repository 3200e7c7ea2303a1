#pragma once

#include <atomic>
#include <cstdint>

namespace base {

// A lock that spins briefly before it sleeps, for sections as short as one write (a log line):
// far shorter than putting a thread to sleep and waking it, so a plain mutex loses much of its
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

    // Takes the lock if it is free, without waiting.
    bool tryLock() {
        std::uint32_t expected = kFree;
        return state_.load(std::memory_order_relaxed) == kFree &&
               state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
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

}  // namespace base
