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
    if (std::optional<Error> error = poller_->add(waker_.fd(), nullptr)) return error;
    readBuffer_.reset(new char[kReadBufferSize]);
    return std::nullopt;
}

std::optional<Error> ReadinessBackend::wait(int timeoutMs) {
    Result<int> count = poller_->wait(events_, timeoutMs);
    if (!count.ok()) {
        ready_ = 0;
        return count.error();
    }
    ready_ = count.value();
    return std::nullopt;
}

ReadinessBackend::ReceiveResult ReadinessBackend::receiveInto(int fd) {
    const ssize_t n = ::recv(fd, readBuffer_.get(), kReadBufferSize, 0);
    if (n > 0) return {ReceiveResult::Kind::bytes, static_cast<std::size_t>(n)};
    if (n == 0) return {ReceiveResult::Kind::ended};
    return {wouldBlock(errno) ? ReceiveResult::Kind::none : ReceiveResult::Kind::broken};
}

SendResult ReadinessBackend::send(Slot& slot, std::string_view bytes) {
    const ssize_t n = sendWithoutSignal(slot.fd, bytes);
    if (n >= 0) return {SendResult::Kind::taken, static_cast<std::size_t>(n)};
    if (!wouldBlock(errno)) return {SendResult::Kind::failed};
    // Nothing more is read until the client has taken the rest.
    if (!setInterest(slot, Poller::Interest::write)) return {SendResult::Kind::failed};
    return {SendResult::Kind::later};
}

bool ReadinessBackend::linger(Slot& slot) {
    return shutdownSending(slot.fd) && setInterest(slot, Poller::Interest::read);
}

void ReadinessBackend::closeSocket(int fd) {
    ::close(fd);  // which also ends its registration
}

bool ReadinessBackend::setInterest(Slot& slot, Poller::Interest interest) {
    if (slot.io.interest == interest) return true;
    if (poller_->change(slot.fd, &slot, interest)) return false;
    slot.io.interest = interest;
    return true;
}

Result<std::unique_ptr<EventLoop>> openReadinessLoop(const Router& router, const Limits& limits,
                                                     EventLoop::FailureSink onFailure,
                                                     void* context) {
    return LoopCore<ReadinessBackend>::open(router, limits, onFailure, context);
}

}  // namespace http
