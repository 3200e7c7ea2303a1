#pragma once

#include "http/loop/error.h"

namespace http {

class AcceptSource;

// One event loop on a thread of its own, serving the connections it accepts or is handed; what
// the server sees of every backend.
class EventLoop {
  public:
    // Runs on the loop's thread if the loop cannot go on; the loop has then closed all its
    // connections.
    using FailureSink = void (*)(void* context, const Error& error);

    virtual ~EventLoop() = default;

    // Starts the loop, which serves only the connections adopted.
    virtual void start() = 0;
    // Starts the loop, which also accepts connections from `source`'s listening socket itself
    // (`source` outlives the loop).
    virtual void startAccepting(AcceptSource& source) = 0;
    // Ends the loop, closes every connection and joins the thread.
    virtual void stop() = 0;
    // From any thread: the loop takes over the connected, non-blocking socket.
    virtual void adopt(int fd) = 0;
};

}  // namespace http
