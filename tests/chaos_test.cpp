// The api-server binary under many concurrent clients that misbehave as real ones do: long
// pipelines, resets while answers are on their way, half-closes after complete and cut
// requests, bad heads, heads and bodies trickled a few bytes at a time. Every answer that arrives
// must be exact, the log must hold exactly the requests that reached a handler, and the server
// must end up serving with the descriptors it started with.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/descriptors.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace {

using testing_support::Ending;
using testing_support::json;
using testing_support::kApiGet;
using testing_support::kApiOther;
using testing_support::kApiPost;
using testing_support::kTodoGet;
using testing_support::kTodoOther;
using testing_support::kTodoPost;
using testing_support::maskDate;
using testing_support::RawClient;
using testing_support::rawError;
using testing_support::ServerProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 8080;
// Client thread i draws every choice from kSeed + i.
constexpr unsigned kSeed = 20'240'611;
// The bound on any one wait for the server: far more than a loaded sanitizer build needs.
constexpr auto kWait = 10s;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif
#if defined(SANITIZED_BUILD)
// Sanitizers are what turn a memory fault into a failure, so those builds run longest.
constexpr auto kLoadTime = 25s;
#else
constexpr auto kLoadTime = 8s;
#endif
constexpr int kClients = 12;
constexpr std::size_t kMaxConnectionsPerClient = 20'000;

// --- the answers ---

