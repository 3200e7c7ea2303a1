#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/poller.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace http {

class Connection;

// One event loop on a thread of its own, serving the connections handed to it. Its buffers are
// shared by all its connections, which therefore keep memory of their own only while a request
// straddles two reads or output waits for the socket.
class Worker {
public:
    explicit Worker(const Router& router);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    // Ends the loop, closes every connection and joins the thread.
    void stop();
    // Called from the accepting thread: the worker takes over the connected socket.
    void adopt(int fd);

    // --- the services a connection uses on its own worker's thread ---
    static constexpr std::size_t kReadBufferSize = 64 * 1024;
    char* readBuffer() { return readBuffer_.get(); }
    std::string& output() { return output_; }
    ResponseWriter& writer() { return writer_; }
    const Router& router() const { return router_; }
    Poller& poller() { return poller_; }
    // The connection gets onCloseTimer() 500 ms from now.
    void scheduleClose(Connection& connection);
    // The connection gets onTurn() in the next round of the loop.
    void markReady(Connection& connection);
    // Closes the socket; the object goes once no timer or turn refers to it.
    void destroy(Connection& connection);

private:
    using Clock = std::chrono::steady_clock;
    struct CloseTimer {
        Clock::time_point due;
        Connection* connection;
    };

    void run();
    bool takeNewConnections();  // false once the worker is to stop
    int runDueTimers();         // returns the poll timeout until the next one, or -1
    void runReadyTurns();

    const Router& router_;
    Poller poller_;
    std::thread thread_;
    int wakePipe_[2] = {-1, -1};

    std::mutex inboxMutex_;  // guards inbox_, wakePending_ and stopping_
    std::vector<int> inbox_;
    bool wakePending_ = false;
    bool stopping_ = false;

    std::unique_ptr<char[]> readBuffer_;
    std::string output_;
    ResponseWriter writer_;
    // Every close waits the same 500 ms, so due times arrive in order and a queue suffices.
    std::deque<CloseTimer> closeTimers_;
    std::vector<int> adopted_;
    std::vector<Connection*> ready_;
    std::vector<Connection*> turns_;
    std::vector<Connection*> graveyard_;
    Connection* first_ = nullptr;  // all open connections, for stop()
};

}  // namespace http
