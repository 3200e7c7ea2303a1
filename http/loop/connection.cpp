#include "http/loop/connection.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace http {

namespace {

using State = Connection::State;
using Event = Connection::Event;
using Action = Connection::Action;

constexpr std::size_t kStates = 5;
constexpr std::size_t kEvents = 4;

constexpr unsigned bit(Action action) {
    return 1u << static_cast<unsigned>(action);
}

// What serving the input may ask for; after the client's end, neither reading nor lingering.
constexpr unsigned kServed = bit(Action::receive) | bit(Action::send) | bit(Action::turn) |
                             bit(Action::linger) | bit(Action::close);
constexpr unsigned kServedAtTheEnd = bit(Action::send) | bit(Action::turn) | bit(Action::close);

// The table of connection.h: for each state, the actions each event may be answered with, in the
// order of Event (received, peerEnded, sent, turn); none where the state does not take it.
constexpr unsigned kAnswers[kStates][kEvents] = {
    {kServed, kServedAtTheEnd, 0, 0},                    // reading
    {bit(Action::hold), bit(Action::none), kServed, 0},  // sending
    {bit(Action::hold), bit(Action::none), 0, kServed},  // turnPending
    {bit(Action::none), bit(Action::close), 0, 0},       // lingering
    {0, 0, 0, 0},                                        // closed
};

constexpr unsigned answers(State state, Event event) {
    return kAnswers[static_cast<std::size_t>(state)][static_cast<std::size_t>(event)];
}

// The states that take an event, as bits, so that the check costs no look-up.
constexpr unsigned takenIn(Event event) {
    unsigned states = 0;
    for (std::size_t state = 0; state < kStates; ++state) {
        if (answers(static_cast<State>(state), event) != 0) states |= 1u << state;
    }
    return states;
}

#ifndef NDEBUG
const char* actionName(Action action) {
    switch (action) {
        case Action::none:
            return "none";
        case Action::receive:
            return "receive";
        case Action::send:
            return "send";
        case Action::hold:
            return "hold";
        case Action::turn:
            return "turn";
        case Action::linger:
            return "linger";
        case Action::close:
            return "close";
    }
    return "?";
}

// The state an answer leads to.
State after(State from, Action action) {
    switch (action) {
        case Action::none:
        case Action::hold:
            return from;
        case Action::receive:
            return State::reading;
        case Action::send:
            return State::sending;
        case Action::turn:
            return State::turnPending;
        case Action::linger:
            return State::lingering;
        case Action::close:
            return State::closed;
    }
    return from;
}

[[noreturn]] void fault(const char* what, State state) {
    std::fprintf(stderr, "http::Connection: %s in state %s\n", what, Connection::name(state));
    std::abort();
}
#endif

}  // namespace

const char* Connection::name(State state) {
    switch (state) {
        case State::reading:
            return "reading";
        case State::sending:
            return "sending";
        case State::turnPending:
            return "turnPending";
        case State::lingering:
            return "lingering";
        case State::closed:
            return "closed";
    }
    return "?";
}

const char* Connection::name(Event event) {
    switch (event) {
        case Event::received:
            return "received";
        case Event::peerEnded:
            return "peerEnded";
        case Event::sent:
            return "sent";
        case Event::turn:
            return "turn";
    }
    return "?";
}

inline bool Connection::takes(Event event) const {
    if (((takenIn(event) >> static_cast<unsigned>(state_)) & 1u) == 0) return false;
    return !peerEnded_ || (event != Event::received && event != Event::peerEnded);
}

Connection::Action Connection::onReceived(std::string_view bytes, ConnectionServices& services) {
    const State from = state_;
    Action action = Action::none;  // lingering: dropped
    // Reading takes input as it never holds the client's end: the check is for the other states.
    if (state_ == State::reading) {
        if (input_.empty()) {
            action = serve(bytes, false, services);
        } else {
            input_.append(bytes);
            action = serve(input_.view(), true, services);
        }
    } else if (!takes(Event::received)) [[unlikely]] {
        return outsideTable(Event::received, services);
    } else if (state_ != State::lingering) {
        action = keep(bytes);
    }
    return checked(from, Event::received, action, services);
}

Connection::Action Connection::onPeerEnded(ConnectionServices& services) {
    if (!takes(Event::peerEnded)) [[unlikely]] {
        return outsideTable(Event::peerEnded, services);
    }
    const State from = state_;
    peerEnded_ = true;
    // Sending or waiting for a turn: told to the session once it may be served again.
    Action action = Action::none;
    if (state_ == State::reading) {
        action = serve(input_.view(), true, services);
    } else if (state_ == State::lingering) {
        action = end();  // the client has read the answer and closed
    }
    return checked(from, Event::peerEnded, action, services);
}

Connection::Action Connection::onSent(std::size_t count, ConnectionServices& services) {
    if (!takes(Event::sent)) [[unlikely]] {
        return outsideTable(Event::sent, services);
    }
    sent_ += static_cast<std::uint32_t>(count);
    if (sent_ < output(services).size()) {
        keepUnsent(services);  // the rest waits for the socket
        return checked(State::sending, Event::sent, Action::send, services);
    }
    sent_ = 0;
    if (out_) {
        services.outputs.giveBack(std::move(out_));
    } else {
        services.outputs.current().clear();
    }
    return checked(State::sending, Event::sent, afterOutput(services), services);
}

