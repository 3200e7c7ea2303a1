#include "http/loop/accept_source.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/log.h"

namespace http {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetryDelay{5};
constexpr milliseconds kMaxRetryDelay{1000};

// Failures that concern one pending connection, not the listener: try the next one at once.
// Linux reports the pending connection's network errors from accept itself.
bool skipsConnection(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
#if defined(ENONET)
        case ENONET:
#endif
            return true;
        default:
            return false;
    }
}

// Resource shortages that pass: retry after a growing delay.
bool isTemporary(int error) {
    return error == EMFILE || error == ENFILE || error == ETIMEDOUT || error == ENOBUFS ||
           error == ENOMEM;
}

std::string formatDelay(milliseconds delay) {
    if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0) {
        return std::to_string(delay.count() / 1000) + "s";
    }
    return std::to_string(delay.count()) + "ms";
}

}  // namespace

AcceptSource::Retry AcceptSource::onFailed(int error) {
    if (skipsConnection(error)) return {Retry::Kind::now};
    const std::string text = "accept tcp " + name_ + ": accept: " + systemErrorText(error);
    if (!isTemporary(error)) return {Retry::Kind::never, {}, Error(text, error)};
    std::lock_guard lock(mutex_);
    // Read under the lock: the loops see the pause begin and end in one order.
    const Clock::time_point now = now_();
    if (now < pausedUntil_) return {Retry::Kind::at, pausedUntil_};
    delay_ = delay_.count() == 0 ? kFirstRetryDelay : std::min(delay_ * 2, kMaxRetryDelay);
    pausedUntil_ = now + delay_;
    pauses_.fetch_add(1, std::memory_order_relaxed);
    backingOff_.store(true, std::memory_order_relaxed);
    base::log::println("http: Accept error: " + text + "; retrying in " + formatDelay(delay_));
    return {Retry::Kind::at, pausedUntil_};
}

// Only by an accept made after the pause: one that another loop made before the pause began
// may be reported during it, or, where that loop was held up, after it.
void AcceptSource::endBackOff(unsigned pausesBefore) {
    std::lock_guard lock(mutex_);
    if (pausesBefore != pauses_.load(std::memory_order_relaxed) || now_() < pausedUntil_) return;
    delay_ = milliseconds{0};
    pausedUntil_ = {};
    backingOff_.store(false, std::memory_order_relaxed);
}

}  // namespace http
