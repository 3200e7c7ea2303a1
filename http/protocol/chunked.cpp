#include "http/protocol/chunked.h"

#include <algorithm>
#include <limits>

#include "http/protocol/chars.h"

namespace http {

namespace {

// No honest chunk comes near this; it keeps sizes in the range of a signed 64-bit length.
constexpr auto kMaxChunkSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view input, std::size_t& consumed,
                                            std::uint64_t dataLimit) {
    std::size_t at = 0;
    const auto stop = [&](Status status) {
        consumed = at;
        return status;
    };
    for (;;) {
        if (state_ == State::done) return stop(Status::done);
        if (state_ == State::malformed) return stop(Status::malformed);
        if (dataBytes_ >= dataLimit) return stop(Status::limitReached);
        if (at == input.size()) return stop(Status::needMore);
        if (state_ == State::data) {
            const std::uint64_t wanted = std::min(chunkLeft_, dataLimit - dataBytes_);
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(wanted, input.size() - at));
            at += take;
            chunkLeft_ -= take;
            dataBytes_ += take;
            if (chunkLeft_ == 0) state_ = State::dataCr;
            continue;
        }
        if (!step(input[at])) {
            state_ = State::malformed;
            return stop(Status::malformed);
        }
        ++at;
    }
}

void ChunkedDecoder::endSizeLine() {
    lineBytes_ = 0;
    // A zero size is the last chunk (RFC 9112 §7.1); the trailer section follows.
    state_ = chunkLeft_ == 0 ? State::trailerStart : State::data;
}

bool ChunkedDecoder::step(char c) {
    switch (state_) {
        case State::sizeStart: {
            const int digit = hexValue(c);
            if (digit < 0) return false;
            chunkLeft_ = static_cast<std::uint64_t>(digit);
            lineBytes_ = 1;
            state_ = State::size;
            return true;
        }
        case State::size:
        case State::sizeBlank:
        case State::extension:
            return stepSizeLine(c);
        case State::sizeLf:
            if (c != '\n') return false;
            endSizeLine();
            return true;
        case State::dataCr:
            state_ = State::dataLf;
            return c == '\r';
        case State::dataLf:
            state_ = State::sizeStart;
            return c == '\n';
        case State::trailerStart:
        case State::trailerName:
        case State::trailer:
        case State::trailerLf:
        case State::endLf:
            return ++trailerBytes_ <= trailerLimit_ && stepTrailer(c);
        case State::data:
        case State::done:
        case State::malformed:
            break;  // feed() handles these itself
    }
    return false;
}

bool ChunkedDecoder::stepSizeLine(char c) {
    if (c == '\r') {
        state_ = State::sizeLf;
        return true;
    }
    if (++lineBytes_ > lineLimit_) return false;
    if (const int digit = hexValue(c); digit >= 0 && state_ == State::size) {
        const auto value = static_cast<std::uint64_t>(digit);
        if (chunkLeft_ > (kMaxChunkSize - value) / 16) return false;
        chunkLeft_ = chunkLeft_ * 16 + value;
        return true;
    }
    // What follows the size carries nothing this server uses (RFC 9112 §7.1.1): it is bounded
    // over the whole body, not only per line.
    if (++extensionBytes_ > extensionLimit_) return false;
    if (state_ == State::extension) return !isControl(c);
    // BWS before ";" (RFC 9112 §7.1.1); blanks before the line end are tolerated too.
    if (isBlank(c)) {
        state_ = State::sizeBlank;
        return true;
    }
    if (c == ';') {
        state_ = State::extension;
        return true;
    }
    return false;
}

// Trailer fields are skipped, so they are only checked for what could confuse the framing: each
// line must be a field line, a token name and a colon, which a request line or a stray value is
// not (RFC 9112 §7.1.2).
bool ChunkedDecoder::stepTrailer(char c) {
    switch (state_) {
        case State::trailerStart:
            // The final empty line is the body's own framing: CRLF only.
            if (c == '\r') {
                state_ = State::endLf;
                return true;
            }
            lineBytes_ = 1;
            state_ = State::trailerName;
            return isTokenChar(c);
        case State::trailerName:
            if (++lineBytes_ > lineLimit_) return false;
            if (c == ':') {
                state_ = State::trailer;
                return true;
            }
            return isTokenChar(c);
        case State::trailer:
            if (c == '\n') {
                state_ = State::trailerStart;
            } else if (c == '\r') {
                state_ = State::trailerLf;
            } else {
                return ++lineBytes_ <= lineLimit_ && !isControl(c);
            }
            return true;
        case State::trailerLf:
            state_ = State::trailerStart;
            return c == '\n';
        case State::endLf:
            state_ = State::done;
            return c == '\n';
        default:
            return false;
    }
}

}  // namespace http
