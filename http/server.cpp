/*
 * Accepts TCP connections on the thread that calls serve() and deals the sockets out in turn to a
 * set of workers, one per usable CPU. listen() has to succeed first, because serve() reads
 * listener_ without checking it. Within serve() the workers start before the first accept, then
 * the listener is polled and drained, and an accept error leads to a skip, another poll, a
 * back-off or the end. Only that last kind closes the listener, stops the workers and returns.
 */
#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "base/log.h"
#include "http/worker.h"

namespace http {

namespace {

using std::chrono::milliseconds;

// An int object because setsockopt() reads the option's value through a pointer to it.
constexpr int kKeepAliveSeconds = 15;
constexpr milliseconds kFirstRetryDelay{5};
constexpr milliseconds kMaxRetryDelay{1000};

// No-delay and keep-alive probes after 15 s of silence, every 15 s, on each accepted socket.
void configureAccepted(int fd) {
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
#if defined(SO_NOSIGPIPE)
    // Without MSG_NOSIGNAL, a write to a vanished peer must not raise SIGPIPE, which this process
    // keeps at its default action.
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

int acceptNonBlocking(int listenFd) {
#if defined(__linux__)
    // Both flags are set by the accepting call itself, so the descriptor never exists without
    // them.
    return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
#endif
}

// Failures that concern one pending connection, not the listener: try the next one at once.
// Linux reports the pending connection's network errors from accept itself.
bool skipsConnection(int error) {
    // An error listed here costs neither a delay nor a log line. ENONET is guarded because not
    // every system defines it.
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
#if defined(ENONET)
        case ENONET:
#endif
            return true;
        default:
            return false;
    }
}

// Resource shortages that pass: retry after a growing delay.
bool isTemporary(int error) {
    return error == EMFILE || error == ENFILE || error == ETIMEDOUT || error == ENOBUFS ||
           error == ENOMEM;
}

// Whole seconds print as seconds, anything else as milliseconds: 1000 gives "1s", 640 gives
// "640ms" and 1500 gives "1500ms".
std::string formatDelay(milliseconds delay) {
    if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0) {
        return std::to_string(delay.count() / 1000) + "s";
    }
    return std::to_string(delay.count()) + "ms";
}

}  // namespace

unsigned usableCpuCount() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    // Also reached when the affinity mask cannot be read. hardware_concurrency() may return 0 for
    // "unknown"; the maximum keeps at least one worker, which the modulo in serve() depends on.
    return std::max(1u, std::thread::hardware_concurrency());
}

Server::Server(const Router& router) : router_(router) {}

// Defined here, where Worker is a complete type: the unique_ptrs in workers_ could not destroy one
// that the header only declares.
Server::~Server() = default;

std::optional<Error> Server::listen(std::string_view address) {
    std::optional<Error> error;
    Listener listener = Listener::open(address, error);
    // A failed open leaves listener_ as it was.
    if (!error) listener_.emplace(std::move(listener));
    return error;
}

Error Server::serve() {
    const unsigned workerCount = usableCpuCount();
    for (unsigned i = 0; i < workerCount; ++i) {
        workers_.push_back(std::make_unique<Worker>(router_));
        workers_.back()->start();
    }

    std::optional<Error> error;
    milliseconds retryDelay{0};
    pollfd watched{listener_->fd(), POLLIN, 0};
    while (!error) {
        // Waits without a timeout; a poll that fails, for instance because a signal interrupted
        // it, is repeated.
        if (::poll(&watched, 1, -1) < 0) continue;

        // Take in every connection that is waiting before polling again, so that a burst of
        // thousands is accepted at once.
        for (;;) {
            const int fd = acceptNonBlocking(listener_->fd());
            if (fd >= 0) {
                // One success ends the back-off, so the next shortage starts again at 5 ms.
                retryDelay = milliseconds{0};
                configureAccepted(fd);
                workers_[nextWorker_]->adopt(fd);
                // Round robin: with four workers the sockets go to 0, 1, 2, 3 and then 0 again.
                nextWorker_ = (nextWorker_ + 1) % workers_.size();
                continue;
            }
            // Saved first, since the calls below may overwrite errno.
            const int code = errno;
            if (skipsConnection(code)) continue;
            if (code == EAGAIN || code == EWOULDBLOCK) break;
            const std::string text = "accept tcp " + listener_->localAddress() +
                                     ": accept: " + systemErrorText(code);
            if (!isTemporary(code)) {
                error.emplace(text);
                break;
            }
            // Repeated shortages wait 5, 10, 20 ms and so on up to 640 ms, then 1000 ms each time,
            // because 1280 is capped.
            retryDelay = retryDelay.count() == 0 ? kFirstRetryDelay
                                                 : std::min(retryDelay * 2, kMaxRetryDelay);
            base::log::println("http: Accept error: " + text + "; retrying in " +
                               formatDelay(retryDelay));
            std::this_thread::sleep_for(retryDelay);
        }
    }

    listener_->close();
    // Every worker is told to stop before the first one is destroyed.
    for (auto& worker : workers_) worker->stop();
    workers_.clear();
    return *error;
}

Error listenAndServe(std::string_view address) {
    Server server;
    if (std::optional<Error> error = server.listen(address)) return *error;
    return server.serve();
}

}  // namespace http
