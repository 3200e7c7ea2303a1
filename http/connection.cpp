#include "http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/chunked.h"
#include "http/head_parser.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/worker.h"

namespace http {

namespace {

// A declared body with fewer unread bytes than this is read and dropped so that the connection
// can serve another request; a larger one is not waited for.
constexpr std::uint64_t kDrainLimit = 262'144;
// The built-in OPTIONS answer reads at most this much of a body.
constexpr std::uint64_t kOptionsBodyLimit = 4'096;
// Requests served for one connection per turn of the event loop, so that a client with many
// pipelined requests cannot starve the others.
constexpr int kRequestsPerTurn = 64;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

ssize_t sendBytes(int fd, std::string_view bytes) {
#if defined(MSG_NOSIGNAL)
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    return ::send(fd, bytes.data(), bytes.size(), 0);  // SO_NOSIGPIPE is set on the socket
#endif
}

}  // namespace

// State that only a request straddling two reads, or output the socket has not taken, needs.
struct Connection::Pending {
    HeadScanner scanner;  // the head at the start of input_, while it is incomplete
    bool scanning = false;
    BodyKind bodyKind = BodyKind::none;
    std::uint64_t bodyLeft = 0;   // bytes still to read of a declared length
    bool lengthOverLimit = false;  // the declared length exceeds what will be read
    std::uint64_t dataLimit = 0;  // for a chunked body
    ChunkedDecoder chunked;
    std::unique_ptr<ResponseWriter> response;  // a handler's answer waiting for the drain
    ByteBuffer unsent;
};

Connection::Connection(int fd) : fd_(fd) {}
Connection::~Connection() = default;

Connection::Pending& Connection::pending() {
    if (!pending_) pending_ = std::make_unique<Pending>();
    return *pending_;
}

bool Connection::scanningHead() const { return pending_ && pending_->scanning; }

void Connection::releaseIfIdle() {
    if (pending_ && phase_ == Phase::head && !pending_->scanning && pending_->unsent.empty()) {
        pending_.reset();
    }
}

void Connection::onReadable(Worker& worker) {
    if (phase_ == Phase::closing) {
        // Lingering close: drop what the client still sends until it closes or the timer ends.
        const ssize_t n = ::recv(fd_, worker.readBuffer(), Worker::kReadBufferSize, 0);
        if (n == 0 || (n < 0 && !wouldBlock(errno))) worker.destroy(*this);
        return;
    }
    if (peerClosed_) return;  // only the requests already buffered are left to serve
    const bool intoOwn = !input_.empty();
    char* target = worker.readBuffer();
    std::size_t room = Worker::kReadBufferSize;
    if (intoOwn) {
        if (!scanningHead() && input_.size() >= Worker::kReadBufferSize) {
            serveStored(worker);  // enough is waiting already: serve it before reading more
            return;
        }
        if (scanningHead()) room = std::min(room, kMaxHeadBytes - input_.size());
        target = input_.prepare(room);
    }
    const ssize_t n = ::recv(fd_, target, room, 0);
    if (n < 0 && wouldBlock(errno)) return;
    if (n < 0 && errno == ECONNRESET) {
        worker.destroy(*this);
        return;
    }
    if (n <= 0) {
        peerGone(worker);
        return;
    }
    if (intoOwn) {
        input_.commit(static_cast<std::size_t>(n));
        serveStored(worker);
    } else {
        serveFresh(worker, {target, static_cast<std::size_t>(n)});
    }
}

void Connection::onTurn(Worker& worker) {
    if (closed_ || writing_ || phase_ == Phase::closing || input_.empty()) return;
    serveStored(worker);
}

void Connection::serveFresh(Worker& worker, std::string_view data) {
    bool turnUsedUp = false;
    const std::size_t used = serve(worker, data, turnUsedUp);
    if (phase_ != Phase::closing && used < data.size()) input_.append(data.substr(used));
    afterServe(worker, turnUsedUp);
}

void Connection::serveStored(Worker& worker) {
    bool turnUsedUp = false;
    const std::size_t used = serve(worker, input_.view(), turnUsedUp);
    if (phase_ == Phase::closing) {
        input_.release();
    } else {
        input_.consume(used);
    }
    afterServe(worker, turnUsedUp);
}

void Connection::afterServe(Worker& worker, bool turnUsedUp) {
    if (peerClosed_ && !turnUsedUp) {
        // Everything complete is answered; a body cut short is answered as it is, and an
        // unfinished head not at all.
        if (phase_ == Phase::drain || phase_ == Phase::responderBody) {
            finishBody(worker, BodyProgress::broken);
        }
        phase_ = Phase::closing;
    }
    switch (flush(worker)) {
        case Flush::failed:
        case Flush::waiting:
            return;
        case Flush::sent:
            break;
    }
    if (phase_ == Phase::closing) {
        beginLingeringClose(worker);
        return;
    }
    if (turnUsedUp) worker.markReady(*this);
    releaseIfIdle();
}

std::size_t Connection::serve(Worker& worker, std::string_view data, bool& turnUsedUp) {
    std::size_t used = 0;
    int budget = kRequestsPerTurn;
    for (;;) {
        if (phase_ == Phase::responderBody || phase_ == Phase::drain) {
            const BodyProgress progress = readBody(data, used);
            if (progress == BodyProgress::needMore) {
                if (phase_ == Phase::drain && !pending_->response) {
                    pending_->response = std::make_unique<ResponseWriter>(worker.writer());
                }
                return used;
            }
            finishBody(worker, progress);
            continue;
        }
        if (phase_ == Phase::closing || used == data.size()) return used;
        if (budget == 0) {
            turnUsedUp = true;
            return used;
        }

        HeadScanner fresh;
        HeadScanner& scanner = scanningHead() ? pending_->scanner : fresh;
        const std::string_view rest = data.substr(used);
        switch (scanner.scan(rest)) {
            case HeadScanner::Status::incomplete:
                if (&scanner == &fresh) {
                    pending().scanner = fresh;
                    pending_->scanning = true;
                }
                return used;
            case HeadScanner::Status::tooLarge:
                worker.output().append(headErrorAnswer(HeadError::tooLarge));
                phase_ = Phase::closing;
                return used;
            case HeadScanner::Status::complete:
                break;
        }
        const std::size_t headSize = scanner.headSize();
        if (pending_) pending_->scanning = false;
        used += headSize;
        --budget;
        onHead(worker, rest.substr(0, headSize));
    }
}

void Connection::onHead(Worker& worker, std::string_view head) {
    Request request;
    const HeadError error = parseHead(head, request);
    if (error != HeadError::none) {
        worker.output().append(headErrorAnswer(error));
        phase_ = Phase::closing;
        return;
    }
    http11_ = request.atLeastHttp11();
    keepAliveToken_ = request.hasKeepAliveToken;
    closeAfter_ = (http11_ ? request.hasCloseToken : !request.hasKeepAliveToken) ||
                  request.closeAfterResponse;

    ResponseWriter& writer = worker.writer();
    if (request.unsupportedExpect) {
        writer.reset(request, worker.output(), ConnectionLine::none);
        writer.header().set("Connection", "close");
        writer.writeHeader(417);
        closeAfter_ = true;
        finishResponse(writer);
        return;
    }
    if (request.method == "OPTIONS" && request.target == "*") {
        if (request.body == BodyKind::none) {
            answerOptions(worker, false);
            return;
        }
        // The built-in answer reads the body, which is when a client waiting for it may send it.
        if (request.expectsContinue && http11_) worker.output().append(kContinue);
        beginBody(request, kOptionsBodyLimit + 1, Phase::responderBody);
        return;
    }

    const bool bodyUnread = request.body != BodyKind::none;
    // Should the responder's output outgrow its buffer, the head leaves before any drain: a body
    // still unread then cannot be disposed of, so that head announces the close.
    writer.reset(request, worker.output(), connectionLine(closeAfter_ || bodyUnread));
    worker.router().serve(writer, request);
    if (writer.responderSetClose() || (writer.headSent() && bodyUnread)) closeAfter_ = true;

    if (bodyUnread && !closeAfter_) {
        // A client waiting for a 100 Continue that no handler asked for holds its body back, and
        // a long declared body is not waited for: either way the connection cannot be reused.
        const bool heldBack = request.expectsContinue && http11_;
        const bool tooLong =
            request.body == BodyKind::length && request.contentLength >= kDrainLimit;
        if (!heldBack && !tooLong) {
            beginBody(request, kDrainLimit + 1, Phase::drain);
            return;
        }
        closeAfter_ = true;
    }
    finishResponse(writer);
}

void Connection::beginBody(const Request& request, std::uint64_t dataLimit, Phase phase) {
    Pending& state = pending();
    state.bodyKind = request.body;
    state.bodyLeft = std::min(request.contentLength, dataLimit);
    state.lengthOverLimit = request.contentLength >= dataLimit;
    state.dataLimit = dataLimit;
    state.chunked.reset();
    phase_ = phase;
}

Connection::BodyProgress Connection::readBody(std::string_view data, std::size_t& used) {
    Pending& state = *pending_;
    const std::string_view rest = data.substr(used);
    if (state.bodyKind == BodyKind::length) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(state.bodyLeft, rest.size()));
        used += take;
        state.bodyLeft -= take;
        if (state.bodyLeft > 0) return BodyProgress::needMore;
        return state.lengthOverLimit ? BodyProgress::overLimit : BodyProgress::complete;
    }
    std::size_t consumed = 0;
    const ChunkedDecoder::Status status = state.chunked.feed(rest, consumed, state.dataLimit);
    used += consumed;
    switch (status) {
        case ChunkedDecoder::Status::needMore:
            return BodyProgress::needMore;
        case ChunkedDecoder::Status::done:
            return BodyProgress::complete;
        case ChunkedDecoder::Status::limitReached:
            return BodyProgress::overLimit;
        case ChunkedDecoder::Status::malformed:
            break;
    }
    return BodyProgress::broken;
}

