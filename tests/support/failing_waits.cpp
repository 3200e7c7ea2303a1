// Runs WRAPPED_PROGRAM (fixed at build time) with these arguments where every wait of an event
// loop fails, epoll's and io_uring's alike, with EIO: the loops cannot go on, whichever the
// program runs.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/refuse_calls.h"

int main(int, char** argv) {
    const bool refused = testing_support::refuseCalls(
        {
#if defined(__NR_epoll_wait)
            __NR_epoll_wait,
#endif
                __NR_epoll_pwait, __NR_epoll_pwait2, __NR_io_uring_enter
        },
        EIO);
    if (!refused) return 1;
    ::execv(WRAPPED_PROGRAM, argv);
    std::perror("failing_waits: exec");
    return 1;
}
