#pragma once

#include <cstdint>
#include <optional>

#include "http/loop/error.h"

namespace http {

// Level-triggered readiness of sockets for one event loop: epoll on Linux, kqueue on the BSDs
// and macOS. A registered socket waits either for input or for room to write, never both: a
// connection with output still pending reads nothing more until it has been sent.
class Poller {
  public:
    enum class Interest : std::uint8_t { read, write };

    struct Event {
        void* owner;
        bool readable;  // input, end of file or an error
        bool writable;
    };

    static constexpr int kMaxEvents = 256;

    static Result<Poller> open();
    Poller(Poller&& other) noexcept;
    Poller& operator=(Poller&&) = delete;
    ~Poller();

    // Registers `fd` for input. Closing the descriptor removes it.
    [[nodiscard]] std::optional<Error> add(int fd, void* owner);
    [[nodiscard]] std::optional<Error> change(int fd, void* owner, Interest interest);
    // Waits up to `timeoutMs` (-1: no limit) and stores the events; returns how many (0 when a
    // signal interrupted the wait), or the error that makes waiting impossible.
    Result<int> wait(Event (&events)[kMaxEvents], int timeoutMs);

  private:
    explicit Poller(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace http
