#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "tests/support/messages.h"

namespace testing_support {

using namespace std::chrono_literals;

// How the server ended its side of a connection, as far as the client has met it.
enum class Ending : std::uint8_t {
    none,   // not (yet): the connection is open
    clean,  // end of stream (FIN), after every byte the server sent
    reset,  // reset (RST): what the server sent and the client had not read may be lost
};
std::ostream& operator<<(std::ostream& out, Ending ending);

// A blocking loopback client for wire-level tests. Every wait is bounded, so a server that hangs
// fails the test instead of hanging it.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The socket, for what a test measures on it.
    int fd() const { return fd_; }
    void send(std::string_view bytes);
    // One send of `bytes` that does not wait: 0 once the socket took them all, else the error
    // (EAGAIN where it took only part; ECONNRESET or EPIPE once the connection is reset).
    int sendNow(std::string_view bytes);
    // Sends `bytes` unless the connection fails or `limit` passes first; true once all are sent.
    // While the socket takes no more it reads what arrives (kept for the reads below), so a
    // server that stops reading until its answers are read cannot stall it.
    bool sendWithin(std::string_view bytes, std::chrono::milliseconds limit = 5000ms);
    // Ends the sending side (the server then reads end of file).
    void shutdownWrite();

    // One response: the head, then as many body bytes as Content-Length announces (none for a
    // head without it). Empty if the connection closes or the wait ends first.
    std::string readResponse(bool headRequest = false, std::chrono::milliseconds limit = 5000ms);
    // Everything that arrives until the server closes the connection or `limit` has passed.
    std::string readUntilClosed(std::chrono::milliseconds limit = 5000ms);
    // How the server ended the connection within `limit`, reading (and keeping) what arrives
    // until then; Ending::none if it did not, or if bytes came before the end.
    Ending closedWithin(std::chrono::milliseconds limit);
    // How the connection has ended so far, by what the reads and sends met.
    Ending ending() const { return ending_; }
    // Every byte read so far once at least `size` have arrived, or the connection closed, or
    // `limit` passed.
    std::string readAtLeast(std::size_t size, std::chrono::milliseconds limit = 5000ms);
    // Closes with SO_LINGER 0: the server meets a reset, and answers not yet read are dropped.
    void reset();

  private:
    // Reads once into buffer_, waiting at most until `deadline`; false on close or time-out.
    bool readMore(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;  // bytes read but not yet returned
    Ending ending_ = Ending::none;
};

// Every Date value replaced by "*" where it has the IMF-fixdate shape. A malformed Date is left
// as it is, so the comparison fails visibly.
std::string maskDate(std::string response);

// The server's raw answer to a head it cannot serve: "HTTP/1.1 <status>", its plain-text head
// with "Connection: close", and `body`, which is the status text where none is given.
std::string rawError(std::string_view status, std::string_view body = "");

// A handler's answer with its Date masked: the status line, Content-Type, Date, Content-Length,
// the Connection line where `connection` is not empty, and `body`.
std::string json(std::string_view status, std::string_view body,
                 std::string_view version = "HTTP/1.1", std::string_view connection = "");

}  // namespace testing_support
