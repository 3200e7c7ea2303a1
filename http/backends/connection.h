#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/loop/byte_buffer.h"
#include "http/protocol/session.h"

namespace http {

// What the connections of one event loop share: the session services, a read buffer and one
// output buffer, which is empty between calls.
struct ConnectionServices {
    SessionServices session;
    char* readBuffer;
    std::size_t readBufferSize;
    std::string& output;
};

// One client connection as a readiness-based event loop drives it: it reads from the socket,
// hands the bytes to its session and sends what the session answers. It knows nothing of the
// loop: each call returns what the connection waits for next, and the loop acts on that.
//
// Input is read into the shared buffer; the connection keeps bytes of its own only while a head
// straddles two reads, requests wait for their turn, or output waits for the socket.
class Connection {
  public:
    enum class Want : std::uint8_t {
        read,    // input
        write,   // room to send
        turn,    // serving again in the next round, without waiting for the socket
        linger,  // input, which is dropped, until the client closes or the lingering time ends
        close,   // nothing: close it now
    };

    // Takes over the connected, non-blocking socket `fd`.
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    // The socket is readable, writable or both (an error or hang-up counts as both).
    Want onReady(bool readable, bool writable, ConnectionServices& services);
    // The turn that Want::turn asked for.
    Want onTurn(ConnectionServices& services);

  private:
    enum class State : std::uint8_t { reading, writing, turnPending, lingering };

    Want receive(ConnectionServices& services);
    Want serve(std::string_view input, bool stored, ConnectionServices& services);
    Want send(ConnectionServices& services);
    Want sendUnsent();
    Want afterOutput();
    Want dropInput(ConnectionServices& services);

    int fd_;
    State state_ = State::reading;
    Session::Next next_ = Session::Next::read;  // what the session asked for with the output
    bool peerEnded_ = false;                    // the client has closed its sending side
    Session session_;
    ByteBuffer input_;   // input the session has not used yet
    ByteBuffer unsent_;  // output the socket has not taken yet
};

}  // namespace http
