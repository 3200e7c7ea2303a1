#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#if defined(__linux__)
#include "base/system_call.h"
#endif

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace http {

// The socket calls both backends make the same way; inline, as they are made for every request,
// and on Linux made directly (base/system_call.h).

// A send that never raises SIGPIPE: MSG_NOSIGNAL where the system has it, else the socket's
// SO_NOSIGPIPE, which the accept loop sets.
inline ssize_t sendWithoutSignal(int fd, std::string_view bytes) {
#if defined(__linux__)
    return base::systemCall(SYS_sendto, fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, nullptr, 0);
#elif defined(MSG_NOSIGNAL)
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    return ::send(fd, bytes.data(), bytes.size(), 0);
#endif
}

inline ssize_t receive(int fd, char* into, std::size_t room) {
#if defined(__linux__)
    return base::systemCall(SYS_recvfrom, fd, into, room, 0, nullptr, nullptr);
#else
    return ::recv(fd, into, room, 0);
#endif
}

// Ends the sending side, so that the client sees the end of the answer while its input is still
// read; false where the connection is already gone.
[[nodiscard]] inline bool shutdownSending(int fd) {
    return ::shutdown(fd, SHUT_WR) == 0;
}

// A failure that only means "not now".
inline bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace http
