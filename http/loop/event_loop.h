#pragma once

#include "http/loop/error.h"

namespace http {

// One event loop on a thread of its own, serving the connections handed to it; what the server
// sees of every backend.
class EventLoop {
  public:
    // Runs on the loop's thread if the loop cannot go on; the loop has then closed all its
    // connections.
    using FailureSink = void (*)(void* context, const Error& error);

    virtual ~EventLoop() = default;

    virtual void start() = 0;
    // Ends the loop, closes every connection and joins the thread.
    virtual void stop() = 0;
    // Called from the accepting thread: the loop takes over the connected, non-blocking socket.
    virtual void adopt(int fd) = 0;
};

}  // namespace http
