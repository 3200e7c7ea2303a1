#pragma once

#include <cstdint>
#include <optional>

#if defined(__linux__)
#include <sys/epoll.h>
#else
#include <sys/event.h>
#endif

#include "http/loop/error.h"

namespace http {

// Level-triggered readiness of sockets for one event loop: epoll on Linux, kqueue on the BSDs
// and macOS. A registered socket waits either for input or for room to write, never both: a
// connection with output still pending reads nothing more until it has been sent.
class Poller {
  public:
    enum class Interest : std::uint8_t { read, write };

    // The system's own event, read through the functions below: the loop takes them as the
    // wait stored them, with nothing copied.
#if defined(__linux__)
    using Event = epoll_event;
    static void* owner(const Event& event) {
        return event.data.ptr;
    }
    // Input, end of file or an error.
    static bool readable(const Event& event) {
        return (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    }
    static bool writable(const Event& event) {
        return (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    }
#else
    using Event = struct kevent;
    static void* owner(const Event& event) {
        return event.udata;
    }
    static bool readable(const Event& event) {
        return event.filter == EVFILT_READ || failed(event);
    }
    static bool writable(const Event& event) {
        return event.filter != EVFILT_READ || failed(event);
    }
#endif

    static constexpr int kMaxEvents = 256;

    static Result<Poller> open();
    Poller(Poller&& other) noexcept;
    Poller& operator=(Poller&&) = delete;
    ~Poller();

    // Registers `fd` for input. Closing the descriptor removes it.
    [[nodiscard]] std::optional<Error> add(int fd, void* owner);
    // Registers a listening socket that several pollers share for input: where the system can,
    // an event wakes one of them, not all.
    [[nodiscard]] std::optional<Error> addExclusive(int fd, void* owner);
    [[nodiscard]] std::optional<Error> remove(int fd);
    [[nodiscard]] std::optional<Error> change(int fd, void* owner, Interest interest);
    // Waits up to `timeoutMs` (-1: no limit) and stores the events, how many in `count` (0 when
    // a signal interrupted the wait); fails where waiting is impossible.
    [[nodiscard]] std::optional<Error> wait(Event (&events)[kMaxEvents], int timeoutMs, int& count);

  private:
    explicit Poller(int fd) : fd_(fd) {}
#if !defined(__linux__)
    static bool failed(const Event& event) {
        return (event.flags & (EV_EOF | EV_ERROR)) != 0;
    }
#endif
    int fd_;
};

}  // namespace http
