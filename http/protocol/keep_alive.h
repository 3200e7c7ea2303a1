#pragma once

#include <cstdint>

namespace http {

// Which "Connection" line the server adds to a head.
enum class ConnectionLine : std::uint8_t { none, close, keepAlive };

// What a request says about the connection it came on.
struct RequestFacts {
    bool http11 = true;             // HTTP/1.1 or later
    bool closeToken = false;        // "Connection" holds "close"
    bool keepAliveToken = false;    // "Connection" holds "keep-alive"
    bool untrustedFraming = false;  // its framing must not be trusted for a further request
};

// What the response says about it.
struct ResponseFacts {
    bool setClose = false;  // the responder set "Connection: close" itself
    bool unframed = false;  // the body went out unframed, so only the close can end it
};

struct KeepAlive {
    ConnectionLine line;  // the "Connection" line the server adds to the head
    bool close;           // the connection closes after this response
};

// Whether the connection survives a response, and what the head says about it. `bodyUnread`:
// the request announced a body that was not read to its end (too large, cut off, held back
// behind a 100-continue nobody sent, or past a head that had to leave early).
inline KeepAlive decideKeepAlive(const RequestFacts& request, const ResponseFacts& response,
                                 bool bodyUnread) {
    // HTTP/1.1 stays open unless told otherwise; HTTP/1.0 only where the client asked for it.
    const bool askedToClose = request.http11 ? request.closeToken : !request.keepAliveToken;
    const bool close = askedToClose || request.untrustedFraming || response.setClose ||
                       response.unframed || bodyUnread;
    // Only a client that may expect otherwise is told: HTTP/1.1 of a close, and an HTTP/1.0
    // client that asked for keep-alive either way.
    ConnectionLine line = ConnectionLine::none;
    if (request.http11) {
        if (close) line = ConnectionLine::close;
    } else if (request.keepAliveToken) {
        line = close ? ConnectionLine::close : ConnectionLine::keepAlive;
    }
    return {line, close};
}

}  // namespace http
