#include "http/protocol/keep_alive.h"

namespace http {

KeepAlive decideKeepAlive(const RequestFacts& request, const ResponseFacts& response,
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
