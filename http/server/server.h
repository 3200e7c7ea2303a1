#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "http/loop/error.h"
#include "http/protocol/limits.h"
#include "http/protocol/router.h"
#include "http/server/listener.h"

namespace http {

// An HTTP/1.1 server: the accept loop runs on the thread that calls serve(), and each accepted
// connection is handed to one of the workers, one event loop per CPU this process may run on.
// The loops run on io_uring where the build has it and the kernel allows it, on epoll (kqueue
// on the BSDs and macOS) otherwise.
class Server {
  public:
    // Opens the listener on ":PORT": a server exists only with its listening socket.
    static Result<Server> listen(std::string_view address, const Router& router = defaultRouter());
    Server(Server&&) noexcept;
    Server& operator=(Server&&) = delete;
    ~Server();

    // Accepts connections until the listener fails, or a worker cannot go on, and returns the
    // error.
    Error serve();

  private:
    Server(Listener listener, const Router& router);
    static void onWorkerFailure(void* server, const Error& error);
    // Runs the accept loop over `workers`, which all have start(), stop() and adopt(fd).
    template <class Loop>
    Error serveWith(std::vector<std::unique_ptr<Loop>> workers);

    Listener listener_;
    const Router& router_;
    Limits limits_;
    // A worker's failure, reported through the pipe so that the accept loop wakes for it.
    std::mutex failureMutex_;
    std::optional<Error> failure_;
    int failurePipe_[2] = {-1, -1};
};

// Listens on `address` and serves the default router; returns only with the error that ended it.
Error listenAndServe(std::string_view address);

// The number of CPUs this process may run on (its affinity mask where the system has one).
unsigned usableCpuCount();

}  // namespace http
