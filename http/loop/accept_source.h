#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/loop/error.h"

namespace http {

// The one listening socket every loop accepts from, and what the loops share about it: how
// accept errors name it, and the back-off after a shortage of descriptors or memory. The
// back-off is one for all loops, so that the log reads as if one thread accepted: the first
// loop to fail logs the accept-error line and pauses; a loop that fails during that pause joins
// it without a line; the first failure after it doubles the delay (5 ms up to 1 s), and a
// connection accepted after it starts it again from 5 ms.
class AcceptSource {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();

    // What a loop does after a failed accept.
    struct Retry {
        enum class Kind : std::uint8_t {
            now,    // the failure concerned one pending connection: accept the next at once
            at,     // a shortage: accept again at `when`
            never,  // the listener cannot go on: the loop ends with `failure`
        };
        Kind kind;
        Clock::time_point when{};
        std::optional<Error> failure{};
    };

    // `name` as the accept errors show the listener: "[::]:8080"; `now` reads the clock.
    AcceptSource(
        int fd, std::string name, Now now = [] { return Clock::now(); })
        : fd_(fd), name_(std::move(name)), now_(now) {}
    AcceptSource(const AcceptSource&) = delete;
    AcceptSource& operator=(const AcceptSource&) = delete;

    int fd() const { return fd_; }

    // How many pauses have begun; a loop reads it before it accepts.
    unsigned pauses() const { return pauses_.load(std::memory_order_relaxed); }
    // From any loop, for every accepted connection, with what pauses() said before the accept
    // was made: one relaxed load unless a back-off runs.
    void onAccepted(unsigned pausesBefore) {
        if (backingOff_.load(std::memory_order_relaxed)) endBackOff(pausesBefore);
    }
    // From any loop, for an accept that failed with errno `error`; may write the accept-error
    // line.
    Retry onFailed(int error);

  private:
    void endBackOff(unsigned pausesBefore);

    const int fd_;
    const std::string name_;
    const Now now_;
    std::atomic<bool> backingOff_{false};
    std::atomic<unsigned> pauses_{0};
    std::mutex mutex_;  // guards the two below, and orders the accept-error lines
    std::chrono::milliseconds delay_{0};
    Clock::time_point pausedUntil_{};
};

}  // namespace http
