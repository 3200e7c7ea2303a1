#include "http/server/server.h"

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
#include "base/sigpipe.h"
#include "http/backends/readiness_backend.h"

#if defined(HTTP_IO_URING)
#include "http/backends/uring_backend.h"
#endif

namespace http {

namespace {

using std::chrono::milliseconds;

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
    return std::max(1u, std::thread::hardware_concurrency());
}

#if defined(HTTP_IO_URING)
namespace {

// A ring that fails for want of descriptors says nothing of io_uring, and the readiness loop
// would need them as well: start-up ends instead. ENOMEM is not among these: it is how the kernel
// reports that the user's budget of locked memory for rings is spent, by this user's other
// processes too, and then the readiness loop serves as well.
bool isShortage(int error) {
    return error == EMFILE || error == ENFILE;
}

}  // namespace
#endif

Server::~Server() {
    for (auto& loop : loops_) loop->stop();
    loops_.clear();
    for (int fd : failurePipe_) {
        if (fd >= 0) ::close(fd);
    }
}

Result<std::unique_ptr<Server>> Server::start(std::string_view address, const Router& router) {
    // Loop threads inherit the signal mask: SIGPIPE's default action and an unblocked signal
    // must be in place before the first one starts, so that any thread's write to a vanished
    // reader of standard error ends the process.
    base::restoreDefaultSigpipe();
    // Read now, so that a log line written when no descriptor is free still has the local time.
    base::log::loadTimeZone();
    std::unique_ptr<Server> server(new Server(router));
    if (::pipe(server->failurePipe_) != 0) return systemError("pipe", errno);
    if (std::optional<Error> error = server->makeLoops()) return *error;
    for (auto& loop : server->loops_) loop->start();
    Result<Listener> listener = Listener::open(address);
    if (!listener.ok()) return listener.error();
    server->listener_.emplace(std::move(listener.value()));
    return server;
}

std::optional<Error> Server::makeLoops() {
    const unsigned count = usableCpuCount();
#if defined(HTTP_IO_URING)
    // Where the kernel lacks io_uring or forbids it (seccomp, kernel.io_uring_disabled), the first
    // ring already fails; where the rings' locked memory runs out, a later one. Epoll then serves
    // the same way.
    while (loops_.size() < count) {
        Result<std::unique_ptr<EventLoop>> ring =
            openUringLoop(router_, limits_, &Server::onLoopFailure, this);
        if (!ring.ok()) {
            if (isShortage(ring.error().code())) return ring.error();
            loops_.clear();
            break;
        }
        loops_.push_back(std::move(ring.value()));
    }
    if (!loops_.empty()) return std::nullopt;
#endif
    for (unsigned i = 0; i < count; ++i) {
        Result<std::unique_ptr<EventLoop>> loop =
            openReadinessLoop(router_, limits_, &Server::onLoopFailure, this);
        if (!loop.ok()) return loop.error();
        loops_.push_back(std::move(loop.value()));
    }
    return std::nullopt;
}

void Server::onLoopFailure(void* server, const Error& error) {
    auto& self = *static_cast<Server*>(server);
    {
        std::lock_guard lock(self.failureMutex_);
        if (!self.failure_) self.failure_.emplace(error);
    }
    const char signal = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(self.failurePipe_[1], &signal, 1);
}

Error Server::serve() {
    const Listener& listener = *listener_;
    std::optional<Error> error;
    milliseconds retryDelay{0};
    std::size_t nextLoop = 0;
    pollfd watched[2] = {{listener.fd(), POLLIN, 0}, {failurePipe_[0], POLLIN, 0}};
    while (!error) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno != EINTR) error.emplace(systemError("poll", errno));
            continue;
        }
        if (watched[1].revents != 0) {
            std::lock_guard lock(failureMutex_);
            error = failure_;
            break;
        }

        // Take in every connection that is waiting before polling again, so that a burst of
        // thousands is accepted at once.
        for (;;) {
            const int fd = acceptNonBlocking(listener.fd());
            if (fd >= 0) {
                retryDelay = milliseconds{0};
                configureAccepted(fd);
                loops_[nextLoop]->adopt(fd);
                nextLoop = (nextLoop + 1) % loops_.size();
                continue;
            }
            const int code = errno;
            if (skipsConnection(code)) continue;
            if (code == EAGAIN || code == EWOULDBLOCK) break;
            const std::string text =
                "accept tcp " + listener.localAddress() + ": accept: " + systemErrorText(code);
            if (!isTemporary(code)) {
                error.emplace(text);
                break;
            }
            retryDelay = retryDelay.count() == 0 ? kFirstRetryDelay
                                                 : std::min(retryDelay * 2, kMaxRetryDelay);
            base::log::println("http: Accept error: " + text + "; retrying in " +
                               formatDelay(retryDelay));
            std::this_thread::sleep_for(retryDelay);
        }
    }

    return *error;
}

Error listenAndServe(std::string_view address) {
    Result<std::unique_ptr<Server>> server = Server::start(address);
    if (!server.ok()) return server.error();
    return server.value()->serve();
}

}  // namespace http
