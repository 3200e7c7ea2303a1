/*
 * Counts a request body off the input across as many read() calls as it takes. A declared length
 * runs down in left_, while chunked framing is left to ChunkedDecoder.
 */
#include "http/protocol/body_reader.h"

#include <algorithm>

namespace http {

BodyReader::BodyReader(const Request& request, std::uint64_t limit, bool stopAtLimit,
                       const Limits& limits)
    : kind_(request.body),
      stopAtLimit_(stopAtLimit),
      lengthOverLimit_(request.contentLength > limit),
      left_(std::min(request.contentLength, limit)),
      limit_(limit),
      chunked_(limits) {}

BodyReader::Progress BodyReader::read(std::string_view input, std::size_t& used) {
    if (kind_ != BodyKind::chunked) {
        // With a limit of 10 and a declared length of 25, left_ starts at 10 and the tenth byte
        // gives overLimit; a length of 0 completes at once.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size()));
        used += take;
        left_ -= take;
        if (left_ > 0) return Progress::needMore;
        return lengthOverLimit_ ? Progress::overLimit : Progress::complete;
    }
    std::size_t consumed = 0;
    // One above the limit, so that a body of exactly limit_ bytes can still reach its last chunk
    // and be done.
    const ChunkedDecoder::Status status = chunked_.feed(input, consumed, limit_ + 1);
    used += consumed;
    switch (status) {
        case ChunkedDecoder::Status::needMore:
            if (stopAtLimit_ && chunked_.dataBytes() == limit_ && chunked_.chunkDataLeft() > 0) {
                return Progress::overLimit;
            }
            return Progress::needMore;
        case ChunkedDecoder::Status::done:
            return Progress::complete;
        case ChunkedDecoder::Status::limitReached:
            return Progress::overLimit;
        case ChunkedDecoder::Status::malformed:
            break;
    }
    return Progress::broken;
}

}  // namespace http
