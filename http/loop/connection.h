#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/loop/byte_buffer.h"
#include "http/loop/output_buffers.h"
#include "http/protocol/session.h"

namespace http {

// What the connections of one event loop share.
struct ConnectionServices {
    SessionServices session;
    OutputBuffers outputs;
};

// One client connection between its session and its socket, without the socket: every event
// loop turns what its socket does into the events below, and does what each answers. Here are
// the input kept between reads, the output the socket has not taken, the turn, and the decision
// to linger or close; the loop owns the connection's lifetime and its system calls.
//
// What each state holds between events:
//
//   state        input_                      output               next_       sent_
//   reading      the start of a request      none                 read        0
//   sending      what arrived meanwhile      the loop's, or out_  any         below its size
//   turnPending  requests left for the turn  none                 serveAgain  0
//   lingering    none                        none                 close       0
//   closed       none                        out_ or none         any         any
//
// Flags: peerEnded_ only in sending, turnPending and closed; servedEnd_ only with peerEnded_;
// unserved_ (input_ has bytes the session has not seen) only in sending and turnPending.
//
// The table: the events each state takes, and the actions it may answer with. An action names
// the state it leads to (receive: reading, send: sending, turn: turnPending, linger: lingering,
// close: closed); hold and none keep the state. onClosed() is taken in every state and leads to
// closed.
//
//   state        event      answers
//   reading      received   receive, send, turn, linger, close (what serving the input asks)
//                peerEnded  send, turn, close
//   sending      sent       send (the rest, or the next output), receive, turn, linger, close
//                received   hold (only a loop that keeps receiving sees these two)
//                peerEnded  none (told to the session once it may be served again)
//   turnPending  turn       as reading's received
//                received   hold (as in sending)
//                peerEnded  none
//   lingering    received   none (dropped)
//                peerEnded  close
//   closed       nothing
//
// After the client's end nothing arrives: no state takes received or peerEnded with peerEnded_.
// Any other event is a fault of the loop. A debug build aborts, naming the state and the event,
// and checks every answer and what the state it leads to holds; otherwise the connection is
// closed (Action::close), and nothing of it stays in the loop's buffer.
//
// Nothing is served while output waits or a turn is due, so that a client that does not read is
// held back by its socket.
class Connection {
  public:
    // What the loop does next for the connection.
    enum class Action : std::uint8_t {
        none,     // nothing new: keep waiting for what the last action asked for
        receive,  // wait for input
        send,     // send unsent(), then report how much the socket took; until then the
                  // bytes stay where they are
        hold,     // input arrived that waits: take no more until another action asks for it
        turn,     // call onTurn() in the next round, without waiting for the socket
        linger,   // shut the sending side down, then drop input until the peer ends or the
                  // lingering time is over, which closes the connection
        close,    // end the connection now
    };

    enum class State : std::uint8_t { reading, sending, turnPending, lingering, closed };
    // The calls that deliver an event, in the table above; onClosed() is taken in every state.
    enum class Event : std::uint8_t { received, peerEnded, sent, turn };

    static const char* name(State state);
    static const char* name(Event event);

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Action onReceived(std::string_view bytes, ConnectionServices& services);
    // The client has closed its sending side: nothing follows what was received.
    Action onPeerEnded(ConnectionServices& services);
    // The socket took `count` bytes of unsent().
    Action onSent(std::size_t count, ConnectionServices& services);
    Action onTurn(ConnectionServices& services);
    // The loop has ended the connection. Output still in the loop's buffer is dropped there;
    // output the connection took over stays until it is freed, as a send in flight may still
    // read it.
    void onClosed(ConnectionServices& services);

    // The output being sent. It starts in the loop's buffer, which serves the other connections
    // as soon as this one has sent it: a send that does not complete at once takes it over.
    std::string_view unsent(ConnectionServices& services) const {
        return output(services).view().substr(sent_);
    }
    void keepUnsent(ConnectionServices& services);
    State state() const { return state_; }
    bool sending() const { return state_ == State::sending; }
    // Whether the connection ends once its output is sent: a loop may end its sending side with
    // the last send.
    bool endsAfterOutput() const { return next_ == Session::Next::close; }
    // Whether input is wanted now; a loop whose receive stays armed across events reads on
    // only while it is.
    bool wantsInput() const {
        return (state_ == State::reading || state_ == State::lingering) && !peerEnded_;
    }
    // The input kept for the session; none once the connection lingers or is closed.
    std::size_t heldInput() const { return input_.size(); }

  private:
    const TextBuffer& output(ConnectionServices& services) const {
        return out_ ? *out_ : services.outputs.current();
    }
    Action serve(std::string_view input, bool stored, ConnectionServices& services);
    Action afterOutput(ConnectionServices& services);
    Action resume(ConnectionServices& services);
    Action keep(std::string_view bytes);
    void dropInput();
    Action end();

    bool takes(Event event) const;
    Action outsideTable(Event event, ConnectionServices& services);
    void dropSharedOutput(ConnectionServices& services);
#ifndef NDEBUG
    Action checked(State from, Event event, Action action, ConnectionServices& services) const;
    void checkHeld(ConnectionServices& services) const;
#else
    static Action checked(State, Event, Action action, ConnectionServices&) {
        return action;
    }
#endif

    State state_ = State::reading;
    Session::Next next_ = Session::Next::read;  // what the session asked for with the output
    // Flags as bits: with them a loop's slot fits a smaller allocation.
    bool peerEnded_ : 1 = false;  // the client has closed its sending side
    bool servedEnd_ : 1 = false;  // and the session has been told so
    bool unserved_ : 1 = false;   // input_ holds bytes the session has not seen
    std::uint32_t sent_ = 0;      // bytes of the output the socket has taken
    Session session_;
    ByteBuffer input_;           // input the session has not used yet
    OutputBuffers::Buffer out_;  // the output, once taken over from the loop's buffer
};

}  // namespace http
