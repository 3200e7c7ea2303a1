#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "http/loop/error.h"
#include "http/loop/event_loop.h"
#include "http/protocol/limits.h"
#include "http/protocol/router.h"
#include "http/server/default_router.h"
#include "http/server/listener.h"

namespace http {

// An HTTP/1.1 server: the accept loop runs on the thread that calls serve(), and each accepted
// connection is handed to one of the event loops, one per CPU this process may run on. The loops
// run on io_uring where the build has it and the kernel offers it, on epoll (kqueue on the BSDs
// and macOS) otherwise.
class Server {
  public:
    // Makes all that serving needs, the loops and every descriptor they hold, and opens the
    // listener on ":PORT" last: once a client can connect, nothing more is set up.
    static Result<std::unique_ptr<Server>> start(std::string_view address,
                                                 const Router& router = defaultRouter());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts connections until the listener fails, or a loop cannot go on, and returns the
    // error.
    Error serve();

  private:
    explicit Server(const Router& router) : router_(router) {}
    [[nodiscard]] std::optional<Error> makeLoops();
    static void onLoopFailure(void* server, const Error& error);

    const Router& router_;
    Limits limits_;
    // A loop's failure, reported through the pipe so that the accept loop wakes for it.
    std::mutex failureMutex_;
    std::optional<Error> failure_;
    int failurePipe_[2] = {-1, -1};
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::optional<Listener> listener_;
};

// Listens on `address` and serves the default router; returns only with the error that ended it.
Error listenAndServe(std::string_view address);

// The number of CPUs this process may run on (its affinity mask where the system has one).
unsigned usableCpuCount();

}  // namespace http
