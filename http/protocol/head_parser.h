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

// Reads request heads out of a buffer that grows between calls. A head that is there whole is
// read in one pass: its lines are found, tested and turned into the request in the same loop.
// A head still incomplete is from then on only searched for its end, without going over bytes
// already searched, so that one trickled in byte by byte costs linear time; when its end has
// come it is read in one pass. Empty lines before the request line do not end the head.
//
// A head error is reported only once the head is complete, the first one in the order of the
// head: the request line, then each field line, then what the fields say together.
class HeadParser {
  public:
    enum class Status : std::uint8_t { complete, incomplete, tooLarge };

    // A head must end within `limit` bytes.
    explicit HeadParser(std::size_t limit = kMaxHeadBytes) : limit_(limit) {}

    // `buffered` holds every byte received since the head began: the same prefix as at the
    // previous call, possibly longer. On `complete`, headSize() is the length through the empty
    // line and error() says whether the request may be served: then request() holds it, its
    // views pointing into `buffered`. `tooLarge` once `limit` bytes hold no complete head. Bytes
    // past the limit are never looked at. A parser reads one head.
    Status parse(std::string_view buffered);
    std::size_t headSize() const { return headSize_; }
    HeadError error() const { return error_; }
    const Request& request() const { return request_; }

  private:
    // Searches on for the end of an incomplete head.
    Status delimit(std::string_view buffered);

    std::size_t limit_;
    bool delimiting_ = false;  // an earlier call found the head incomplete
    bool requestLineSeen_ = false;
    std::size_t scanned_ = 0;    // bytes already searched for a line end
    std::size_t lineStart_ = 0;  // where the line being searched begins
    std::size_t headSize_ = 0;
    HeadError error_ = HeadError::none;
    Request request_;
};

// The raw bytes written for a head error: status line, Content-Type, Connection: close, body.
std::string_view headErrorAnswer(HeadError error);

}  // namespace http