void Connection::finishBody(Worker& worker, BodyProgress progress) {
    if (progress != BodyProgress::complete) closeAfter_ = true;
    if (phase_ == Phase::responderBody) {
        answerOptions(worker, progress == BodyProgress::overLimit);
        return;
    }
    if (pending_->response) {
        finishResponse(*pending_->response);
        pending_->response.reset();
    } else {
        finishResponse(worker.writer());
    }
}

void Connection::answerOptions(Worker& worker, bool bodyTooLarge) {
    Request request;
    request.method = "OPTIONS";
    request.target = "*";
    request.versionMinor = http11_ ? 1 : 0;
    ResponseWriter& writer = worker.writer();
    writer.reset(request, worker.output(), ConnectionLine::none);
    writer.header().set("Content-Length", "0");
    if (bodyTooLarge) {
        writer.header().set("Connection", "close");
        closeAfter_ = true;
    }
    finishResponse(writer);  // no status written: 200
}

ConnectionLine Connection::connectionLine(bool closing) const {
    // HTTP/1.1 stays open unless told; HTTP/1.0 only where the client asked for keep-alive,
    // and only such a client is told either way.
    if (http11_) return closing ? ConnectionLine::close : ConnectionLine::none;
    if (!keepAliveToken_) return ConnectionLine::none;
    return closing ? ConnectionLine::close : ConnectionLine::keepAlive;
}

