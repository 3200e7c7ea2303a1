// One connection's Session driven the way the I/O shell drives it, without sockets: unused bytes
// kept and the next piece appended, served again while the turn's budget runs out, the client's
// end of sending passed on, and another connection served with the same writer between any two
// calls, as on a busy thread. Behind it the program's two routes, recording what reaches them.
// The session tests and the session fuzzer share it.

#ifndef HTTP_TEST_SUPPORT_SESSION_DRIVER_H
#define HTTP_TEST_SUPPORT_SESSION_DRIVER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/limits.h"
#include "http/protocol/response_writer.h"
#include "http/protocol/router.h"
#include "http/protocol/session.h"

namespace session_driver {

// Small enough that each bound is reached with a few bytes.
inline constexpr http::Limits kSmallLimits{.headBytes = 256,
                                           .drainBytes = 64,
                                           .optionsBodyBytes = 16,
                                           .chunkLineBytes = 32,
                                           .trailerBytes = 64,
                                           .chunkExtensionBytes = 48,
                                           .requestsPerTurn = 3};

// Adds "/" and "/todos" with handlers that answer as the program's do and record each target
// that reaches them.
void addProgramRoutes(http::Router& router);
// The router's warning sink: records the warning's first clause.
void recordWarning(std::string_view text);
// Where handler targets and warnings are recorded from now on, in order.
void recordCallsIn(std::vector<std::string>& calls);

// Replaces each Date value with "*"; false if one is not an IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT").
bool maskDates(std::string& bytes);

struct Outcome {
    std::string output;              // every byte the session gave, Date values masked
    std::vector<std::string> calls;  // handler targets and router warnings, in order
    std::size_t handlerCalls = 0;
    std::size_t used = 0;  // input bytes the session took
    bool closed = false;   // the session ended the connection
    std::string fault;     // the first broken rule of the session's contract, if any
};

// The offsets at which the pieces of an input end; the last is the input's size.
using Cuts = std::vector<std::size_t>;

// A rule of the caller's, checked after every call with the input the session has used and the
// outcome so far (output not yet masked): the rule's text where it is broken, else nullptr.
using Rule = const char* (*)(std::string_view used, const Outcome& sofar);

class Exchange {
  public:
    explicit Exchange(const http::Limits& limits, Rule rule = nullptr);

    // Feeds `input` in the pieces `cuts` gives; `halfClose`: the client then ends its side.
    Outcome feed(std::string_view input, const Cuts& cuts, bool halfClose);

  private:
    http::Session::Next serve(http::Session& session, std::string_view input, std::string& unused,
                              bool ended, Outcome& outcome);
    void serveNeighbour();

    http::Limits limits_;
    Rule rule_;
    http::Router router_;
    http::ResponseWriter writer_;
    http::SessionServices services_{router_, limits_, writer_};
    http::TextBuffer output_;  // the shell's output buffer, sent and cleared after every call
};

}  // namespace session_driver

#endif
