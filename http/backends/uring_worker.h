#pragma once

#include <liburing.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/loop/byte_buffer.h"
#include "http/loop/error.h"
#include "http/loop/inbox.h"
#include "http/loop/intrusive_list.h"
#include "http/protocol/limits.h"
#include "http/protocol/response_writer.h"
#include "http/protocol/session.h"

namespace http {

class Router;

// The Linux event loop on io_uring: the counterpart of Worker, with the same calls and the same
// behaviour on the wire, around the same Session. Each connection keeps one multishot receive
// armed that takes its buffers from one provided-buffer ring the connections of this thread
// share, and sends through the ring, one send in flight per connection. System calls left per
// round are the ring's one enter and the handlers' log writes.
//
// It is the only owner of its connections: each lives in one of its lists (open, lingering,
// retiring) and is freed in one place, at the end of a round, once no operation in the ring
// refers to it.
class UringWorker {
  public:
    using FailureSink = void (*)(void* context, const Error& error);

    // Receive buffers of the shared ring: a power of two, each kReceiveBufferSize bytes.
    static constexpr unsigned kReceiveBuffers = 1024;
    static constexpr unsigned kReceiveBufferSize = 2048;

    // Fails where the kernel lacks what this loop needs (or forbids io_uring): the caller then
    // uses Worker.
    static Result<std::unique_ptr<UringWorker>> create(const Router& router, const Limits& limits,
                                                       FailureSink onFailure, void* context,
                                                       unsigned receiveBuffers = kReceiveBuffers);
    ~UringWorker();
    UringWorker(const UringWorker&) = delete;
    UringWorker& operator=(const UringWorker&) = delete;

    void start();
    // Ends the loop, closes every connection and joins the thread.
    void stop();
    // Called from the accepting thread: the worker takes over the connected socket.
    void adopt(int fd);

  private:
    using Clock = std::chrono::steady_clock;
    struct Conn;

    UringWorker(const Router& router, const Limits& limits, FailureSink onFailure, void* context);

    std::optional<Error> run();
    io_uring_sqe* sqe();
    void wake();
    void armWake();
    bool takeNewConnections();  // false once the worker is to stop
    int msUntilNextExpiry();
    void dispatch(const io_uring_cqe& cqe);
    void onReceive(Conn& conn, const io_uring_cqe& cqe);
    void onReceived(Conn& conn, std::string_view bytes);
    void onSent(Conn& conn, int result);
    void serve(Conn& conn, std::string_view input, bool stored);
    void sendOutput(Conn& conn);
    void submitSend(Conn& conn);
    void afterOutput(Conn& conn);
    void resume(Conn& conn);
    void keepReceiving(Conn& conn);
    void armReceive(Conn& conn);
    void pauseReceiving(Conn& conn);
    void recycleBuffer(unsigned id);
    void runTurns();
    void rearmStarved();
    void close(Conn& conn);
    void freeRetired();
    void destroyAll();

    const Limits& limits_;
    io_uring ring_{};
    bool ringOpen_ = false;
    unsigned bufferCount_ = 0;
    io_uring_buf_ring* bufferRing_ = nullptr;
    char* buffers_ = nullptr;
    unsigned buffersReturned_ = 0;  // added to the ring since its tail last moved
    int wakeFd_ = -1;
    std::uint64_t wakeCount_ = 0;
    std::thread thread_;
    FailureSink onFailure_;
    void* failureContext_;

    Inbox inbox_;

    ResponseWriter writer_;
    SessionServices services_;
    // The output buffer serve() appends to; a connection with output takes it for its send, and
    // a spare one takes its place, so that output is never copied and not allocated per request.
    std::unique_ptr<std::string> output_;
    std::vector<std::unique_ptr<std::string>> spare_;

    std::vector<int> adopted_;
    IntrusiveList<Conn> open_;
    IntrusiveList<Conn> lingering_;  // in the order of expiry: every lingering close lasts the same
    IntrusiveList<Conn>
        retiring_;  // closed, waiting for the ring to give up its operations on them
    // Each connection at most once in each (Conn::queued, Conn::starved); closed ones are skipped.
    std::vector<Conn*> ready_;
    std::vector<Conn*> turns_;
    std::vector<Conn*> starved_;  // receives that found the buffer ring empty
};

}  // namespace http
