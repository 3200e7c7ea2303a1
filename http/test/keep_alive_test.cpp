// The one decision whether a connection survives a response, row by row: what the request and
// the response say, and whether the request's body was read to its end.

#include "http/protocol/keep_alive.h"

#include <gtest/gtest.h>

#include <ostream>

namespace http {

void PrintTo(ConnectionLine line, std::ostream* os) {
    constexpr const char* kNames[] = {"none", "close", "keep-alive"};
    *os << kNames[static_cast<int>(line)];
}

}  // namespace http

namespace {

using http::ConnectionLine;
using http::decideKeepAlive;
using http::RequestFacts;
using http::ResponseFacts;

constexpr RequestFacts kHttp11{.http11 = true};
constexpr RequestFacts kHttp11Close{.http11 = true, .closeToken = true};
constexpr RequestFacts kHttp11Untrusted{.http11 = true, .untrustedFraming = true};
constexpr RequestFacts kHttp10{.http11 = false};
constexpr RequestFacts kHttp10KeepAlive{.http11 = false, .keepAliveToken = true};
constexpr RequestFacts kHttp10KeepAliveUntrusted{
    .http11 = false, .keepAliveToken = true, .untrustedFraming = true};

constexpr ResponseFacts kPlain{};
constexpr ResponseFacts kSetClose{.setClose = true};
constexpr ResponseFacts kUnframed{.unframed = true};

struct Row {
    const char* name;
    RequestFacts request;
    ResponseFacts response;
    bool bodyUnread;
    ConnectionLine line;  // what the head says
    bool close;           // what happens after the response
};

const Row kRows[] = {
    // HTTP/1.1 stays open and says nothing unless something ends the connection; then it is told.
    {"1.1, body absent or drained", kHttp11, kPlain, false, ConnectionLine::none, false},
    {"1.1 with close token", kHttp11Close, kPlain, false, ConnectionLine::close, true},
    {"1.1 with close token, body unread", kHttp11Close, kPlain, true, ConnectionLine::close, true},
    {"1.1, body not drained", kHttp11, kPlain, true, ConnectionLine::close, true},
    {"1.1, responder set close", kHttp11, kSetClose, false, ConnectionLine::close, true},
    {"1.1, unframed response body", kHttp11, kUnframed, false, ConnectionLine::close, true},
    {"1.1, untrusted framing", kHttp11Untrusted, kPlain, false, ConnectionLine::close, true},
    // HTTP/1.0 stays open only where the client asked; only that client hears about it.
    {"1.0 keep-alive, body absent or drained", kHttp10KeepAlive, kPlain, false,
     ConnectionLine::keepAlive, false},
    {"1.0 keep-alive, body unread", kHttp10KeepAlive, kPlain, true, ConnectionLine::close, true},
    {"1.0 keep-alive, responder set close", kHttp10KeepAlive, kSetClose, false,
     ConnectionLine::close, true},
    {"1.0 keep-alive, unframed response body", kHttp10KeepAlive, kUnframed, false,
     ConnectionLine::close, true},
    {"1.0 keep-alive, untrusted framing", kHttp10KeepAliveUntrusted, kPlain, false,
     ConnectionLine::close, true},
    {"1.0 without keep-alive", kHttp10, kPlain, false, ConnectionLine::none, true},
    {"1.0 without keep-alive, body unread", kHttp10, kPlain, true, ConnectionLine::none, true},
    {"1.0 without keep-alive, unframed response body", kHttp10, kUnframed, false,
     ConnectionLine::none, true},
};

TEST(KeepAlive, DecisionTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const http::KeepAlive decision = decideKeepAlive(row.request, row.response, row.bodyUnread);
        EXPECT_EQ(decision.line, row.line);
        EXPECT_EQ(decision.close, row.close);
    }
}

}  // namespace
