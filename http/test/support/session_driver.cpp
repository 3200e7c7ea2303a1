/*
 * Drives one session over an input cut into pieces and notes the first rule it breaks. feed()
 * appends each piece to the bytes still unused and hands them to serve(), which calls the session
 * until it asks for something other than another turn. Handlers and the router's warning sink
 * report through two file-wide variables, so serve() points gCalls at the outcome before each call
 * into the session. After the call a neighbour is served through the same services, and only then
 * is the step checked.
 */
#include "http/test/support/session_driver.h"

#include <algorithm>

#include "http/protocol/request.h"
#include "tests/support/messages.h"

namespace session_driver {

namespace {

using Next = http::Session::Next;

// Borrowed, not owned. respond() and recordWarning() write through it unchecked, so
// recordCallsIn() has to come first.
std::vector<std::string>* gCalls = nullptr;
// Runs on and is never reset: serve() takes the difference around one call, which leaves out the
// neighbour's handler calls made after it.
std::size_t gHandlerCalls = 0;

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
    using namespace testing_support;
    respond(w, r, kApiGet, kApiPost, kApiOther);
}

void todos(http::ResponseWriter& w, const http::Request& r) {
    using namespace testing_support;
    respond(w, r, kTodoGet, kTodoPost, kTodoOther);
}

}  // namespace

void addProgramRoutes(http::Router& router) {
    router.handle("/", api);
    router.handle("/todos", todos);
}

void recordWarning(std::string_view text) {
    // Without a comma find() gives npos, and the whole text is kept.
    gCalls->emplace_back(text.substr(0, text.find(',')));
}

void recordCallsIn(std::vector<std::string>& calls) {
    gCalls = &calls;
}

bool maskDates(std::string& bytes) {
    constexpr std::string_view kField = "\r\nDate: ";
    constexpr std::size_t kDateSize = 29;
    bool allFixdates = true;
    for (std::size_t at = bytes.find(kField); at != std::string::npos;
         at = bytes.find(kField, at + 1)) {
        const std::size_t value = at + kField.size();
        // For a field found at offset 0 the value starts at 8, and the six characters from 33 must
        // be " GMT" and the line end. The size test goes first because compare() throws when its
        // start lies past the end. The rest of the date is not examined.
        if (bytes.size() < value + kDateSize + 2 ||
            bytes.compare(value + kDateSize - 4, 6, " GMT\r\n") != 0) {
            allFixdates = false;
            continue;
        }
        bytes.replace(value, kDateSize, "*");
    }
    return allFixdates;
}

Exchange::Exchange(const http::Limits& limits, Rule rule)
    : limits_(limits), rule_(rule), router_(recordWarning) {
    addProgramRoutes(router_);
}

Outcome Exchange::feed(std::string_view input, const Cuts& cuts, bool halfClose) {
    Outcome outcome;
    http::Session session;
    std::string unused;  // what the session left of the bytes so far, as the shell keeps it
    Next next = Next::read;
    std::size_t from = 0;
    // Offsets must not descend, or to - from would wrap. A repeated offset adds no bytes but still
    // serves the session once.
    for (const std::size_t to : cuts) {
        unused.append(input.substr(from, to - from));
        from = to;
        next = serve(session, input, unused, false, outcome);
        if (next == Next::close) break;
    }
    if (halfClose && next != Next::close) next = serve(session, input, unused, true, outcome);
    outcome.closed = next == Next::close;
    // maskDates() stands first in the condition so that the output is masked even when a fault is
    // already set.
    if (!maskDates(outcome.output) && outcome.fault.empty()) {
        outcome.fault = "a Date line holds no IMF-fixdate";
    }
    return outcome;
}

// What the shell does with one read: serve, and serve again each turn the budget ran out.
Next Exchange::serve(http::Session& session, std::string_view input, std::string& unused,
                     bool ended, Outcome& outcome) {
    for (;;) {
        recordCallsIn(outcome.calls);
        const std::size_t handlerCallsBefore = gHandlerCalls;
        const std::size_t offered = unused.size();
        const http::Session::Step step = session.serve(unused, ended, services_, output_);
        const std::size_t handlerCalls = gHandlerCalls - handlerCallsBefore;
        outcome.handlerCalls += handlerCalls;
        outcome.output += output_.view();
        output_.clear();
        // Clamped so that outcome.used stays the length of a prefix of the input even when the
        // session claims more than it was offered, which is reported below.
        const std::size_t used = std::min(step.used, offered);
        unused.erase(0, used);
        outcome.used += used;
        serveNeighbour();

        // At most one fault is named per step, and the caller's rule is asked only when the checks
        // before it hold. With kSmallLimits a fourth handler call in one step is a fault; so is
        // asking to read with 256 bytes unused, while 255 pass.
        const char* broken = nullptr;
        if (step.used > offered) {
            broken = "used more than the input";
        } else if (handlerCalls > limits_.requestsPerTurn) {
            broken = "more handler calls than a turn's budget";
        } else if (step.next == Next::read && ended) {
            broken = "asked to read after the client ended its side";
        } else if (step.next == Next::read && unused.size() >= limits_.headBytes) {
            broken = "left more unused than a head may hold";
        } else if (step.next == Next::serveAgain && step.used == 0) {
            broken = "served again without taking a byte";
        } else if (rule_ != nullptr) {
            broken = rule_(input.substr(0, outcome.used), outcome);
        }
        if (broken != nullptr) {
            if (outcome.fault.empty()) outcome.fault = broken;
            if (step.next == Next::serveAgain) return Next::close;  // would not end otherwise
        }
        if (step.next != Next::serveAgain) return step.next;
    }
}

void Exchange::serveNeighbour() {
    static constexpr std::string_view kRequest =
        "POST /todos?n HTTP/1.1\r\nHost: n\r\nX-Neighbour: 1\r\nContent-Length: 2\r\n\r\nnn";
    // A list of its own keeps the neighbour's target out of outcome.calls.
    std::vector<std::string> calls;
    recordCallsIn(calls);
    http::Session neighbour;
    http::TextBuffer output;
    neighbour.serve(kRequest, false, services_, output);
    gCalls = nullptr;  // `calls` ends here
}

}  // namespace session_driver
