/*
 * Sends without raising SIGPIPE where MSG_NOSIGNAL exists, ends a socket's sending side, and
 * separates errno values worth another try from real failures.
 */
#include "http/backends/socket.h"

#include <sys/socket.h>

#include <cerrno>

namespace http {

ssize_t sendWithoutSignal(int fd, std::string_view bytes) {
#if defined(MSG_NOSIGNAL)
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    return ::send(fd, bytes.data(), bytes.size(), 0);
#endif
}

bool shutdownSending(int fd) {
    return ::shutdown(fd, SHUT_WR) == 0;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace http
