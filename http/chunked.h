#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Incremental decoder of a chunked request body (sizes, extensions, data, trailers). It only
// counts and skips the data: nothing in this server keeps a request body.
class ChunkedDecoder {
public:
    enum class Status : std::uint8_t {
        needMore,      // all input consumed, the body goes on
        done,          // the last chunk and the trailer section are consumed
        limitReached,  // dataBytes() reached the limit given to feed
        malformed,     // the framing is broken; the connection cannot be reused
    };

    // Consumes from `input`, storing in `consumed` how many bytes were used, and stops once
    // dataBytes() reaches `dataLimit`.
    Status feed(std::string_view input, std::size_t& consumed, std::uint64_t dataLimit);
    std::uint64_t dataBytes() const { return dataBytes_; }
    void reset() { *this = ChunkedDecoder{}; }

private:
    enum class State : std::uint8_t;
    std::uint8_t state_ = 0;
    std::uint64_t chunkLeft_ = 0;
    std::uint64_t dataBytes_ = 0;
    std::size_t lineBytes_ = 0;  // length of the size or trailer line read so far
};

}  // namespace http
