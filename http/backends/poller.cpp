#include "http/backends/poller.h"

#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/syscall.h>
#else
#include <sys/event.h>
#include <sys/time.h>
#endif

namespace http {

Poller::Poller(Poller&& other) noexcept : fd_(other.fd_) {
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
    event.events = EPOLLIN;
    event.data.ptr = owner;
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) != 0) return systemError("epoll_ctl", errno);
    return std::nullopt;
}

std::optional<Error> Poller::change(int fd, void* owner, Interest interest) {
    epoll_event event{};
    event.events = interest == Interest::read ? EPOLLIN : EPOLLOUT;
    event.data.ptr = owner;
    if (::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event) != 0) return systemError("epoll_ctl", errno);
    return std::nullopt;
}

Result<int> Poller::wait(Event (&events)[kMaxEvents], int timeoutMs) {
    epoll_event raw[kMaxEvents];
    // Directly, as the per-request socket calls are (socket.h): not as a cancellation point.
    const auto count =
        static_cast<int>(::syscall(SYS_epoll_pwait, fd_, raw, kMaxEvents, timeoutMs, nullptr, 0));
    if (count < 0) {
        if (errno == EINTR) return 0;
        return systemError("epoll_wait", errno);
    }
    for (int i = 0; i < count; ++i) {
        const std::uint32_t flags = raw[i].events;
        events[i] = {raw[i].data.ptr, (flags & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                     (flags & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0};
    }
    return count;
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
    EV_SET(&changes[1], fd, EVFILT_WRITE, EV_ADD | EV_DISABLE, 0, 0, owner);
    if (::kevent(fd_, changes, 2, nullptr, 0, nullptr) != 0) return systemError("kevent", errno);
    return std::nullopt;
}

std::optional<Error> Poller::change(int fd, void* owner, Interest interest) {
    const bool read = interest == Interest::read;
    struct kevent changes[2];
    EV_SET(&changes[0], fd, EVFILT_READ, read ? EV_ENABLE : EV_DISABLE, 0, 0, owner);
    EV_SET(&changes[1], fd, EVFILT_WRITE, read ? EV_DISABLE : EV_ENABLE, 0, 0, owner);
    if (::kevent(fd_, changes, 2, nullptr, 0, nullptr) != 0) return systemError("kevent", errno);
    return std::nullopt;
}

Result<int> Poller::wait(Event (&events)[kMaxEvents], int timeoutMs) {
    struct kevent raw[kMaxEvents];
    const timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000L};
    const int count =
        ::kevent(fd_, nullptr, 0, raw, kMaxEvents, timeoutMs < 0 ? nullptr : &timeout);
    if (count < 0) {
        if (errno == EINTR) return 0;
        return systemError("kevent", errno);
    }
    for (int i = 0; i < count; ++i) {
        const bool read = raw[i].filter == EVFILT_READ;
        const bool failed = (raw[i].flags & (EV_EOF | EV_ERROR)) != 0;
        events[i] = {raw[i].udata, read || failed, !read || failed};
    }
    return count;
}

#endif

}  // namespace http
