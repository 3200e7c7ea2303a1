#pragma once

#include <optional>

#include "http/loop/error.h"

namespace http {

// The descriptor that wakes a loop from its wait, written from any thread: an eventfd on Linux,
// a pipe elsewhere. Wake-ups before the loop reads coalesce.
class Waker {
  public:
    enum class Mode { polled, blocking };

    Waker() = default;
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // `polled`: non-blocking, for a readiness loop that drains it; `blocking`: for a loop whose
    // read of it waits in the kernel.
    [[nodiscard]] std::optional<Error> open(Mode mode);
    int fd() const { return read_; }
    void wake() const;
    // Takes the pending wake-ups of a polled waker.
    void drain() const;

  private:
    int read_ = -1;
    int write_ = -1;  // the same descriptor as read_ where it is an eventfd
};

}  // namespace http
