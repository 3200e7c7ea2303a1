/*
 * Wraps the platform's readiness queue, epoll on Linux and kqueue elsewhere, behind one set of
 * methods. add() registers a descriptor together with an owner pointer, change() switches it
 * between input and output, and wait() hands the pointer back with each event. Errors and hang-ups
 * come out as both readable and writable, so the owner hears of them whichever direction it waits
 * for.
 */
#include "http/poller.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#if defined(__linux__)
#include <sys/epoll.h>
#else
#include <sys/event.h>
#include <sys/time.h>
#endif

namespace http {

#if defined(__linux__)

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) std::abort();
}

Poller::~Poller() { ::close(fd_); }

void Poller::add(int fd, void* owner) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = owner;
    ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event);
}

void Poller::change(int fd, void* owner, Interest interest) {
    epoll_event event{};
    event.events = interest == Interest::read ? EPOLLIN : EPOLLOUT;
    // EPOLL_CTL_MOD replaces the stored data as well as the event mask, so the owner has to be
    // given again.
    event.data.ptr = owner;
    ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event);
}

int Poller::wait(Event (&events)[kMaxEvents], int timeoutMs) {
    epoll_event raw[kMaxEvents];
    int count = ::epoll_wait(fd_, raw, kMaxEvents, timeoutMs);
    if (count < 0) return 0;  // EINTR: the caller simply goes round again
    for (int i = 0; i < count; ++i) {
        const std::uint32_t flags = raw[i].events;
        events[i] = {raw[i].data.ptr, (flags & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                     (flags & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0};
    }
    return count;
}

#else

Poller::Poller() : fd_(::kqueue()) {
    if (fd_ < 0) std::abort();
}

Poller::~Poller() { ::close(fd_); }

void Poller::add(int fd, void* owner) {
    struct kevent changes[2];
    EV_SET(&changes[0], fd, EVFILT_READ, EV_ADD | EV_ENABLE, 0, 0, owner);
    // The write filter is added disabled, because change() only enables and disables filters that
    // already exist.
    EV_SET(&changes[1], fd, EVFILT_WRITE, EV_ADD | EV_DISABLE, 0, 0, owner);
    ::kevent(fd_, changes, 2, nullptr, 0, nullptr);
}

void Poller::change(int fd, void* owner, Interest interest) {
    const bool read = interest == Interest::read;
    struct kevent changes[2];
    EV_SET(&changes[0], fd, EVFILT_READ, read ? EV_ENABLE : EV_DISABLE, 0, 0, owner);
    EV_SET(&changes[1], fd, EVFILT_WRITE, read ? EV_DISABLE : EV_ENABLE, 0, 0, owner);
    ::kevent(fd_, changes, 2, nullptr, 0, nullptr);
}

int Poller::wait(Event (&events)[kMaxEvents], int timeoutMs) {
    struct kevent raw[kMaxEvents];
    // 1500 ms becomes 1 s and 500,000,000 ns; a negative timeout is passed as a null pointer
    // instead, which waits without limit.
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000L};
    int count = ::kevent(fd_, nullptr, 0, raw, kMaxEvents, timeoutMs < 0 ? nullptr : &timeout);
    if (count < 0) return 0;
    for (int i = 0; i < count; ++i) {
        const bool read = raw[i].filter == EVFILT_READ;
        const bool failed = (raw[i].flags & (EV_EOF | EV_ERROR)) != 0;
        events[i] = {raw[i].udata, read || failed, !read || failed};
    }
    return count;
}

#endif

}  // namespace http
