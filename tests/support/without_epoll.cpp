// Runs WRAPPED_PROGRAM (fixed at build time) with these arguments where epoll is refused:
// epoll_create1 (and epoll_create, where the system has it) fails with ENOSYS, for the program
// and all its threads. A server that tries to fall back from io_uring to epoll then says so.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/refuse_calls.h"

int main(int, char** argv) {
    const bool refused = testing_support::refuseCalls(
        {
#if defined(__NR_epoll_create)
            __NR_epoll_create,
#endif
                __NR_epoll_create1
        },
        ENOSYS);
    if (!refused) return 1;
    ::execv(WRAPPED_PROGRAM, argv);
    std::perror("without_epoll: exec");
    return 1;
}
