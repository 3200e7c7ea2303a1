#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// How the request announces its body.
enum class BodyKind : std::uint8_t { none, length, chunked };

// The methods that the server itself treats apart; every other one is `other`, and handlers see
// the method's text in any case.
enum class Method : std::uint8_t { other, get, head, options, connect };

// A parsed request head. Every view points into the connection's buffer and is valid only while
// the request is being served.
struct Request {
    std::string_view method;    // first token of the request line, as received
    std::string_view target;    // request target, as received
    std::string_view path;      // raw (still percent-encoded) path; empty for authority form
    std::string_view rawQuery;  // the text after the first '?', without it; empty if none
    int versionMinor = 1;       // the major version is always 1, the HTTP/2 preface aside
    // The flags and small fields below lie side by side, so that a fresh request is a few stores.
    Method methodKind = Method::other;  // `method`, when the server treats it apart
    bool http2Preface = false;          // "PRI * HTTP/2.0"

    // What routing needs to know of the target, noted while it was read. Conservative: false
    // means the router may skip that step.
    bool pathEscaped = false;       // a '%' in the path: it is routed percent-decoded
    bool pathMayBeUnclean = false;  // a "//" or "/." in the path, or a path not rooted at '/'
    bool querySemicolon = false;    // a ';' in the raw query

    bool hasCloseToken = false;      // "Connection" holds "close"
    bool hasKeepAliveToken = false;  // "Connection" holds "keep-alive"

    bool expectsContinue = false;     // "Expect" holds the token 100-continue
    bool unsupportedExpect = false;   // a non-empty "Expect" without 100-continue: answer 417
    bool closeAfterResponse = false;  // framing that must not be trusted for a further request

    BodyKind body = BodyKind::none;
    std::uint64_t contentLength = 0;  // meaningful when body == BodyKind::length

    // True for HTTP/1.1 and later, including the HTTP/2 preface.
    bool atLeastHttp11() const { return http2Preface || versionMinor >= 1; }
};

}  // namespace http
