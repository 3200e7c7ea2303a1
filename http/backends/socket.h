#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <string_view>

namespace http {

// The socket calls both backends make the same way; inline, as they are made for every request.

// A send that never raises SIGPIPE: MSG_NOSIGNAL where the system has it, else the socket's
// SO_NOSIGPIPE, which the accept loop sets.
inline ssize_t sendWithoutSignal(int fd, std::string_view bytes) {
#if defined(MSG_NOSIGNAL)
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    return ::send(fd, bytes.data(), bytes.size(), 0);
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
