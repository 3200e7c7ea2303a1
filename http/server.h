#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http/listener.h"
#include "http/router.h"

namespace http {

class Worker;

// An HTTP/1.1 server: the accept loop runs on the thread that calls serve(), and each accepted
// connection is handed to one of the workers, one event loop per CPU this process may run on.
class Server {
public:
    explicit Server(const Router& router = defaultRouter());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener on ":PORT".
    std::optional<Error> listen(std::string_view address);

    // Accepts connections until the listener fails and returns the error.
    Error serve();

private:
    const Router& router_;
    std::optional<Listener> listener_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t nextWorker_ = 0;
};

// Listens on `address` and serves the default router; returns only with the error that ended it.
Error listenAndServe(std::string_view address);

// The number of CPUs this process may run on (its affinity mask where the system has one).
unsigned usableCpuCount();

}  // namespace http
