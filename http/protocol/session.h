#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "http/protocol/head_parser.h"
#include "http/protocol/keep_alive.h"
#include "http/protocol/limits.h"
#include "http/protocol/request.h"
#include "http/protocol/text_buffer.h"

namespace http {

class ResponseWriter;
class Router;

// What the sessions of one thread share: the route table, the limits, one response writer and
// the time. The event loop reads the clock once per round, after its wait for events, and
// stores it in `now` before it serves anything in that round; every head written in the round
// is dated with it.
struct SessionServices {
    const Router& router;
    const Limits& limits;
    ResponseWriter& writer;
    std::time_t now = 0;  // whole seconds since the epoch (UTC), as std::time gives them
};

// The HTTP/1.1 exchange of one connection, without sockets, clocks or threads: it takes the bytes
// that arrived and gives the bytes to send and what the I/O shell must do next. All of the
// request-head, keep-alive and unread-body behaviour lives here.
//
// An idle session is this small object; state of its own is allocated only while a head or body
// straddles two calls.
class Session {
  public:
    // What the shell does once it has sent the output of a call.
    enum class Next : std::uint8_t {
        read,        // read more input, then call serve() again
        serveAgain,  // the turn's request budget is used up: call serve() again next turn
        close,       // end the connection; serve() must not be called again
    };
    struct Step {
        std::size_t used;  // bytes of `input` consumed; the shell keeps the rest for the next call
        Next next;
    };

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves what it can of `input`, which begins with the bytes the previous call left unused,
    // and appends the responses to `out`. `ended`: the client has closed its sending side, so
    // nothing follows `input`: what is complete is answered, a body cut short as such, and an
    // unfinished head not at all.
    Step serve(std::string_view input, bool ended, SessionServices& services, TextBuffer& out);

  private:
    enum class Phase : std::uint8_t {
        head,       // reading the next request head
        bodyFirst,  // the router reads the body before it answers
        drain,      // a handler has answered; its unread body is read and dropped first
        done,       // the last response is out
    };
    struct Pending;

    void onHead(const Request& request, HeadError error, SessionServices& services,
                TextBuffer& out);
    void readBody(std::string_view input, bool ended, std::size_t& used, SessionServices& services,
                  TextBuffer& out);
    void finishResponse(ResponseWriter& writer, bool bodyUnread);
    Pending& pending(const Limits& limits);
    bool parsing() const;
    Step step(std::size_t used, Next next);

    Phase phase_ = Phase::head;
    bool headRequest_ = false;
    RequestFacts facts_;
    std::unique_ptr<Pending> pending_;
};

}  // namespace http