std::string headOnly(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

struct BadHead {
    std::string request;
    std::string answer;
};

const std::vector<BadHead> kBadHeads = {
    {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     rawError("501 Not Implemented", "Unsupported transfer encoding")},
    {"GET / HTTP/2.0\r\nHost: x\r\n\r\n",
     rawError("505 HTTP Version Not Supported: unsupported protocol version")},
    {"GET / HTTP/1.1\r\n\r\n", rawError("400 Bad Request: missing required Host header")},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", rawError("400 Bad Request: malformed Host header")},
    {"GET / HTTP/1.1\r\nHost: x\r\nBad(Name): 1\r\n\r\n",
     rawError("400 Bad Request: invalid header name")},
    {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n",
     rawError("400 Bad Request: invalid header value")},
    {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", rawError("400 Bad Request")},
    {"GET /\r\nHost: x\r\n\r\n", rawError("400 Bad Request")},
    {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", rawError("400 Bad Request")},
    {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", rawError("400 Bad Request")},
    {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
     rawError("400 Bad Request")},
};

// Bytes an answer takes on the wire: a Date value is 29 bytes where the masked answer has "*".
std::size_t wireSize(std::string_view answer) {
    return answer.size() + (answer.find("\r\nDate: *\r\n") == std::string_view::npos ? 0 : 28);
}

// Whether `part`, the start of an answer cut off by a reset, can begin `answer` (Date masked).
bool beginsAnswer(std::string_view part, std::string_view answer) {
    const std::size_t star = answer.find("\r\nDate: *\r\n");
    if (star == std::string_view::npos) return answer.starts_with(part);
    const std::size_t value = star + 8;  // where the Date value starts
    if (part.size() <= value) return answer.starts_with(part);
    if (!part.starts_with(answer.substr(0, value))) return false;
    if (part.size() <= value + 29) return true;
    return answer.substr(value + 1).starts_with(part.substr(value + 29));
}

// Control bytes made visible, and only so much of it that a message stays readable.
std::string shown(std::string_view bytes) {
    std::string out;
    for (const char c : bytes.substr(0, 400)) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\x" + std::to_string(static_cast<unsigned char>(c));
        } else {
            out.push_back(c);
        }
    }
    if (bytes.size() > 400) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// The shared check of what arrived on one connection against the answers it must get, in order.
// Every complete answer must be exact; with `mayStopShort` (a client that reset) the bytes may
// end early, even inside an answer. Returns what is wrong, or nothing; `complete` counts the
// answers that arrived whole.
std::string checkAnswers(std::string_view received, std::span<const std::string> expected,
                         bool mayStopShort, std::size_t& complete) {
    std::size_t at = 0;
    complete = 0;
    while (complete < expected.size() && received.size() - at >= wireSize(expected[complete])) {
        const std::string& answer = expected[complete];
        const std::string got = maskDate(std::string(received.substr(at, wireSize(answer))));
        if (got != answer) {
            return "answer " + std::to_string(complete) + " is wrong:\n  expected " +
                   shown(answer) + "\n  received " + shown(got);
        }
        at += wireSize(answer);
        ++complete;
    }
    const std::string_view rest = received.substr(at);
    if (complete == expected.size()) {
        return rest.empty() ? "" : "bytes after the last answer: " + shown(rest);
    }
    if (!mayStopShort) {
        return "answers stop at " + std::to_string(complete) + " of " +
               std::to_string(expected.size()) + "; then came " + shown(rest);
    }
    if (!beginsAnswer(rest, expected[complete])) {
        return "answer " + std::to_string(complete) + " is wrong where it was cut:\n  expected " +
               shown(expected[complete]) + "\n  received " + shown(rest);
    }
    return "";
}

// --- the clients ---

// The handler log lines one connection must leave: one per request that reaches a handler, in
// the order sent, each with a target naming the client, the connection and its place.
struct LogRecord {
    bool reset = false;       // only a prefix of the lines may appear
    std::string routes;       // per line: 'a' for a target "/c...", 't' for "/todos?c..."
    std::size_t atLeast = 0;  // lines a reset one must have anyway: their answers arrived
};

struct Client {
    int id;
    std::mt19937 rng;
    std::vector<LogRecord> records;  // one per connection, in order
    std::vector<int> runs;           // connections per kind
    std::string failure;             // the first thing the server got wrong

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    std::size_t uniformSize(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(rng);
    }
    bool coin() { return uniform(0, 1) == 1; }
    bool fail(std::string what) {
        if (failure.empty()) failure = std::move(what);
        return false;
    }
};

enum class Ask { get, postLength, postChunked, head, put, optionsStar, redirect };
enum class Version { http11, http11Close, http10, http10KeepAlive };

// One connection of a client: the bytes it sends, the answers it must get, the log lines it must
// leave. Every step returns false, with the client's failure set, where the server went wrong.
class Connection {
  public:
    Connection(Client& client, bool resets)
        : owner_(client),
          index_(client.records.size()),
          name_(std::string(resets ? "r" : "c") + std::to_string(client.id) + "." +
                std::to_string(index_) + ".") {
        client.records.push_back({resets, "", 0});
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::size_t size() const { return bytes_.size(); }

    // Appends a request and the answer it must get.
    void ask(Ask what, Version version = Version::http11, std::size_t maxBody = 3000) {
        const bool old = version == Version::http10 || version == Version::http10KeepAlive;
        const std::string_view versionText = old ? "HTTP/1.0" : "HTTP/1.1";
        const std::string_view connection = version == Version::http11Close       ? "close"
                                            : version == Version::http10KeepAlive ? "keep-alive"
                                                                                  : "";
        std::string fields = old ? "" : "Host: x\r\n";
        if (!connection.empty()) fields += "Connection: " + std::string(connection) + "\r\n";
        if (what == Ask::optionsStar) {
            add("OPTIONS * HTTP/1.1\r\n" + fields + "\r\n",
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n");
            return;
        }
        if (what == Ask::redirect) {
            const std::string location = "/" + name_ + "x";
            const std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
            add("GET /" + location + " HTTP/1.1\r\n" + fields + "\r\n",
                "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
                "Location: " +
                    location + "\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
            return;
        }
        const bool todos = owner_.coin();
        const std::string target = loggedTarget(todos ? 't' : 'a');
        const std::string line = " " + target + " " + std::string(versionText) + "\r\n";
        switch (what) {
            case Ask::get:
                add("GET" + line + fields + "\r\n",
                    json("200 OK", todos ? kTodoGet : kApiGet, versionText, connection));
                return;
            case Ask::head:
                add("HEAD" + line + fields + "\r\n",
                    headOnly(json("404 Not Found", todos ? kTodoOther : kApiOther, versionText,
                                  connection)));
                return;
            case Ask::put:
                add("PUT" + line + fields + "\r\n",
                    json("404 Not Found", todos ? kTodoOther : kApiOther, versionText, connection));
                return;
            case Ask::postLength:
            case Ask::postChunked: {
                const std::string body(owner_.uniformSize(0, maxBody), 'b');
                const std::string framed =
                    what == Ask::postLength
                        ? "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body
                        : "Transfer-Encoding: chunked\r\n\r\n" + chunked(body);
                add("POST" + line + fields + framed,
                    json("201 Created", todos ? kTodoPost : kApiPost, versionText, connection));
                return;
            }
            case Ask::optionsStar:
            case Ask::redirect:
                return;
        }
    }

    // A request of the HTTP/1.1 mix, picked at random.
    void askAny(std::size_t maxBody = 3000) {
        static constexpr Ask kMix[] = {Ask::get,         Ask::get,        Ask::get,
                                       Ask::postLength,  Ask::postLength, Ask::postChunked,
                                       Ask::postChunked, Ask::head,       Ask::put,
                                       Ask::optionsStar, Ask::redirect};
        ask(kMix[owner_.uniformSize(0, std::size(kMix) - 1)], Version::http11, maxBody);
    }

    // A POST whose declared body the client ends its side before finishing: the handler has run,
    // and its answer closes the connection.
    void askCutBody() {
        const bool todos = owner_.coin();
        const std::size_t declared = owner_.uniformSize(1, 3000);
        add("POST " + loggedTarget(todos ? 't' : 'a') +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
                std::string(owner_.uniformSize(0, declared - 1), 'b'),
            json("201 Created", todos ? kTodoPost : kApiPost, "HTTP/1.1", "close"));
    }

    void askBad(const BadHead& bad) { add(bad.request, bad.answer); }

    // Bytes that must get no answer and reach no handler: a request after one that closes the
    // connection, or the start of a head the client never finishes.
    void appendUnanswered(std::string_view bytes) { bytes_ += bytes; }
    std::string unloggedTarget() const { return "/" + name_ + "none"; }

    // Sends what is not sent yet, up to byte `end`, as fast as the socket takes it.
    bool send(std::size_t end = std::string::npos) {
        if (!socket_.connected()) return fail("no connection");
        return sendUpTo(end) || fail("the server stopped reading");
    }

    // As send(), for a client that resets anyway: what does not go within the wait (a slow
    // server with a long pipeline) is not sent.
    bool sendUpTo(std::size_t end) {
        end = std::min(end, bytes_.size());
        const bool sent =
            socket_.sendWithin(std::string_view(bytes_).substr(sent_, end - sent_), kWait);
        sent_ = end;
        return sent;
    }

    // Sends what is not sent yet a few bytes at a time, with short pauses between.
    bool trickle() {
        while (sent_ < bytes_.size()) {
            const std::size_t end = std::min(bytes_.size(), sent_ + owner_.uniformSize(1, 4));
            if (!send(end)) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(owner_.uniform(0, 1000)));
        }
        return true;
    }

    void shutdownWrite() { socket_.shutdownWrite(); }

    // Every answer not yet checked arrives, exact, with nothing after it so far.
    bool expectAnswers() {
        std::size_t size = 0;
        for (std::size_t i = checked_; i < answers_.size(); ++i) size += wireSize(answers_[i]);
        const std::string received = socket_.readAtLeast(size, kWait);
        std::size_t complete = 0;
        const std::string wrong =
            checkAnswers(received, std::span(answers_).subspan(checked_), false, complete);
        checked_ = answers_.size();
        return wrong.empty() || fail(wrong);
    }

    // The server ends the connection cleanly with nothing more: a reset could have destroyed
    // answers on their way.
    bool expectClosed() {
        const Ending ending = socket_.closedWithin(kWait);
        if (ending == Ending::clean) return true;
        std::ostringstream what;
        what << "the connection got more bytes or did not end cleanly: " << ending;
        return fail(what.str());
    }

    // Ends the client's side after the last answer: the server closes without another byte.
    bool endCleanly() {
        socket_.shutdownWrite();
        return expectClosed();
    }

    // The answers to requests wholly sent by byte `end`, in bytes on the wire.
    std::size_t answerBytesWithin(std::size_t end) const {
        std::size_t size = 0;
        for (std::size_t i = 0; i < answers_.size() && ends_[i] <= end; ++i) {
            size += wireSize(answers_[i]);
        }
        return size;
    }

    // Reads at least `size` bytes of answers, then resets the connection. Every answer that
    // arrived whole must be exact and in order.
    bool resetAfterReading(std::size_t size) {
        const std::string received = size == 0 ? "" : socket_.readAtLeast(size, kWait);
        socket_.reset();
        std::size_t complete = 0;
        const std::string wrong = checkAnswers(received, answers_, true, complete);
        if (!wrong.empty()) return fail(wrong);
        record().atLeast = complete == 0 ? 0 : loggedUpTo_[complete - 1];
        if (received.size() < size) {
            return fail("only " + std::to_string(received.size()) + " of " + std::to_string(size) +
                        " bytes of answers arrived");
        }
        return true;
    }

  private:
    LogRecord& record() { return owner_.records[index_]; }
    bool fail(std::string what) { return owner_.fail(std::move(what)); }

    // A target this connection's handler log line will name, for a route ('a' or 't').
    std::string loggedTarget(char route) {
        std::string& routes = record().routes;
        const std::string tag = name_ + std::to_string(routes.size());
        routes.push_back(route);
        return route == 't' ? "/todos?" + tag : "/" + tag;
    }

    // `body` in chunks of random sizes, some with an extension, and sometimes a trailer field.
    std::string chunked(std::string_view body) {
        std::string framed;
        while (!body.empty()) {
            const std::size_t size = std::min(body.size(), owner_.uniformSize(1, 1000));
            char hex[20];
            std::snprintf(hex, sizeof hex, "%zx", size);
            framed += hex;
            if (owner_.uniform(0, 3) == 0) framed += ";ext=1";
            framed += "\r\n" + std::string(body.substr(0, size)) + "\r\n";
            body.remove_prefix(size);
        }
        return framed + (owner_.coin() ? "0\r\nTrailer: t\r\n\r\n" : "0\r\n\r\n");
    }

    void add(std::string request, std::string answer) {
        bytes_ += request;
        ends_.push_back(bytes_.size());
        answers_.push_back(std::move(answer));
        loggedUpTo_.push_back(record().routes.size());
    }

    Client& owner_;
    std::size_t index_;
    std::string name_;  // "c<client>.<connection>." or "r..." for one that resets
    RawClient socket_{kPort};
    std::string bytes_;
    std::vector<std::size_t> ends_;  // where each answered request ends in bytes_
    std::vector<std::string> answers_;
    std::vector<std::size_t> loggedUpTo_;  // log lines up to and including each answer's request
    std::size_t sent_ = 0;
    std::size_t checked_ = 0;
};

// --- the kinds of client: each runs one connection ---

// Thousands of requests in one write; some KiB of answers read; then a reset while the server
// still has answers to send and requests to serve.
bool longPipelineThenReset(Client& client) {
    Connection connection(client, true);
    const int requests = client.uniform(2'000, 20'000);
    for (int i = 0; i < requests; ++i) connection.ask(Ask::get);
    // A server too slow to take it all within the wait is reset at once.
    if (!connection.sendUpTo(connection.size())) return connection.resetAfterReading(0);
    return connection.resetAfterReading(client.uniformSize(1, 128) * 1024);
}

// A mix of requests cut at a random byte, and a reset after a random part of the answers.
bool resetAtRandomPoint(Client& client) {
    Connection connection(client, true);
    const int requests = client.uniform(1, 300);
    for (int i = 0; i < requests; ++i) connection.askAny();
    const std::size_t cut = client.uniformSize(0, connection.size());
    if (!connection.sendUpTo(cut)) return connection.resetAfterReading(0);
    return connection.resetAfterReading(client.uniformSize(0, connection.answerBytesWithin(cut)));
}

// Rounds of pipelined requests on one kept-alive connection, each round answered in full.
bool keepAliveRounds(Client& client) {
    Connection connection(client, false);
    for (int round = client.uniform(1, 4); round > 0; --round) {
        for (int i = client.uniform(1, 40); i > 0; --i) connection.askAny();
        if (!connection.send() || !connection.expectAnswers()) return false;
    }
    return connection.endCleanly();
}

// Requests, maybe more than a turn's worth, then the client ends its side: after them, or in
// the middle of a head or of a declared body.
bool halfClose(Client& client) {
    Connection connection(client, false);
    for (int i = client.uniform(0, 150); i > 0; --i) connection.askAny();
    switch (client.uniform(0, 2)) {
        case 0:
            break;
        case 1: {
            const std::string head =
                "GET " + connection.unloggedTarget() + " HTTP/1.1\r\nHost: x\r\n\r\n";
            connection.appendUnanswered(head.substr(0, client.uniformSize(1, head.size() - 1)));
            break;
        }
        case 2:
            connection.askCutBody();
            break;
    }
    if (!connection.send()) return false;
    connection.shutdownWrite();
    return connection.expectAnswers() && connection.expectClosed();
}

// A few good requests, then a malformed head, sent at once or trickled: the good ones are
// answered, the bad one gets its plain error, and nothing after it is read.
bool badHead(Client& client) {
    Connection connection(client, false);
    const int good = client.uniform(0, 5);
    for (int i = 0; i < good; ++i) connection.askAny(100);
    connection.askBad(kBadHeads[client.uniformSize(0, kBadHeads.size() - 1)]);
    if (client.coin()) {
        connection.appendUnanswered("GET " + connection.unloggedTarget() +
                                    " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    const bool sent = good <= 1 && client.coin() ? connection.trickle() : connection.send();
    return sent && connection.expectAnswers() && connection.expectClosed();
}

// Heads and small bodies (by length and chunked) a few bytes at a time.
bool trickle(Client& client) {
    Connection connection(client, false);
    for (int i = client.uniform(1, 3); i > 0; --i) connection.askAny(100);
    return connection.trickle() && connection.expectAnswers() && connection.endCleanly();
}

// Requests that keep the connection (HTTP/1.0 keep-alive, HTTP/1.1), then one that closes it
// (HTTP/1.0 without keep-alive, HTTP/1.1 "Connection: close"), then one that must go unread.
bool closingRequest(Client& client) {
    static constexpr Ask kAsks[] = {Ask::get, Ask::postLength, Ask::head, Ask::put};
    const auto any = [&] { return kAsks[client.uniformSize(0, std::size(kAsks) - 1)]; };
    Connection connection(client, false);
    const bool old = client.coin();
    for (int i = client.uniform(0, 4); i > 0; --i) {
        connection.ask(any(), old ? Version::http10KeepAlive : Version::http11);
    }
    connection.ask(any(), old ? Version::http10 : Version::http11Close);
    if (client.coin()) {
        connection.appendUnanswered("GET " + connection.unloggedTarget() +
                                    " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    return connection.send() && connection.expectAnswers() && connection.expectClosed();
}

struct ClientKind {
    const char* name;
    int weight;
    bool (*run)(Client&);
};

const ClientKind kKinds[] = {
    {"long pipeline, then reset", 1, longPipelineThenReset},
    {"reset at a random point", 3, resetAtRandomPoint},
    {"keep-alive rounds", 3, keepAliveRounds},
    {"half-close", 2, halfClose},
    {"bad head", 2, badHead},
    {"trickle", 2, trickle},
    {"closing request", 2, closingRequest},
};

// One client thread: connections of kinds picked at random until the time is up, the count is
// reached, or any client has found a fault.
void runClient(Client& client, Clock::time_point end, std::atomic<bool>& stop) {
    std::vector<int> weights;
    for (const ClientKind& kind : kKinds) weights.push_back(kind.weight);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    client.runs.assign(std::size(kKinds), 0);
    while (!stop && Clock::now() < end && client.records.size() < kMaxConnectionsPerClient) {
        const std::size_t kind = pick(client.rng);
        ++client.runs[kind];
        if (!kKinds[kind].run(client)) {
            client.failure = std::string(kKinds[kind].name) + ", connection " +
                             std::to_string(client.records.size() - 1) + ": " + client.failure;
            stop = true;
        }
    }
}

// --- the log ---

std::vector<std::string_view> logLines(std::string_view log) {
    std::vector<std::string_view> lines;
    while (!log.empty()) {
        const std::size_t end = std::min(log.find('\n'), log.size());
        lines.push_back(log.substr(0, end));
        log.remove_prefix(std::min(end + 1, log.size()));
    }
    return lines;
}

// The target a handler's log line names after its "YYYY/MM/DD HH:MM:SS " stamp; nothing for a
// line without the stamp.
std::optional<std::string_view> target(std::string_view line) {
    static constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";
    if (line.size() <= kStamp.size()) return std::nullopt;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
        const bool fits =
            kStamp[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == kStamp[i];
        if (!fits) return std::nullopt;
    }
    return line.substr(kStamp.size());
}

// What is wrong with the handler lines of `log`, each of which must be "/final" or name a
// connection's request in that connection's order; in the end every connection that was not
// reset must have all its lines, and a reset one at least those it got answers to.
std::vector<std::string> logMismatches(const std::string& log, const std::vector<Client>& clients) {
    std::vector<std::string> wrong;
    std::vector<std::vector<std::size_t>> counts;  // lines found per connection
    for (const Client& client : clients) counts.emplace_back(client.records.size(), 0);
    const auto misfit = [&](std::string_view line, std::string_view why) {
        if (wrong.size() < 10) wrong.push_back(std::string(why) + ": " + shown(line));
    };
    int finals = 0;
    for (const std::string_view line : logLines(log)) {
        const std::optional<std::string_view> found = target(line);
        if (!found) {
            misfit(line, "not a stamped line");
            continue;
        }
        std::string_view text = *found;
        if (text == "/final") {
            ++finals;
            continue;
        }
        char route = 'a';
        if (text.starts_with("/todos?")) {
            route = 't';
            text.remove_prefix(7);
        } else if (text.starts_with("/")) {
            text.remove_prefix(1);
        }
        // Then "c" or "r", and "<client>.<connection>.<request>".
        const bool resets = text.starts_with('r');
        std::size_t numbers[3] = {};
        bool parsed = text.starts_with('c') || resets;
        const char* const end = text.data() + text.size();
        const char* at = parsed ? text.data() + 1 : end;
        for (int i = 0; parsed && i < 3; ++i) {
            const auto [next, error] = std::from_chars(at, end, numbers[i]);
            parsed = error == std::errc() && (i < 2 ? next < end && *next == '.' : next == end);
            if (parsed && i < 2) at = next + 1;
        }
        if (!parsed || numbers[0] >= clients.size() ||
            numbers[1] >= clients[numbers[0]].records.size()) {
            misfit(line, "no request sent has this target");
            continue;
        }
        const LogRecord& record = clients[numbers[0]].records[numbers[1]];
        std::size_t& count = counts[numbers[0]][numbers[1]];
        if (record.reset != resets || numbers[2] != count || count >= record.routes.size() ||
            record.routes[count] != route) {
            misfit(line, "out of order, twice, or never sent (expected request " +
                             std::to_string(count) + " of this connection)");
            continue;
        }
        ++count;
    }
    if (finals != 1) wrong.push_back(std::to_string(finals) + " lines for the final request");
    for (std::size_t c = 0; c < clients.size(); ++c) {
        for (std::size_t k = 0; k < clients[c].records.size(); ++k) {
            const LogRecord& record = clients[c].records[k];
            const std::size_t count = counts[c][k];
            if (record.reset ? count < record.atLeast : count != record.routes.size()) {
                if (wrong.size() < 20) {
                    wrong.push_back(
                        "connection " + std::to_string(c) + "." + std::to_string(k) + " left " +
                        std::to_string(count) + " lines of " +
                        std::to_string(record.routes.size()) +
                        (record.reset ? " (reset, at least " + std::to_string(record.atLeast) + ")"
                                      : ""));
                }
            }
        }
    }
    return wrong;
}

// --- the server ---

// The server's report of a fault (sanitizer or C library), without the handler lines that other
// threads logged meanwhile; the last lines of the log if there is none.
std::string faultReport(const std::string& log) {
    std::size_t at = std::string::npos;
    for (const char* marker : {"ERROR: AddressSanitizer", "runtime error:", "ThreadSanitizer",
                               "ERROR: LeakSanitizer", "double free", "terminate called"}) {
        at = std::min(at, log.find(marker));
    }
    std::vector<std::string_view> lines;
    for (const std::string_view line : logLines(log)) {
        if (!target(line)) lines.push_back(line);
    }
    std::size_t first = lines.size() - std::min<std::size_t>(lines.size(), 20);
    if (at != std::string::npos) {
        first = 0;
        while (first < lines.size() &&
               lines[first].data() + lines[first].size() < log.data() + at) {
            ++first;
        }
    }
    std::string report;
    for (std::size_t i = first; i < lines.size() && i < first + 60; ++i) {
        report += std::string(lines[i]) + "\n";
    }
    return report;
}

class Chaos : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(server_.waitUntilListening(kPort)) << server_.log();
        baseline_ = settledDescriptors();
    }

    // False, with the server's report of what ended it, once the server has ended.
    ::testing::AssertionResult serverRunning() {
        // Without a signal, -1 means the wait ran out: the process is still there.
        const int status = server_.waitForExit(1ms);
        if (status == -1 && server_.termSignal() == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the server ended (status " << status << ", signal "
                                             << server_.termSignal() << "):\n"
                                             << faultReport(server_.log());
    }

    // A plain request on a new connection gets the exact answer.
    void expectServing() {
        RawClient client(kPort);
        ASSERT_TRUE(client.sendWithin("GET /final HTTP/1.1\r\nHost: x\r\n\r\n", kWait));
        EXPECT_EQ(maskDate(client.readResponse(false, kWait)),
                  json("200 OK", kApiGet, "HTTP/1.1", ""));
    }

    // The server's open descriptors come back to what they were before the clients came, once
    // the lingering closes have run out.
    void expectBaselineDescriptors() {
#if defined(__linux__)
        const auto deadline = Clock::now() + kWait;
        std::size_t open = descriptors();
        while (open > baseline_ && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            open = descriptors();
        }
        EXPECT_EQ(open, baseline_) << "open descriptors of the server:\n"
                                   << testing_support::describeDescriptors(server_.pid());
#endif
    }

    ServerProcess server_{API_SERVER_PATH};

  private:
#if defined(__linux__)
    std::size_t descriptors() const {
        namespace fs = std::filesystem;
        std::error_code error;
        std::size_t count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(server_.pid()) + "/fd", error);
             !error && it != fs::directory_iterator(); it.increment(error)) {
            ++count;
        }
        return count;
    }
#endif

    // The descriptor count once it has held still for 200 ms: the readiness probe's connection
    // is gone by then.
    std::size_t settledDescriptors() const {
#if defined(__linux__)
        const auto deadline = Clock::now() + kWait;
        std::size_t count = descriptors();
        for (int same = 0; same < 10 && Clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
            const std::size_t now = descriptors();
            same = now == count ? same + 1 : 0;
            count = now;
        }
        return count;
#else
        return 0;
#endif
    }

    std::size_t baseline_ = 0;
};

TEST_F(Chaos, EveryAnswerExactEveryHandledRequestLoggedNoDescriptorLeft) {
    SCOPED_TRACE("seed " + std::to_string(kSeed) + " (client i draws from seed + i)");
    std::vector<Client> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Client{i, std::mt19937(kSeed + static_cast<unsigned>(i)), {}, {}, {}});
    }
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    {
        std::vector<std::thread> threads;
        for (Client& client : clients) {
            threads.emplace_back(runClient, std::ref(client), start + kLoadTime, std::ref(stop));
        }
        for (std::thread& thread : threads) thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    ASSERT_TRUE(serverRunning());
    bool clientsRight = true;
    for (const Client& client : clients) {
        if (client.failure.empty()) continue;
        clientsRight = false;
        ADD_FAILURE() << "client " << client.id << " (seed "
                      << kSeed + static_cast<unsigned>(client.id) << "), " << client.failure;
    }
    expectBaselineDescriptors();
    expectServing();
    // A client that failed left its connection midway, so that connection's lines differ too.
    if (clientsRight) {
        const std::vector<std::string> wrong = logMismatches(server_.log(), clients);
        EXPECT_TRUE(wrong.empty()) << [&] {
            std::string all;
            for (const std::string& line : wrong) all += line + "\n";
            return all;
        }();
    }

    std::string summary;
    for (std::size_t kind = 0; kind < std::size(kKinds); ++kind) {
        int runs = 0;
        for (const Client& client : clients) runs += client.runs[kind];
        summary += std::string(summary.empty() ? "" : ", ") + kKinds[kind].name + " " +
                   std::to_string(runs);
    }
    std::printf("%d clients for %.1f s: %s\n", kClients, seconds, summary.c_str());
}

// A connection whose pipeline outlasts one turn of the event loop could be queued for two turns
// in one round; a reset met in the second freed it while it stayed queued for the next round.
// Pipelines of 20,000 requests, each reset after 8 to 128 KiB of answers, so that the resets land
// at different points of the server's work.
TEST_F(Chaos, ResetsDuringLongPipelinesLeaveTheServerServing) {
    constexpr int kThreads = 8, kConnectionsEach = 40, kRequests = 20'000;
    constexpr auto kTime = 5s;
    std::string pipeline;
    for (int i = 0; i < kRequests; ++i) pipeline += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<std::string> answers(kRequests, json("200 OK", kApiGet, "HTTP/1.1", ""));
    std::vector<std::string> failures(kThreads);
    const auto end = Clock::now() + kTime;
    const auto connections = [&](std::string& failure) {
        for (int i = 0; i < kConnectionsEach && Clock::now() < end; ++i) {
            RawClient client(kPort);
            client.sendWithin(pipeline, kWait);  // answers waiting to be read may hold it up
            const std::size_t size = std::size_t{8 * 1024} << (i % 5);
            const std::string received = client.readAtLeast(size, kWait);
            client.reset();
            std::size_t complete = 0;
            std::string wrong = checkAnswers(received, answers, true, complete);
            if (wrong.empty() && received.size() < size) wrong = "too few answers arrived";
            if (!wrong.empty()) {
                failure = "connection " + std::to_string(i) + ": " + wrong;
                return;
            }
        }
    };
    {
        std::vector<std::thread> threads;
        for (std::string& failure : failures) threads.emplace_back(connections, std::ref(failure));
        for (std::thread& thread : threads) thread.join();
    }
    ASSERT_TRUE(serverRunning());
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    expectBaselineDescriptors();
    expectServing();
}

}  // namespace
