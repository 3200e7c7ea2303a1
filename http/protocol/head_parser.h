#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/protocol/limits.h"
#include "http/protocol/request.h"

namespace http {

// The server's bound on a head, through its empty line.
inline constexpr std::size_t kMaxHeadBytes = Limits{}.headBytes;

// Why a head cannot be served; each has a fixed raw answer (headErrorAnswer).
enum class HeadError : std::uint8_t {
    none,
    tooLarge,                     // 431
    badRequest,                   // 400, no detail
    unsupportedVersion,           // 505
    missingHost,                  // 400: missing required Host header
    malformedHost,                // 400: malformed Host header
    invalidHeaderName,            // 400: invalid header name
    invalidHeaderValue,           // 400: invalid header value
    unsupportedTransferEncoding,  // 501
};

// Finds the end of a head in a buffer that grows between calls, without rescanning bytes already
// known not to end it, so a head trickled in byte by byte costs linear time. Empty lines before
// the request line do not end the head.
class HeadScanner {
  public:
    enum class Status : std::uint8_t { complete, incomplete, tooLarge };

    // A head must end within `limit` bytes.
    explicit HeadScanner(std::size_t limit = kMaxHeadBytes) : limit_(limit) {}

    // `buffered` holds every byte received since the head began: the same prefix as at the
    // previous call, possibly longer. On `complete`, headSize() is the length through the empty
    // line; `tooLarge` once `limit` bytes hold no complete head.
    Status scan(std::string_view buffered);
    std::size_t headSize() const { return headSize_; }
    void reset() { *this = HeadScanner{limit_}; }

  private:
    std::size_t limit_;
    std::size_t scanned_ = 0;    // bytes already examined
    std::size_t lineStart_ = 0;  // where the line being examined begins
    bool requestLineSeen_ = false;
    std::size_t headSize_ = 0;
};

// Parses and tests a complete head (as delimited by HeadScanner) into `out`. The views in `out`
// point into `head`. Returns HeadError::none when the request may be dispatched.
HeadError parseHead(std::string_view head, Request& out);

// The raw bytes written for a head error: status line, Content-Type, Connection: close, body.
std::string_view headErrorAnswer(HeadError error);

}  // namespace http
