// Drives the head parser and the chunked decoder over one input and checks what must hold for any
// bytes. The first byte picks where the parser's buffer is split, the last byte the data limit of
// the decoder; both stay part of the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>

#include "http/protocol/chunked.h"
#include "http/protocol/head_parser.h"
#include "http/protocol/request.h"

namespace {

// Aborting, unlike assert, still works when NDEBUG is defined, and it makes the fuzzer keep the
// input that broke a rule.
void check(bool condition) {
    if (!condition) std::abort();
}

// `part` is empty or lies inside `whole`.
bool within(std::string_view part, std::string_view whole) {
    // Built-in <= on pointers into unrelated arrays has an unspecified result; std::less_equal
    // guarantees a total order, so a stray view fails the check reliably. Empty views pass
    // wherever they point.
    const std::less_equal<const char*> le;
    return part.empty() || (le(whole.data(), part.data()) &&
                            le(part.data() + part.size(), whole.data() + whole.size()));
}

// Needs a parser whose status is complete. That status also covers rejected heads, so the error
// decides which rules apply.
void checkRequest(const http::HeadParser& parser, std::string_view input) {
    const http::HeadError error = parser.error();
    const std::string_view answer = http::headErrorAnswer(error);
    if (error != http::HeadError::none) {
        check(answer.substr(0, 9) == "HTTP/1.1 ");
        return;
    }
    check(answer.empty());
    const http::Request& request = parser.request();
    const std::string_view head = input.substr(0, parser.headSize());
    check(!request.method.empty() && within(request.method, head));
    check(!request.target.empty() && within(request.target, head));
    check(within(request.path, request.target) && within(request.rawQuery, request.target));
    check(request.body != http::BodyKind::chunked || request.atLeastHttp11());
    // Holds in both directions: a declared length of zero must not be reported as a length body.
    check((request.body == http::BodyKind::length) == (request.contentLength > 0));
    check(!(request.expectsContinue && request.unsupportedExpect));
}

void parseWholeAndSplit(std::string_view input, std::size_t split) {
    http::HeadParser whole;
    const http::HeadParser::Status status = whole.parse(input);

    http::HeadParser parts;
    // The first status is ignored because the prefix may already hold the whole head. The second
    // call gets the input from its start again, not just the remainder.
    parts.parse(input.substr(0, split));
    check(parts.parse(input) == status);

    if (status == http::HeadParser::Status::complete) {
        check(whole.headSize() <= input.size() && whole.headSize() <= http::kMaxHeadBytes);
        check(parts.headSize() == whole.headSize() && parts.error() == whole.error());
        checkRequest(whole, input);
    }
}

struct Decoded {
    http::ChunkedDecoder::Status status;
    std::uint64_t dataBytes;
    std::size_t consumed;
};

// Unlike the parser, the decoder is fed only bytes it has not consumed. needMore is valid only if
// the piece was used up; after any other status the rest stays unread.
Decoded decode(std::string_view body, std::size_t split, std::uint64_t limit) {
    http::ChunkedDecoder decoder;
    std::size_t consumed = 0;
    http::ChunkedDecoder::Status status = decoder.feed(body.substr(0, split), consumed, limit);
    check(consumed <= split);
    if (status == http::ChunkedDecoder::Status::needMore) {
        check(consumed == split);
        std::size_t more = 0;
        status = decoder.feed(body.substr(consumed), more, limit);
        check(more <= body.size() - consumed);
        consumed += more;
    }
    check(decoder.dataBytes() <= limit && decoder.dataBytes() <= consumed);
    return {status, decoder.dataBytes(), consumed};
}

void decodeBoth(std::string_view body, std::size_t split, std::uint64_t limit) {
    const Decoded whole = decode(body, body.size(), limit);
    // The split was computed for the whole input, so it can exceed a body that follows a head.
    // With split 90 and a 60-byte body, decode would otherwise expect 90 bytes consumed.
    const Decoded parts = decode(body, split < body.size() ? split : body.size(), limit);
    check(whole.status == parts.status && whole.dataBytes == parts.dataBytes &&
          whole.consumed == parts.consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Ranges from 0 to size: for 9 bytes, a first byte of 128 gives 10 * 128 / 256 = 5, and 255
    // gives 9.
    const std::size_t split = (size + 1) * data[0] / 256;
    const std::uint8_t last = data[size - 1];
    // An odd last byte lifts the limit; an even one gives 0 to 1016, so 10 means 40 data bytes.
    const std::uint64_t limit =
        (last & 1) != 0 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{last} * 4;

    parseWholeAndSplit(input, split);

    // Decoding the raw input too reaches the decoder without needing a complete head first.
    decodeBoth(input, split, limit);
    http::HeadParser parser;
    if (parser.parse(input) == http::HeadParser::Status::complete) {
        // A head followed by a chunked body, as a connection sees them.
        const std::string_view body = input.substr(parser.headSize());
        decodeBoth(body, split, limit);
    }
    return 0;
}
