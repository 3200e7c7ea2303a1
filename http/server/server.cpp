#include "http/server/server.h"

#include <algorithm>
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
}

Result<std::unique_ptr<Server>> Server::start(std::string_view address, const Router& router) {
    // Loop threads inherit the signal mask: SIGPIPE's default action and an unblocked signal
    // must be in place before the first one starts, so that any thread's write to a vanished
    // reader of standard error ends the process.
    base::restoreDefaultSigpipe();
    // Read now, so that a log line written when no descriptor is free still has the local time.
    base::log::loadTimeZone();
    std::unique_ptr<Server> server(new Server(router));
    if (std::optional<Error> error = server->makeLoops()) return *error;
    Result<Listener> listener = Listener::open(address);
    if (!listener.ok()) return listener.error();
    server->listener_.emplace(std::move(listener.value()));
    server->source_.emplace(server->listener_->fd(), server->listener_->localAddress());
    server->startLoops();
    return server;
}

// Loop i is pinned to the i-th CPU of the affinity mask: a thread starts with its creator's
// mask, so this thread takes each loop's CPU in turn while it starts that loop, then its own
// mask again. Elsewhere the loops go where the system puts them.
void Server::startLoops() {
#if defined(__linux__)
    cpu_set_t own;
    CPU_ZERO(&own);
    // Read by the mask itself, not the call's result, which ThreadSanitizer's wrapper of the
    // call reports as the kernel's (the mask's size in bytes).
    [[maybe_unused]] const int read = ::sched_getaffinity(0, sizeof own, &own);
    const bool pin = CPU_COUNT(&own) > 0;
    std::size_t cpu = 0;
    for (auto& loop : loops_) {
        while (pin && cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &own)) ++cpu;
        if (pin && cpu < CPU_SETSIZE) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu++, &one);
            // Best-effort: an unpinned loop serves as well.
            [[maybe_unused]] const int pinned = ::sched_setaffinity(0, sizeof one, &one);
        }
        loop->startAccepting(*source_);
    }
    if (pin) [[maybe_unused]]
        const int restored = ::sched_setaffinity(0, sizeof own, &own);
#else
    for (auto& loop : loops_) loop->startAccepting(*source_);
#endif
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
    std::lock_guard lock(self.failureMutex_);
    if (!self.failure_) self.failure_.emplace(error);
    self.failed_.notify_one();
}

Error Server::serve() {
    std::unique_lock lock(failureMutex_);
    failed_.wait(lock, [this] { return failure_.has_value(); });
    return *failure_;
}

Error listenAndServe(std::string_view address) {
    Result<std::unique_ptr<Server>> server = Server::start(address);
    if (!server.ok()) return server.error();
    return server.value()->serve();
}

}  // namespace http
