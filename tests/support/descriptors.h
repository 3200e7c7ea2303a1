#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A process's open descriptors, as /proc shows them, split into its TCP connections and what it
// holds for itself: standard streams, listening sockets, event loops, pipes.
struct Descriptors {
    // What it holds for itself, sorted, each as its link names it with the number of a socket or
    // pipe left out: "socket", "pipe", "anon_inode:[io_uring]", "/dev/null", ...
    std::vector<std::string> own;
    int highest = -1;     // the highest descriptor number among those
    int connections = 0;  // sockets that are not listening
};

// Empty where they cannot be read: no /proc, or a sandbox that hides them.
std::optional<Descriptors> descriptorsOf(pid_t pid);

// The process's descriptors, one line each in their order, a TCP socket's with its state and
// the bytes queued each way, e.g. "fd 37: socket:[9101]: CLOSE_WAIT, 0 bytes to send, 0 unread".
// For a failure message.
std::string describeDescriptors(pid_t pid);

}  // namespace testing_support
