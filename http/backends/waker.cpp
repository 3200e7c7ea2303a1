/*
 * Lets one thread end another's wait by making a descriptor readable, through an eventfd counter
 * on Linux and a pipe elsewhere; open() has to succeed before wake() or drain() is called.
 */
#include "http/backends/waker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace http {

Waker::~Waker() {
    if (read_ >= 0) ::close(read_);
    // An eventfd is stored in both members, so it must be closed once: a second close could hit a
    // descriptor another thread has just been given.
    if (write_ >= 0 && write_ != read_) ::close(write_);
}

#if defined(__linux__)

std::optional<Error> Waker::open(Mode mode) {
    read_ = write_ = ::eventfd(0, EFD_CLOEXEC | (mode == Mode::polled ? EFD_NONBLOCK : 0));
    if (read_ < 0) return systemError("eventfd", errno);
    return std::nullopt;
}

void Waker::wake() const {
    const std::uint64_t one = 1;
    // A full counter already holds a wake-up.
    [[maybe_unused]] const ssize_t ignored = ::write(write_, &one, sizeof one);
}

void Waker::drain() const {
    std::uint64_t count = 0;
    // One read takes the whole counter and resets it to zero, so three wake-ups need no loop here.
    [[maybe_unused]] const ssize_t ignored = ::read(read_, &count, sizeof count);
}

#else

std::optional<Error> Waker::open(Mode mode) {
    int ends[2];
    if (::pipe(ends) != 0) return systemError("pipe", errno);
    read_ = ends[0];
    write_ = ends[1];
    for (int fd : ends) {
        const int flags = ::fcntl(fd, F_GETFL);
        const int wanted = mode == Mode::polled ? flags | O_NONBLOCK : flags;
        // Both ends are already in the members, so the destructor closes them after a failure
        // here.
        if (flags < 0 || ::fcntl(fd, F_SETFL, wanted) != 0 ||
            ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            return systemError("fcntl", errno);
        }
    }
    return std::nullopt;
}

void Waker::wake() const {
    const char signal = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t ignored = ::write(write_, &signal, 1);
}

void Waker::drain() const {
    char drained[64];
    // Only a non-blocking pipe ends this loop, by failing the read once it is empty.
    while (::read(read_, drained, sizeof drained) > 0) {
    }
}

#endif

}  // namespace http
