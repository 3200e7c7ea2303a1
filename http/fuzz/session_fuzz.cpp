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
#include <vector>

#include "http/limits.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/session.h"

namespace {

using Next = http::Session::Next;

void check(bool condition, const char* rule) {
    if (condition) return;
    std::fprintf(stderr, "broken: %s\n", rule);
    std::abort();
}

// Small, so that every bound is within reach of short inputs.
constexpr http::Limits kLimits{.headBytes = 256,
                               .drainBytes = 64,
                               .optionsBodyBytes = 16,
                               .chunkLineBytes = 32,
                               .trailerBytes = 64,
                               .chunkExtensionBytes = 48,
                               .requestsPerTurn = 3};

std::vector<std::string>* gCalls = nullptr;  // handler targets and warnings, in order
std::size_t gHandlerCalls = 0;

// The program's two handlers, recording the targets that reach them.
void respond(http::ResponseWriter& w, const http::Request& r, std::string_view get,
             std::string_view post, std::string_view other) {
    gCalls->emplace_back(r.target);
    ++gHandlerCalls;
    w.header().set("Content-Type", "application/json");
    if (r.method == "GET") {
        w.writeHeader(200);
        w.write(get);
    } else if (r.method == "POST") {
        w.writeHeader(201);
        w.write(post);
    } else {
        w.writeHeader(404);
        w.write(other);
    }
}

void api(http::ResponseWriter& w, const http::Request& r) {
    respond(w, r, R"({"message": "GET method requested"})",
            R"({"message": "POST method requested"})",
            R"({"message": "Can't find method requested"})");
}

void todos(http::ResponseWriter& w, const http::Request& r) {
    respond(w, r, R"({"message": "GET method for todo requested"})",
            R"({"message": "POST method for todo requested"})",
            R"({"message": "Can't find todo method requested"})");
}

void warn(std::string_view) {
    gCalls->emplace_back("warning");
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

void maskDates(std::string& bytes) {
    constexpr std::string_view kField = "\r\nDate: ";
    constexpr std::size_t kDateSize = 29;
    for (std::size_t at = bytes.find(kField); at != std::string::npos;
         at = bytes.find(kField, at + 1)) {
        const std::size_t value = at + kField.size();
        check(bytes.size() >= value + kDateSize + 2 &&
                  bytes.compare(value + kDateSize - 4, 6, " GMT\r\n") == 0,
              "a Date line holds an IMF-fixdate");
        bytes.replace(value, kDateSize, "*");
    }
}

struct Outcome {
    std::string output;  // Date values masked
    std::vector<std::string> calls;
    std::size_t handlerCalls = 0;
    std::size_t consumed = 0;
    bool closed = false;
};

// The same answers, calls and ending. Where the bytes used matter, for a connection that goes on,
// the same count of them too; once it closes, the rest of the input is dropped unread anyway.
bool same(const Outcome& a, const Outcome& b) {
    return a.output == b.output && a.calls == b.calls && a.closed == b.closed &&
           (a.closed || a.consumed == b.consumed);
}

class Exchange {
  public:
    Exchange() : router_(warn) {
        router_.handle("/", api);
        router_.handle("/todos", todos);
    }

    // Feeds `input` in pieces of the sizes `pieces` gives (each at least 1).
    template <typename Pieces>
    Outcome feed(std::string_view input, bool halfClose, Pieces pieces) {
        Outcome outcome;
        http::Session session;
        std::string unused;  // the bytes the session left, as the shell keeps them
        Next next = Next::read;
        while (outcome.consumed + unused.size() < input.size()) {
            const std::size_t from = outcome.consumed + unused.size();
            unused.append(input.substr(from, std::min(pieces(), input.size() - from)));
            next = serve(session, input, unused, false, outcome);
            if (next == Next::close) break;
        }
        if (halfClose && next != Next::close) next = serve(session, input, unused, true, outcome);
        outcome.closed = next == Next::close;
        maskDates(outcome.output);
        return outcome;
    }

  private:
    Next serve(http::Session& session, std::string_view input, std::string& unused, bool ended,
               Outcome& outcome) {
        for (;;) {
            gCalls = &outcome.calls;
            const std::size_t handlerCallsBefore = gHandlerCalls;
            const std::size_t offered = unused.size();
            const http::Session::Step step = session.serve(unused, ended, services_, output_);
            const std::size_t handlerCalls = gHandlerCalls - handlerCallsBefore;
            outcome.handlerCalls += handlerCalls;
            check(step.used <= offered, "uses no more than the input");
            unused.erase(0, step.used);
            outcome.consumed += step.used;
            outcome.output += output_;
            output_.clear();
            const std::size_t heads = headEndsIn(input.substr(0, outcome.consumed));
            check(answersIn(outcome.output) <= heads, "answers only heads that are complete");
            check(outcome.handlerCalls <= heads, "calls handlers only for complete heads");
            check(handlerCalls <= kLimits.requestsPerTurn,
                  "calls no more handlers than a turn's budget per call");
            check(step.next != Next::read || !ended, "reads no more once the client ended");
            check(step.next != Next::read || unused.size() < kLimits.headBytes,
                  "leaves no more unused than a head may hold");
            check(step.next != Next::serveAgain || step.used > 0, "serves again after progress");
            serveNeighbour();
            if (step.next != Next::serveAgain) return step.next;
        }
    }

    // Another connection served with the same writer between two calls, as on a busy thread.
    void serveNeighbour() {
        static constexpr std::string_view kRequest =
            "POST /todos?n HTTP/1.1\r\nHost: n\r\nX-Neighbour: 1\r\nContent-Length: 2\r\n\r\nnn";
        std::vector<std::string> calls;
        gCalls = &calls;
        http::Session neighbour;
        std::string output;
        neighbour.serve(kRequest, false, services_, output);
    }

    http::Router router_;
    http::ResponseWriter writer_;
    http::SessionServices services_{router_, kLimits, writer_};
    std::string output_;  // the shell's output buffer, cleared once sent
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::uint8_t last = data[size - 1];
    const bool halfClose = (last & 1) != 0;

    Exchange exchange;
    const Outcome whole = exchange.feed(input, halfClose, [] { return std::size_t{1} << 30; });
    check(whole.consumed <= size, "consumes no more than the input");

    // Piece sizes from a generator seeded by the last byte, up to a largest size it also picks.
    std::uint32_t state = 0x9e3779b9u ^ last;
    const std::size_t largest = 1 + (last >> 1) % 64;
    const auto random = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return 1 + state % largest;
    };
    check(same(exchange.feed(input, halfClose, random), whole), "pieces give the same exchange");
    return 0;
}
