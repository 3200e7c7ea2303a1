/*
 * Sets up the poller, the waker and the read buffer of the readiness loop, and holds the steps
 * that change a registration or end a socket. Opening stops at the first error and returns it.
 */
#include "http/backends/readiness_backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http/backends/socket.h"

namespace http {

std::optional<Error> ReadinessBackend::open() {
    Result<Poller> poller = Poller::open();
    if (!poller.ok()) return poller.error();
    poller_.emplace(std::move(poller.value()));
    if (std::optional<Error> error = waker_.open(Waker::Mode::polled)) return error;
    // The null owner is how dispatch() tells the waker from sockets.
    if (std::optional<Error> error = poller_->add(waker_.fd(), nullptr)) return error;
    readBuffer_.reset(new char[kReadBufferSize]);
    return std::nullopt;
}

bool ReadinessBackend::linger(Slot& slot) {
    // Sending ends first; if that fails, the interest stays as it was.
    return shutdownSending(slot.fd) && setInterest(slot, Poller::Interest::read);
}

void ReadinessBackend::closeSocket(int fd) {
    ::close(fd);  // which also ends its registration
}

bool ReadinessBackend::changeInterest(Slot& slot, Poller::Interest interest) {
    if (poller_->change(slot.fd, &slot, interest)) return false;
    // Recorded only after the poller took the change, because setInterest() skips the call when
    // the record already matches.
    slot.io.interest = interest;
    return true;
}

Result<std::unique_ptr<EventLoop>> openReadinessLoop(const Router& router, const Limits& limits,
                                                     EventLoop::FailureSink onFailure,
                                                     void* context) {
    return LoopCore<ReadinessBackend>::open(router, limits, onFailure, context);
}

}  // namespace http
