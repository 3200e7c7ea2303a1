#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "http/loop/accept_source.h"
#include "http/loop/error.h"
#include "http/loop/event_loop.h"
#include "http/protocol/limits.h"
#include "http/protocol/router.h"
#include "http/server/default_router.h"
#include "http/server/listener.h"

namespace http {

// An HTTP/1.1 server: one event loop per CPU this process may run on, loop i on the i-th CPU
// of its affinity mask, each accepting from the one listening socket and serving the
// connections it accepts. The loops run on io_uring where the build has it and the kernel
// offers it, on epoll (kqueue on the BSDs and macOS) otherwise.
class Server {
  public:
    // Makes all that serving needs, the loops and every descriptor they hold, and opens the
    // listener on ":PORT" last: once a client can connect, nothing more is set up.
    static Result<std::unique_ptr<Server>> start(std::string_view address,
                                                 const Router& router = defaultRouter());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Waits until a loop cannot go on (its listener failed among others), and returns the
    // error.
    Error serve();

  private:
    explicit Server(const Router& router) : router_(router) {}
    [[nodiscard]] std::optional<Error> makeLoops();
    void startLoops();
    static void onLoopFailure(void* server, const Error& error);

    const Router& router_;
    Limits limits_;
    std::mutex failureMutex_;  // guards failure_
    std::condition_variable failed_;
    std::optional<Error> failure_;
    std::optional<Listener> listener_;
    std::optional<AcceptSource> source_;  // the listener's, for the loops
    // Declared last: the loops end first.
    std::vector<std::unique_ptr<EventLoop>> loops_;
};

// Listens on `address` and serves the default router; returns only with the error that ended it.
Error listenAndServe(std::string_view address);

// The number of CPUs this process may run on (its affinity mask where the system has one).
unsigned usableCpuCount();

}  // namespace http
