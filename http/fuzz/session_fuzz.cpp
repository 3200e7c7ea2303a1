// Drives one connection's Session over one input, fed the way the I/O shell feeds it, and checks
// what must hold for any bytes. The input is fed whole and in pieces whose sizes the last byte
// picks (single bytes among them); the last byte's lowest bit also says whether the client then
// ends its side. The last byte stays part of the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/test/support/session_driver.h"

namespace {

using session_driver::Cuts;
using session_driver::Outcome;

void check(bool condition, std::string_view rule) {
    if (condition) return;
    std::fprintf(stderr, "broken: %.*s\n", static_cast<int>(rule.size()), rule.data());
    std::abort();
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// An upper bound on the complete heads in `bytes`: each ends with an empty line (nothing but an
// optional CR before its LF) right after a line that is not empty, and no two heads share that
// empty line.
std::size_t headEndsIn(std::string_view bytes) {
    std::size_t ends = 0;
    std::size_t lineLength = 0;  // bytes since the last LF
    bool previousEmpty = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') {
            ++lineLength;
            continue;
        }
        const bool empty = lineLength == 0 || (lineLength == 1 && bytes[i - 1] == '\r');
        if (empty && !previousEmpty) ++ends;
        previousEmpty = empty;
        lineLength = 0;
    }
    return ends;
}

// Final answers in the session's output so far, but for 431, which answers a head that never
// ended. The writer's answers each have one Date line, no value of which can hold one (every
// field and body byte it writes comes from a parsed head or the handlers); a head error's raw
// answer has none but its own fixed fields.
std::size_t answersIn(std::string_view output) {
    return count(output, "\r\nDate: ") +
           count(output,
                 "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n") -
           count(output, "HTTP/1.1 431 ");
}

// Rules that hold for any bytes, beyond those the driver checks itself.
const char* completeHeadsOnly(std::string_view used, const Outcome& sofar) {
    const std::size_t heads = headEndsIn(used);
    if (answersIn(sofar.output) > heads) return "answers only heads that are complete";
    if (sofar.handlerCalls > heads) return "calls handlers only for complete heads";
    return nullptr;
}

// The same answers, calls and ending. Where the bytes used matter, for a connection that goes on,
// the same count of them too; once it closes, the rest of the input is dropped unread anyway.
bool same(const Outcome& a, const Outcome& b) {
    return a.output == b.output && a.calls == b.calls && a.closed == b.closed &&
           (a.closed || a.used == b.used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::uint8_t last = data[size - 1];
    const bool halfClose = (last & 1) != 0;

    session_driver::Exchange exchange(session_driver::kSmallLimits, completeHeadsOnly);
    const Outcome whole = exchange.feed(input, {size}, halfClose);
    check(whole.fault.empty(), whole.fault);

    // Piece sizes from a generator seeded by the last byte, up to a largest size it also picks.
    std::uint32_t state = 0x9e3779b9u ^ last;
    const std::size_t largest = 1 + (last >> 1) % 64;
    Cuts cuts;
    for (std::size_t at = 0; at < size;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        at = std::min(size, at + 1 + state % largest);
        cuts.push_back(at);
    }
    const Outcome pieces = exchange.feed(input, cuts, halfClose);
    check(pieces.fault.empty(), pieces.fault);
    check(same(pieces, whole), "pieces give the same exchange");
    return 0;
}
