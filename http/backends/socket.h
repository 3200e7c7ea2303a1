#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#if defined(__linux__)
#include "base/system_call.h"
#else
#include <fcntl.h>
#endif

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace http {

// The socket calls both backends make the same way; inline, as they are made for every request,
// and on Linux made directly (base/system_call.h).

// The options of every connection: no-delay, and keep-alive probes after 15 s of silence, every
// 15 s. Best-effort: a connection serves without them. Linux copies them from the listening
// socket to each accepted one, so there they are set once, on the listener; elsewhere on each
// connection as well (acceptConnection).
inline void setConnectionOptions(int fd) {
    constexpr int kKeepAliveSeconds = 15;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
#elif defined(TCP_KEEPALIVE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
#endif
#if defined(TCP_KEEPINTVL)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
#endif
}

// A pending connection of `listenFd`, non-blocking and closed on exec, with the connection
// options; -1 with errno set where there is none or accepting fails.
inline int acceptConnection(int listenFd) {
#if defined(__linux__)
    return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        setConnectionOptions(fd);
#if defined(SO_NOSIGPIPE)
        // Without MSG_NOSIGNAL, a write to a vanished peer must not raise SIGPIPE, which this
        // process keeps at its default action.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    }
    return fd;
#endif
}

// Hands up to `most` waiting connections of `listenFd` to the core (onAccepted), `taken` of
// them; returns 0 when none is left waiting or `most` were taken, else the errno of the accept
// that failed, which the caller reports once it has stopped accepting.
template <class Core>
int acceptWaiting(int listenFd, int most, Core& core, int& taken) {
    for (taken = 0; taken < most; ++taken) {
        const int fd = acceptConnection(listenFd);
        if (fd >= 0) {
            core.onAccepted(fd);
            continue;
        }
        const int error = errno;
        return error == EAGAIN || error == EWOULDBLOCK ? 0 : error;
    }
    return 0;
}

// A send that never raises SIGPIPE: MSG_NOSIGNAL where the system has it, else the socket's
// SO_NOSIGPIPE, which acceptConnection sets.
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
