// Runs WRAPPED_PROGRAM (fixed at build time) with these arguments where io_uring is forbidden, as
// container runtimes and hardened systems forbid it: io_uring_setup fails with ENOSYS, for the
// program and all its threads.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/refuse_calls.h"

int main(int, char** argv) {
    if (!testing_support::refuseCalls({__NR_io_uring_setup}, ENOSYS)) return 1;
    ::execv(WRAPPED_PROGRAM, argv);
    std::perror("without_io_uring: exec");
    return 1;
}
