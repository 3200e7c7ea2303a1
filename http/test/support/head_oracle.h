// The request-head scanner and parser as they were before the one-pass parser replaced them,
// kept as an oracle for the tests and the differential fuzzer.

#ifndef HTTP_TEST_SUPPORT_HEAD_ORACLE_H
#define HTTP_TEST_SUPPORT_HEAD_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/protocol/head_parser.h"
#include "http/protocol/request.h"

namespace http::oracle {

// Finds the end of a head in a buffer that grows between calls, without rescanning bytes already
// known not to end it. Empty lines before the request line do not end the head.
class HeadScanner {
  public:
    enum class Status : std::uint8_t { complete, incomplete, tooLarge };

    explicit HeadScanner(std::size_t limit = kMaxHeadBytes) : limit_(limit) {}

    Status scan(std::string_view buffered);
    std::size_t headSize() const { return headSize_; }

  private:
    std::size_t limit_;
    std::size_t scanned_ = 0;
    std::size_t lineStart_ = 0;
    bool requestLineSeen_ = false;
    std::size_t headSize_ = 0;
};

// Parses and tests a complete head (as delimited by HeadScanner) into `out`: the fields the parser
// filled then; the routing facts and the method's kind are left at their defaults.
HeadError parseHead(std::string_view head, Request& out);

}  // namespace http::oracle

#endif
