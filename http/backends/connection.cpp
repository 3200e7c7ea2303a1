#include "http/backends/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace http {

namespace {

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

ssize_t sendBytes(int fd, std::string_view bytes) {
#if defined(MSG_NOSIGNAL)
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    return ::send(fd, bytes.data(), bytes.size(), 0);  // SO_NOSIGPIPE is set on the socket
#endif
}

}  // namespace

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
    ::close(fd_);
}

Connection::Want Connection::onReady(bool readable, bool writable, ConnectionServices& services) {
    switch (state_) {
        case State::reading:
            return readable ? receive(services) : Want::read;
        case State::writing:
            return writable ? sendUnsent() : Want::write;
        case State::turnPending:
            return Want::turn;  // the turn serves what is stored before anything is read
        case State::lingering:
            return readable ? dropInput(services) : Want::linger;
    }
    return Want::close;
}

Connection::Want Connection::onTurn(ConnectionServices& services) {
    return serve(input_.view(), true, services);
}

Connection::Want Connection::receive(ConnectionServices& services) {
    // Bytes left over are the start of a head: the rest is read behind them, and no further
    // than the head may reach.
    const bool stored = !input_.empty();
    std::size_t room = services.readBufferSize;
    if (stored) {
        room = std::min(room, services.session.limits.headBytes - input_.size());
    }
    char* target = stored ? input_.prepare(room) : services.readBuffer;
    const ssize_t n = ::recv(fd_, target, room, 0);
    if (n < 0) return wouldBlock(errno) ? Want::read : Want::close;
    if (n == 0) {
        peerEnded_ = true;
        return serve(input_.view(), true, services);
    }
    const auto count = static_cast<std::size_t>(n);
    if (stored) {
        input_.commit(count);
        return serve(input_.view(), true, services);
    }
    return serve({target, count}, false, services);
}

Connection::Want Connection::serve(std::string_view input, bool stored,
                                   ConnectionServices& services) {
    const Session::Step step = session_.serve(input, peerEnded_, services.session, services.output);
    next_ = step.next;
    if (next_ == Session::Next::close) {
        input_.release();
    } else if (stored) {
        input_.consume(step.used);
    } else if (step.used < input.size()) {
        input_.append(input.substr(step.used));
    }
    return send(services);
}

Connection::Want Connection::send(ConnectionServices& services) {
    std::string& output = services.output;
    if (output.empty()) return afterOutput();
    const ssize_t n = sendBytes(fd_, output);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n < 0 && !wouldBlock(errno)) {
        output.clear();
        return Want::close;
    }
    if (sent < output.size()) unsent_.append(std::string_view(output).substr(sent));
    output.clear();
    if (!unsent_.empty()) {
        state_ = State::writing;  // nothing more is read or served until the client reads
        return Want::write;
    }
    return afterOutput();
}

Connection::Want Connection::sendUnsent() {
    const ssize_t n = sendBytes(fd_, unsent_.view());
    if (n < 0) return wouldBlock(errno) ? Want::write : Want::close;
    unsent_.consume(static_cast<std::size_t>(n));
    return unsent_.empty() ? afterOutput() : Want::write;
}

Connection::Want Connection::afterOutput() {
    switch (next_) {
        case Session::Next::read:
            state_ = State::reading;
            return Want::read;
        case Session::Next::serveAgain:
            state_ = State::turnPending;
            return Want::turn;
        case Session::Next::close:
            break;
    }
    if (peerEnded_) return Want::close;  // nothing more can arrive to be dropped
    // Closing a socket with unread input resets the connection and can destroy the response in
    // flight: end the sending side, then drop the client's input for a while before closing.
    ::shutdown(fd_, SHUT_WR);
    state_ = State::lingering;
    return Want::linger;
}

Connection::Want Connection::dropInput(ConnectionServices& services) {
    const ssize_t n = ::recv(fd_, services.readBuffer, services.readBufferSize, 0);
    if (n == 0 || (n < 0 && !wouldBlock(errno))) return Want::close;
    return Want::linger;
}

}  // namespace http
