#include "http/loop/connection.h"

namespace http {

Connection::Action Connection::onReceived(std::string_view bytes, ConnectionServices& services) {
    switch (state_) {
        case State::reading:
            if (input_.empty()) return serve(bytes, false, services);
            input_.append(bytes);
            return serve(input_.view(), true, services);
        case State::sending:
        case State::turnPending:
            return keep(bytes);
        case State::lingering:
        case State::closed:
            return Action::none;  // dropped
    }
    return Action::none;
}

Connection::Action Connection::onPeerEnded(ConnectionServices& services) {
    peerEnded_ = true;
    switch (state_) {
        case State::reading:
            return serve(input_.view(), true, services);
        case State::lingering:
            return end();  // the client has read the answer and closed
        case State::sending:
        case State::turnPending:
        case State::closed:
            return Action::none;  // told to the session once it may be served again
    }
    return Action::none;
}

Connection::Action Connection::onSent(std::size_t count, ConnectionServices& services) {
    sent_ += static_cast<std::uint32_t>(count);
    if (sent_ < output(services).size()) {
        keepUnsent(services);  // the rest waits for the socket
        return Action::send;
    }
    if (out_) {
        services.outputs.giveBack(std::move(out_));
    } else {
        services.outputs.current().clear();
    }
    return afterOutput(services);
}

Connection::Action Connection::onTurn(ConnectionServices& services) {
    return resume(services);
}

void Connection::onClosed(ConnectionServices& services) {
    if (state_ == State::sending && !out_) services.outputs.current().clear();
    state_ = State::closed;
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
    const Session::Step step = session_.serve(input, peerEnded_, services.session, output);
    next_ = step.next;
    if (next_ == Session::Next::close) {
        input_.release();
    } else if (stored) {
        input_.consume(step.used);
    } else if (step.used < input.size()) {
        input_.append(input.substr(step.used));
    }
    if (output.empty()) return afterOutput(services);
    sent_ = 0;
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
    if (peerEnded_) return end();  // nothing more can arrive to be dropped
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

Connection::Action Connection::end() {
    state_ = State::closed;
    input_.release();
    return Action::close;
}

}  // namespace http
