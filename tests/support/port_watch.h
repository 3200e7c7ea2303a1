#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace testing_support {

using namespace std::chrono_literals;

// Watches a loopback port from a thread of its own: it tries to connect every 100 µs from its
// construction until one connect succeeds or stop() is called, and keeps that connection open
// (an idle client) until it is destroyed. `onFirst` runs on that thread right after the connect,
// to see the server at the first moment its port accepts.
class PortWatch {
  public:
    explicit PortWatch(std::uint16_t port, std::function<void()> onFirst = {});
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    void stop();
    // Whether the port has accepted, and onFirst has returned.
    bool accepted() const { return accepted_.load(); }
    // Waits until it has; false if `limit` passed first.
    bool waitForAccept(std::chrono::milliseconds limit = 5000ms) const;

  private:
    void watch(std::uint16_t port);

    std::function<void()> onFirst_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepted_{false};
    int connection_ = -1;  // kept open; the thread's until it is joined
    std::thread thread_;
};

}  // namespace testing_support
