/*
 * Keeps trying to connect to a loopback port on a background thread and holds the first connection
 * open; stopping_ ends the retries from outside, and accepted_ tells waiters that one succeeded.
 */
#include "tests/support/port_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

PortWatch::PortWatch(std::uint16_t port, std::function<void()> onFirst)
    : onFirst_(std::move(onFirst)), thread_([this, port] { watch(port); }) {}

PortWatch::~PortWatch() {
    // The join in stop() comes first, so the thread can no longer write connection_ when it is
    // read here.
    stop();
    if (connection_ >= 0) ::close(connection_);
}

void PortWatch::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

bool PortWatch::waitForAccept(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!accepted_) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void PortWatch::watch(std::uint16_t port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    while (!stopping_) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
            connection_ = fd;
            if (onFirst_) onFirst_();
            // Set last, so a waiter that sees it also sees everything onFirst_ did.
            accepted_ = true;
            return;
        }
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(100us);
    }
}

}  // namespace testing_support
