#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/byte_buffer.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace http {

class Worker;

// One client connection, served request by request: read a head, dispatch it, dispose of the
// request body the responder left unread, write the response, and either wait for the next head
// or close. This is the only code that reads and writes sockets.
//
// An idle connection holds nothing but this object: input is read into the worker's buffer, and
// storage of the connection's own exists only while a head or body straddles two reads, requests
// wait for their turn, or output waits for the socket.
class Connection {
public:
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }

    void onReadable(Worker& worker);
    void onWritable(Worker& worker);
    // A turn for requests that were already buffered when the previous turn ended.
    void onTurn(Worker& worker);
    // The lingering close is over.
    void onCloseTimer(Worker& worker);

private:
    friend class Worker;

    enum class Phase : std::uint8_t {
        head,           // reading the next request head
        responderBody,  // the built-in OPTIONS answer reads the body before it answers
        drain,          // a handler has answered; its unread body is read and dropped first
        closing,        // the last response is out; the connection closes
    };
    enum class BodyProgress : std::uint8_t { needMore, complete, overLimit, broken };
    enum class Flush : std::uint8_t { sent, waiting, failed };
    struct Pending;

    void serveFresh(Worker& worker, std::string_view data);
    void serveStored(Worker& worker);
    std::size_t serve(Worker& worker, std::string_view data, bool& turnUsedUp);
    void afterServe(Worker& worker, bool turnUsedUp);
    void onHead(Worker& worker, std::string_view head);
    void beginBody(const Request& request, std::uint64_t dataLimit, Phase phase);
    BodyProgress readBody(std::string_view data, std::size_t& used);
    void finishBody(Worker& worker, BodyProgress progress);
    void answerOptions(Worker& worker, bool bodyTooLarge);
    void finishResponse(ResponseWriter& writer);
    // The "Connection" line for this request's response.
    ConnectionLine connectionLine(bool closing) const;
    void peerGone(Worker& worker);
    Flush flush(Worker& worker);
    void beginLingeringClose(Worker& worker);
    Pending& pending();
    void releaseIfIdle();
    bool scanningHead() const;

    int fd_;
    Phase phase_ = Phase::head;
    // What the request in progress decided about the connection.
    bool http11_ = true;
    bool keepAliveToken_ = false;
    bool closeAfter_ = false;
    bool writing_ = false;  // output waits for the socket; no input is read meanwhile
    bool peerClosed_ = false;  // end of file after requests that are still being served
    // Bookkeeping of the worker that owns this connection.
    bool closed_ = false;
    bool inTimer_ = false;
    Connection* previous_ = nullptr;
    Connection* next_ = nullptr;

    ByteBuffer input_;  // unconsumed input, kept only between reads
    std::unique_ptr<Pending> pending_;
};

}  // namespace http
