#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/loop/error.h"

namespace http {

// A non-blocking TCP listening socket on every local address: one dual-stack IPv6 socket where
// the system allows it, else IPv4.
class Listener {
  public:
    // `address` is ":PORT" (":0" picks a free port).
    static Result<Listener> open(std::string_view address);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    ~Listener();

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // How the listener names itself in accept errors: "[::]:8080" or "0.0.0.0:8080".
    const std::string& localAddress() const { return localAddress_; }

  private:
    Listener() = default;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string localAddress_;
};

// The longest queue of pending connections the system allows, capped at 65,535; 128 where it
// cannot be read.
int maxListenBacklog();

}  // namespace http
