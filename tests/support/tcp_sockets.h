#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A TCP socket of this network namespace, as /proc/net/tcp and /proc/net/tcp6 show it.
struct TcpSocket {
    std::string inode;  // as a descriptor's link names it: "socket:[inode]"
    std::uint16_t localPort = 0;
    int state = 0;  // as the kernel numbers them: 1 ESTABLISHED ... 10 LISTEN, 11 CLOSING
    unsigned long toSend = 0;  // bytes queued to go out
    unsigned long unread = 0;  // bytes received and not yet read
};

inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;

// Every TCP socket of this network namespace, IPv4 and IPv6; none where /proc cannot be read.
std::vector<TcpSocket> tcpSockets();

}  // namespace testing_support
