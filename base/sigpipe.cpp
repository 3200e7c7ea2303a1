/*
 * Undoes an ignored and a blocked SIGPIPE separately, since exec hands down both the ignored
 * disposition and the signal mask.
 */
#include "base/sigpipe.h"

#include <csignal>

namespace base {

void restoreDefaultSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);

    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
}

}  // namespace base
