#pragma once

#include <sys/types.h>

#include <string_view>

namespace http {

// The socket calls both backends make the same way.

// A send that never raises SIGPIPE: MSG_NOSIGNAL where the system has it, else the socket's
// SO_NOSIGPIPE, which the accept loop sets.
ssize_t sendWithoutSignal(int fd, std::string_view bytes);

// Ends the sending side, so that the client sees the end of the answer while its input is still
// read; false where the connection is already gone.
[[nodiscard]] bool shutdownSending(int fd);

// A failure that only means "not now".
bool wouldBlock(int error);

}  // namespace http
