#include "http/protocol/session.h"

#include <optional>

#include "http/protocol/body_reader.h"
#include "http/protocol/response_writer.h"
#include "http/protocol/router.h"

namespace http {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// State that only a request straddling two calls needs.
struct Session::Pending {
    explicit Pending(const Limits& limits) : parser(limits.headBytes) {}

    HeadParser parser;  // the head at the start of the input, while it is incomplete
    bool parsing = false;
    std::optional<BodyReader> body;
    std::unique_ptr<ResponseWriter> response;  // a handler's answer held back while its body drains
};

Session::Session() = default;
Session::~Session() = default;

bool Session::parsing() const {
    return pending_ && pending_->parsing;
}

inline Session::Step Session::step(std::size_t used, Next next) {
    // What only a straddling request needs goes with it.
    if (pending_ && (phase_ == Phase::done || (phase_ == Phase::head && !pending_->parsing))) {
        pending_.reset();
    }
    return {used, next};
}

Session::Step Session::serve(std::string_view input, bool ended, SessionServices& services,
                             TextBuffer& out) {
    std::size_t used = 0;
    unsigned budget = services.limits.requestsPerTurn;
    for (;;) {
        if (phase_ != Phase::head) {
            if (phase_ == Phase::done) return step(used, Next::close);
            readBody(input.substr(used), ended, used, services, out);
            if (phase_ == Phase::bodyFirst || phase_ == Phase::drain) {
                return step(used, Next::read);
            }
            continue;
        }
        if (used == input.size()) return step(used, ended ? Next::close : Next::read);
        if (budget == 0) return step(used, Next::serveAgain);

        // A head that is here whole is read by a parser on the stack: only one that straddles
        // two calls leaves its parser behind.
        HeadParser fresh(services.limits.headBytes);
        HeadParser& parser = parsing() ? pending_->parser : fresh;
        switch (parser.parse(input.substr(used))) {
            case HeadParser::Status::incomplete:
                if (ended) return step(used, Next::close);  // a head cut short gets no answer
                if (&parser == &fresh) {
                    pending(services.limits).parser = fresh;
                    pending_->parsing = true;
                }
                return step(used, Next::read);
            case HeadParser::Status::tooLarge:
                out.append(headErrorAnswer(HeadError::tooLarge));
                phase_ = Phase::done;
                continue;
            case HeadParser::Status::complete:
                break;
        }
        if (pending_) pending_->parsing = false;
        used += parser.headSize();
        --budget;
        onHead(parser.request(), parser.error(), services, out);
    }
}

// Inlined into serve(), its one caller.
[[gnu::always_inline]] inline void Session::onHead(const Request& request, HeadError error,
                                                   SessionServices& services, TextBuffer& out) {
    if (error != HeadError::none) {
        out.append(headErrorAnswer(error));
        phase_ = Phase::done;
        return;
    }
    headRequest_ = request.methodKind == Method::head;
    facts_ = {request.atLeastHttp11(), request.hasCloseToken, request.hasKeepAliveToken,
              request.closeAfterResponse};
    ResponseWriter& writer = services.writer;
    const bool bodyAnnounced = request.body != BodyKind::none;

    if (request.unsupportedExpect) {
        writer.reset(facts_, headRequest_, bodyAnnounced, out, services.now);
        writer.header().set("Connection", "close");
        writer.writeHeader(417);
        finishResponse(writer, bodyAnnounced);
        return;
    }
    if (const std::uint64_t first = services.router.bodyToReadFirst(request, services.limits)) {
        // The answer reads the body, which is when a client waiting for a 100 Continue sends it.
        if (request.expectsContinue && facts_.http11) out.append(kContinue);
        pending(services.limits).body.emplace(request, first, true, services.limits);
        phase_ = Phase::bodyFirst;
        return;
    }

    writer.reset(facts_, headRequest_, bodyAnnounced, out, services.now);
    services.router.serve(writer, request);
    if (!bodyAnnounced) {
        finishResponse(writer, false);
        return;
    }
    // The unread body is dropped only where the connection could serve on afterwards: not when
    // it closes anyway, not for a client that holds its body back for a 100 Continue nobody
    // asked for, not for a declared body too long to wait for, and not once the head is out.
    const bool closing = decideKeepAlive(facts_, {writer.responderSetClose(), false}, false).close;
    const bool heldBack = request.expectsContinue && facts_.http11;
    const bool tooLong =
        request.body == BodyKind::length && request.contentLength >= services.limits.drainBytes;
    if (closing || heldBack || tooLong || writer.headSent()) {
        finishResponse(writer, true);
        return;
    }
    pending(services.limits)
        .body.emplace(request, services.limits.drainBytes, false, services.limits);
    phase_ = Phase::drain;
}

void Session::readBody(std::string_view input, bool ended, std::size_t& used,
                       SessionServices& services, TextBuffer& out) {
    Pending& state = *pending_;
    BodyReader::Progress progress = state.body->read(input, used);
    if (progress == BodyReader::Progress::needMore) {
        if (!ended) {
            // The shared writer serves other connections before this body is complete.
            if (phase_ == Phase::drain && !state.response) {
                state.response = std::make_unique<ResponseWriter>(services.writer);
            }
            return;
        }
        progress = BodyReader::Progress::broken;  // the client ended its side inside the body
    }
    state.body.reset();
    const bool unread = progress != BodyReader::Progress::complete;
    if (phase_ == Phase::bodyFirst) {
        ResponseWriter& writer = services.writer;
        writer.reset(facts_, headRequest_, false, out, services.now);  // its body is read
        services.router.serveAfterBody(writer, progress == BodyReader::Progress::overLimit);
        finishResponse(writer, unread);
        return;
    }
    if (state.response) {
        const std::unique_ptr<ResponseWriter> held = std::move(state.response);
        held->setOutput(out, services.now);
        finishResponse(*held, unread);
    } else {
        finishResponse(services.writer, unread);
    }
}

// Inlined where it is called, as the last step of the usual request above all: a call there costs
// the serving loop the registers it holds.
[[gnu::always_inline]] inline void Session::finishResponse(ResponseWriter& writer,
                                                           bool bodyUnread) {
    const KeepAlive decision =
        decideKeepAlive(facts_, {writer.responderSetClose(), writer.mustCloseAfter()}, bodyUnread);
    writer.finish(decision.line);
    phase_ = decision.close ? Phase::done : Phase::head;
}

Session::Pending& Session::pending(const Limits& limits) {
    if (!pending_) pending_ = std::make_unique<Pending>(limits);
    return *pending_;
}

}  // namespace http
