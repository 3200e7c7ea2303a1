#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/protocol/limits.h"

namespace http {

// Incremental decoder of a chunked request body (sizes, extensions, data, trailers). It only
// counts and skips the data: nothing in this server keeps a request body. Size and trailer lines,
// the trailer section and all extensions together are bounded (Limits): a body past a bound is
// `malformed`, so a client cannot keep the decoder busy without progress.
//
// The framing's own line ends, after a chunk size (and its extensions), after chunk data and the
// body's final empty line, must be CRLF (RFC 9112 §7.1): a bare LF there is `malformed`, because a
// peer that does not take it for a line end would see the body end somewhere else, which is how
// one request gets smuggled inside another. Trailer field lines end as head lines do: LF, with an
// optional CR before it.
class ChunkedDecoder {
  public:
    enum class Status : std::uint8_t {
        needMore,      // all input consumed, the body goes on
        done,          // the last chunk and the trailer section are consumed
        limitReached,  // dataBytes() reached the limit given to feed
        malformed,     // the framing is broken; the connection cannot be reused
    };

    // Consumes from `input`, storing in `consumed` how many bytes were used. It stops right after
    // the data byte that brings dataBytes() to `dataLimit`, before any framing that follows, so a
    // body is `done` only if it holds fewer than `dataLimit` data bytes; a later call with a
    // higher limit goes on from there. On `malformed`, `consumed` stops before the offending byte.
    explicit ChunkedDecoder(const Limits& limits = Limits{})
        : lineLimit_(limits.chunkLineBytes),
          trailerLimit_(limits.trailerBytes),
          extensionLimit_(limits.chunkExtensionBytes) {}

    Status feed(std::string_view input, std::size_t& consumed, std::uint64_t dataLimit);
    std::uint64_t dataBytes() const { return dataBytes_; }
    // Inside a chunk whose size promises this many more data bytes.
    std::uint64_t chunkDataLeft() const { return state_ == State::data ? chunkLeft_ : 0; }
    void reset() {
        *this = ChunkedDecoder{Limits{.chunkLineBytes = lineLimit_,
                                      .trailerBytes = trailerLimit_,
                                      .chunkExtensionBytes = extensionLimit_}};
    }

  private:
    enum class State : std::uint8_t {
        sizeStart,     // first hex digit of a chunk-size
        size,          // further hex digits
        sizeBlank,     // blanks after the size, before an extension or the line end
        extension,     // chunk-ext, skipped up to the line end
        sizeLf,        // CR seen on a size line
        data,          // chunkLeft_ data bytes to go
        dataCr,        // the line end after the data
        dataLf,        // CR seen after the data
        trailerStart,  // start of a trailer line, or the final empty line
        trailerName,   // inside a trailer field's name
        trailer,       // inside a trailer field's value
        trailerLf,     // CR seen on a trailer line
        endLf,         // CR seen on the final empty line
        done,
        malformed,
    };

    // Each advances over one framing byte (any state but data, done and malformed) and returns
    // false when the byte breaks the framing.
    bool step(char c);
    bool stepSizeLine(char c);
    bool stepTrailer(char c);
    void endSizeLine();

    std::size_t lineLimit_;
    std::size_t trailerLimit_;
    std::size_t extensionLimit_;
    State state_ = State::sizeStart;
    std::uint64_t chunkLeft_ = 0;  // the size being read, then the data bytes left in the chunk
    std::uint64_t dataBytes_ = 0;
    std::size_t lineBytes_ = 0;       // length of the size or trailer line read so far
    std::size_t trailerBytes_ = 0;    // length of the trailer section read so far
    std::size_t extensionBytes_ = 0;  // size-line bytes after the size, all lines together
};

}  // namespace http
