/*
 * Wraps one epoll or kqueue descriptor, chosen at compile time, behind the same set of calls. The
 * owner pointer given at registration comes back with each event, which is how the caller finds
 * what became ready. Failures return as an Error made from the call's name and errno, except an
 * interrupted wait, which counts as success with no events.
 */
#include "http/backends/poller.h"

#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include "base/system_call.h"
#else
#include <sys/time.h>
#endif

namespace http {

Poller::Poller(Poller&& other) noexcept : fd_(other.fd_) {
    // The source gives up the descriptor: -1 keeps its destructor from closing what this object
    // now owns.
    other.fd_ = -1;
}

Poller::~Poller() {
    if (fd_ >= 0) ::close(fd_);
}

#if defined(__linux__)

Result<Poller> Poller::open() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return systemError("epoll_create1", errno);
    return Poller(fd);
}

std::optional<Error> Poller::add(int fd, void* owner) {
    epoll_event event{};
    // Without EPOLLET this is level-triggered: input left unread is reported again by the next
    // wait.
    event.events = EPOLLIN;
    event.data.ptr = owner;
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) != 0) return systemError("epoll_ctl", errno);
    return std::nullopt;
}

std::optional<Error> Poller::addExclusive(int fd, void* owner) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = owner;
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) != 0) return systemError("epoll_ctl", errno);
    return std::nullopt;
}

std::optional<Error> Poller::remove(int fd) {
    if (::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) return systemError("epoll_ctl", errno);
    return std::nullopt;
}

std::optional<Error> Poller::change(int fd, void* owner, Interest interest) {
    epoll_event event{};
    // EPOLL_CTL_MOD replaces the whole registration, so one interest drops the other and the owner
    // has to be passed again. Hang-ups and errors are reported under either.
    event.events = interest == Interest::read ? EPOLLIN : EPOLLOUT;
    event.data.ptr = owner;
    if (::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event) != 0) return systemError("epoll_ctl", errno);
    return std::nullopt;
}

std::optional<Error> Poller::wait(Event (&events)[kMaxEvents], int timeoutMs, int& count) {
    // Directly (base/system_call.h), as the per-request socket calls are.
    count = static_cast<int>(
        base::systemCall(SYS_epoll_pwait, fd_, events, kMaxEvents, timeoutMs, nullptr, 0));
    if (count >= 0) return std::nullopt;
    // Zero keeps a caller that loops up to count away from stale events.
    count = 0;
    if (errno == EINTR) return std::nullopt;
    return systemError("epoll_wait", errno);
}

#else

Result<Poller> Poller::open() {
    const int fd = ::kqueue();
    if (fd < 0) return systemError("kqueue", errno);
    return Poller(fd);
}

std::optional<Error> Poller::add(int fd, void* owner) {
    struct kevent changes[2];
    EV_SET(&changes[0], fd, EVFILT_READ, EV_ADD | EV_ENABLE, 0, 0, owner);
    // Added disabled, so that change() only has to switch the two filters, and a socket with
    // nothing to send causes no events.
    EV_SET(&changes[1], fd, EVFILT_WRITE, EV_ADD | EV_DISABLE, 0, 0, owner);
    if (::kevent(fd_, changes, 2, nullptr, 0, nullptr) != 0) return systemError("kevent", errno);
    return std::nullopt;
}

std::optional<Error> Poller::addExclusive(int fd, void* owner) {
    struct kevent change;
    EV_SET(&change, fd, EVFILT_READ, EV_ADD | EV_ENABLE, 0, 0, owner);
    if (::kevent(fd_, &change, 1, nullptr, 0, nullptr) != 0) return systemError("kevent", errno);
    return std::nullopt;
}

std::optional<Error> Poller::remove(int fd) {
    struct kevent change;
    // Matches addExclusive(), which registers the read filter alone.
    EV_SET(&change, fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
    if (::kevent(fd_, &change, 1, nullptr, 0, nullptr) != 0) return systemError("kevent", errno);
    return std::nullopt;
}

std::optional<Error> Poller::change(int fd, void* owner, Interest interest) {
    const bool read = interest == Interest::read;
    struct kevent changes[2];
    // The two changes are opposites, so exactly one filter is enabled afterwards.
    EV_SET(&changes[0], fd, EVFILT_READ, read ? EV_ENABLE : EV_DISABLE, 0, 0, owner);
    EV_SET(&changes[1], fd, EVFILT_WRITE, read ? EV_DISABLE : EV_ENABLE, 0, 0, owner);
    if (::kevent(fd_, changes, 2, nullptr, 0, nullptr) != 0) return systemError("kevent", errno);
    return std::nullopt;
}

std::optional<Error> Poller::wait(Event (&events)[kMaxEvents], int timeoutMs, int& count) {
    // For example, 1500 ms becomes 1 s and 500,000,000 ns. A negative timeout makes no valid
    // timespec, so a null pointer is passed instead, which waits without limit.
    const timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000L};
    count = ::kevent(fd_, nullptr, 0, events, kMaxEvents, timeoutMs < 0 ? nullptr : &timeout);
    if (count >= 0) return std::nullopt;
    count = 0;
    if (errno == EINTR) return std::nullopt;
    return systemError("kevent", errno);
}

#endif

}  // namespace http
