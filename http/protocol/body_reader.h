#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/protocol/chunked.h"
#include "http/protocol/limits.h"
#include "http/protocol/request.h"

namespace http {

// Reads and drops a request body, by its declared length or chunked, up to a limit.
class BodyReader {
  public:
    enum class Progress : std::uint8_t {
        needMore,   // all input used, the body goes on
        complete,   // the whole body is read
        overLimit,  // the body is longer than the limit
        broken,     // the chunked framing cannot be read
    };

    // A body that holds more than `limit` bytes is `overLimit`: a declared length once `limit`
    // bytes are read, a chunked body once it has given one byte more, or, with `stopAtLimit`,
    // already when `limit` bytes are read and the chunk being read promises more.
    BodyReader(const Request& request, std::uint64_t limit, bool stopAtLimit, const Limits& limits);

    // Uses what it needs of `input` and adds that count to `used`.
    Progress read(std::string_view input, std::size_t& used);

  private:
    BodyKind kind_;
    bool stopAtLimit_;
    bool lengthOverLimit_;  // the declared length is longer than the limit
    std::uint64_t left_;    // bytes still to read of a declared length
    std::uint64_t limit_;
    ChunkedDecoder chunked_;
};

}  // namespace http
