#pragma once

#include <cstdint>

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

    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Registers `fd` for input. Closing the descriptor removes it.
    void add(int fd, void* owner);
    void change(int fd, void* owner, Interest interest);
    // Waits up to `timeoutMs` (-1: no limit) and returns how many events were stored.
    int wait(Event (&events)[kMaxEvents], int timeoutMs);

private:
    int fd_;
};

}  // namespace http