Connection::Action Connection::onTurn(ConnectionServices& services) {
    if (!takes(Event::turn)) [[unlikely]] {
        return outsideTable(Event::turn, services);
    }
    return checked(State::turnPending, Event::turn, resume(services), services);
}

void Connection::onClosed(ConnectionServices& services) {
    dropSharedOutput(services);
    dropInput();
    state_ = State::closed;
#ifndef NDEBUG
    checkHeld(services);
#endif
}

// The buffer keeps its place in memory: bytes a send is already given stay valid.
void Connection::keepUnsent(ConnectionServices& services) {
    if (!out_) out_ = services.outputs.take();
}

// Input that arrives while it cannot be served is kept, and no more is taken until then.
Connection::Action Connection::keep(std::string_view bytes) {
    input_.append(bytes);
    unserved_ = true;
    return Action::hold;
}

Connection::Action Connection::serve(std::string_view input, bool stored,
                                     ConnectionServices& services) {
    state_ = State::reading;
    unserved_ = false;
    servedEnd_ = peerEnded_;
    TextBuffer& output = services.outputs.current();
    const Session::Step step = [&] {
        // A log line of these requests that finds the logger busy waits for the end of the call,
        // not the thread, which serves on; the output is sent only after that, so each line is
        // still out before its answer.
        const base::log::DeferWhileLocked deferLines(services.session.now);
        return session_.serve(input, peerEnded_, services.session, output);
    }();
    next_ = step.next;
    if (next_ == Session::Next::close) {
        input_.release();
    } else if (stored) {
        input_.consume(step.used);
    } else if (step.used < input.size()) {
        input_.append(input.substr(step.used));
    }
    if (output.empty()) return afterOutput(services);
    state_ = State::sending;
    return Action::send;
}

Connection::Action Connection::afterOutput(ConnectionServices& services) {
    switch (next_) {
        case Session::Next::read:
            return resume(services);
        case Session::Next::serveAgain:
            state_ = State::turnPending;
            return Action::turn;
        case Session::Next::close:
            break;
    }
    dropInput();  // what arrived while the answer was sending is never served
    if (peerEnded_) {
        state_ = State::closed;  // nothing more can arrive to be dropped
        return Action::close;
    }
    // Closing a socket with unread input resets the connection and can destroy the response in
    // flight: end the sending side, then drop the client's input for a while before closing.
    state_ = State::lingering;
    return Action::linger;
}

// The connection may be served again: first what arrived, or ended, while it could not.
Connection::Action Connection::resume(ConnectionServices& services) {
    if (unserved_ || (peerEnded_ && !servedEnd_) || state_ == State::turnPending) {
        return serve(input_.view(), true, services);
    }
    state_ = State::reading;
    if (peerEnded_) return end();  // the session knows of the end and still waits: nothing comes
    return Action::receive;
}

void Connection::dropInput() {
    unserved_ = false;
    input_.release();
}

Connection::Action Connection::end() {
    state_ = State::closed;
    dropInput();
    return Action::close;
}

// Output still in the loop's buffer is this connection's only while it sends from there.
void Connection::dropSharedOutput(ConnectionServices& services) {
    if (state_ == State::sending && !out_) services.outputs.current().clear();
}

// An event the table does not take: the loop is wrong, and nothing this connection would answer
// can be trusted.
Connection::Action Connection::outsideTable([[maybe_unused]] Event event,
                                            [[maybe_unused]] ConnectionServices& services) {
#ifndef NDEBUG
    std::fprintf(stderr, "http::Connection: event %s is outside the table in state %s%s\n",
                 name(event), name(state_), peerEnded_ ? " after the client's end" : "");
    std::abort();
#else
    dropSharedOutput(services);
    return end();
#endif
}

#ifndef NDEBUG
Connection::Action Connection::checked(State from, Event event, Action action,
                                       ConnectionServices& services) const {
    if ((answers(from, event) & bit(action)) == 0 || state_ != after(from, action)) {
        std::fprintf(stderr, "http::Connection: event %s in state %s answered %s, now %s\n",
                     name(event), name(from), actionName(action), name(state_));
        std::abort();
    }
    checkHeld(services);
    return action;
}

// The columns of the table of connection.h, and the loop's buffer: between events it holds
// only the output of a connection sending from there.
void Connection::checkHeld(ConnectionServices& services) const {
    const bool idle = !out_ && sent_ == 0;
    switch (state_) {
        case State::reading:
            if (!idle || next_ != Session::Next::read || peerEnded_ || unserved_) {
                fault("a reading connection holds output, a decision or the end", state_);
            }
            break;
        case State::sending:
            if (sent_ >= output(services).size()) fault("nothing left to send", state_);
            break;
        case State::turnPending:
            if (!idle || next_ != Session::Next::serveAgain) {
                fault("a connection waiting for its turn holds output", state_);
            }
            break;
        case State::lingering:
            if (!idle || next_ != Session::Next::close || peerEnded_ || unserved_ ||
                !input_.empty()) {
                fault("a lingering connection holds input, output or the end", state_);
            }
            break;
        case State::closed:
            if (!input_.empty() || unserved_) fault("a closed connection holds input", state_);
            break;
    }
    if (servedEnd_ && !peerEnded_) {
        fault("the session was told of an end that did not come", state_);
    }
    if (!services.outputs.current().empty() && (state_ != State::sending || out_)) {
        fault("the loop's buffer holds output that is not being sent from there", state_);
    }
}
#endif

}  // namespace http
