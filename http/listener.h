#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// An error as a value: the text is what the server logs, e.g.
// "listen tcp :8080: bind: address already in use".
class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The system's text for an errno value, with its first letter in lower case as errors read
// when they are embedded in a longer message ("bind: address already in use").
std::string systemErrorText(int error);

// A non-blocking TCP listening socket on every local address: one dual-stack IPv6 socket where
// the system allows it, else IPv4.
class Listener {
public:
    // `address` is ":PORT" (":0" picks a free port).
    static Listener open(std::string_view address, std::optional<Error>& error);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    ~Listener();

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // How the listener names itself in accept errors: "[::]:8080" or "0.0.0.0:8080".
    const std::string& localAddress() const { return localAddress_; }
    void close();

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
