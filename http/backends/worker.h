#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/backends/connection.h"
#include "http/backends/poller.h"
#include "http/loop/error.h"
#include "http/loop/inbox.h"
#include "http/loop/intrusive_list.h"
#include "http/protocol/limits.h"
#include "http/protocol/response_writer.h"

namespace http {

class Router;

// One event loop on a thread of its own, serving the connections handed to it. It is the only
// owner of its connections: each lives in exactly one of its lists (open, lingering, closed), is
// closed through one path, and is freed in one place, when the round that closed it ends.
class Worker {
  public:
    // `onFailure` runs on the worker's thread if its loop cannot go on; the worker has then
    // closed all its connections.
    using FailureSink = void (*)(void* context, const Error& error);

    static Result<std::unique_ptr<Worker>> create(const Router& router, const Limits& limits,
                                                  FailureSink onFailure, void* context);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    // Ends the loop, closes every connection and joins the thread.
    void stop();
    // Called from the accepting thread: the worker takes over the connected socket.
    void adopt(int fd);

  private:
    using Clock = std::chrono::steady_clock;
    struct Slot;
    enum class Where : std::uint8_t { open, lingering, closed };

    Worker(const Router& router, const Limits& limits, Poller poller, int wakeRead, int wakeWrite,
           FailureSink onFailure, void* context);

    std::optional<Error> run();
    bool takeNewConnections();  // false once the worker is to stop
    int closeExpired();         // returns the wait until the next expiry, or -1
    void runTurns();
    void apply(Slot& slot, Connection::Want want);
    void setInterest(Slot& slot, Poller::Interest interest);
    void close(Slot& slot);
    void closeAll();
    void freeClosed();

    const Limits& limits_;
    Poller poller_;
    std::thread thread_;
    int wakeRead_;
    int wakeWrite_;
    FailureSink onFailure_;
    void* failureContext_;

    Inbox inbox_;

    std::unique_ptr<char[]> readBuffer_;
    std::string output_;
    ResponseWriter writer_;
    ConnectionServices services_;

    std::vector<int> adopted_;
    IntrusiveList<Slot> open_;
    // Every lingering close lasts the same time, so this list is in the order of expiry.
    IntrusiveList<Slot> lingering_;
    IntrusiveList<Slot> closed_;
    // Each slot at most once (Slot::queued), all alive: a slot closed before its turn is skipped,
    // and freed only after the turns of the round.
    std::vector<Slot*> ready_;
    std::vector<Slot*> turns_;
};

}  // namespace http