void Connection::finishResponse(ResponseWriter& writer) {
    writer.finish(connectionLine(closeAfter_));
    if (writer.mustCloseAfter()) closeAfter_ = true;
    phase_ = closeAfter_ ? Phase::closing : Phase::head;
}

void Connection::peerGone(Worker& worker) {
    if (phase_ == Phase::head && (input_.empty() || scanningHead())) {
        worker.destroy(*this);  // between requests or inside a head: nothing to answer
        return;
    }
    // The client has ended its side: answer what it asked for, then close.
    peerClosed_ = true;
    if (input_.empty()) {
        afterServe(worker, false);
    } else {
        serveStored(worker);
    }
}

Connection::Flush Connection::flush(Worker& worker) {
    std::string& output = worker.output();
    if (output.empty()) return Flush::sent;
    const ssize_t n = sendBytes(fd_, output);
    if (n >= 0 && static_cast<std::size_t>(n) == output.size()) {
        output.clear();
        return Flush::sent;
    }
    if (n < 0 && !wouldBlock(errno)) {
        output.clear();
        worker.destroy(*this);
        return Flush::failed;
    }
    pending().unsent.append(std::string_view(output).substr(n < 0 ? 0 : static_cast<std::size_t>(n)));
    output.clear();
    writing_ = true;
    worker.poller().change(fd_, this, Poller::Interest::write);
    return Flush::waiting;
}

void Connection::onWritable(Worker& worker) {
    ByteBuffer& unsent = pending_->unsent;
    const ssize_t n = sendBytes(fd_, unsent.view());
    if (n < 0) {
        if (!wouldBlock(errno)) worker.destroy(*this);
        return;
    }
    unsent.consume(static_cast<std::size_t>(n));
    if (!unsent.empty()) return;
    writing_ = false;
    worker.poller().change(fd_, this, Poller::Interest::read);
    if (phase_ == Phase::closing) {
        beginLingeringClose(worker);
        return;
    }
    if (!input_.empty() && !scanningHead()) worker.markReady(*this);
    releaseIfIdle();
}

void Connection::beginLingeringClose(Worker& worker) {
    // Closing a socket with unread input resets the connection and can destroy the response in
    // flight: end the sending side, then drop the client's input for a while before closing.
    ::shutdown(fd_, SHUT_WR);
    input_.release();
    pending_.reset();
    worker.scheduleClose(*this);
}

void Connection::onCloseTimer(Worker& worker) { worker.destroy(*this); }

}  // namespace http
