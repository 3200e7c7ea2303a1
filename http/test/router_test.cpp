/*
 * Checks how requests are turned into answers by path: cleaning and escaping of paths, choice of
 * handler, redirects, error answers and the query warning. Request text goes through the real head
 * parser, then a response writer is reset from the parsed request, the router serves it, and
 * finish() completes the bytes. Handlers and the warning callback append to one global event list,
 * which shows both who ran and in what order. That list must be cleared before each request whose
 * events are to be judged alone.
 */
#include "http/protocol/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "http/protocol/date.h"
#include "http/protocol/head_parser.h"
#include "http/protocol/path.h"
#include "http/server/default_router.h"
#include "http/test/allocation_counter.h"

namespace {

using http::ConnectionLine;
using http::Request;
using http::ResponseWriter;

// What happened during one request, in order: handler calls and warnings.
std::vector<std::string> gEvents;

// Given to the routers as their warning callback. The prefix keeps warnings apart from the handler
// names that share the list.
void recordWarning(std::string_view text) {
    gEvents.push_back("warn: " + std::string(text));
}

// Each name gives a separate function, so a plain function pointer can identify itself without
// carrying state.
template <const char* kName>
void recordingHandler(ResponseWriter& w, const Request&) {
    // The event is recorded before the body is written, and a warning recorded during the answer
    // can be told from one that comes after the handler ran.
    gEvents.emplace_back(kName);
    w.write(kName);
}

// These are arrays and not pointers because a template argument may not point at a string literal.
// An object with static storage, such as a namespace-scope array, is allowed.
constexpr char kRoot[] = "root";
constexpr char kTodos[] = "todos";
constexpr char kA[] = "/a/";
constexpr char kAb[] = "/a/b";
constexpr char kAbSub[] = "/a/b/";
constexpr char kReplaced[] = "replaced";

// The request the server's parser makes of `head`; every head stays alive for the whole run, as
// the request's views point into it.
Request parse(std::string head) {
    // A deque does not move its elements when it grows at the end, so views into earlier heads
    // stay valid. A vector could move the strings, and short ones keep their characters inside the
    // string object itself.
    static std::deque<std::string> heads;
    heads.push_back(std::move(head));
    http::HeadParser parser;
    // Parsing has to take in the whole head in one call. The text passed is the stored copy and
    // not the parameter, which dies on return.
    EXPECT_EQ(parser.parse(heads.back()), http::HeadParser::Status::complete) << heads.back();
    EXPECT_EQ(parser.error(), http::HeadError::none) << heads.back();
    return parser.request();
}

// A request for `target`, as the parser gives it.
Request makeRequest(std::string_view method, std::string_view target, int versionMinor = 1) {
    // The Host line is there because HTTP/1.1 requires one; a request without it could be refused
    // before routing is reached.
    return parse(std::string(method) + " " + std::string(target) + " HTTP/1." +
                 std::to_string(versionMinor) + "\r\nHost: h\r\n\r\n");
}

// Every response is written at this second.
constexpr std::time_t kNow = 1'000'000'000;

std::string imfDate(std::time_t when) {
    char text[http::kImfDateSize];
    http::formatImfDate(when, text);
    // The length comes from the array's size, so the text needs no terminating zero.
    return {text, sizeof text};
}

void startResponse(ResponseWriter& w, const Request& r, http::TextBuffer& out) {
    // Passes on what the writer must know of the request: version, connection wishes, whether it
    // is HEAD and whether a body came with it. This has to happen before the router runs, since
    // handlers write straight into the writer.
    w.reset({r.atLeastHttp11(), r.hasCloseToken, r.hasKeepAliveToken, r.closeAfterResponse},
            r.methodKind == http::Method::head, r.body != http::BodyKind::none, out, kNow);
}

class RouterTest : public ::testing::Test {
  protected:
    // "/" catches whatever no other pattern takes, so tests that need a 404 for an ordinary path
    // build a router of their own. The event list outlives the fixture and is emptied here for
    // each test.
    RouterTest() : router_(recordWarning) {
        router_.handle("/", recordingHandler<kRoot>);
        router_.handle("/todos", recordingHandler<kTodos>);
        gEvents.clear();
    }

    // Serves one request through `router` and returns the response bytes, the server's Date shown
    // as "<now>".
    std::string serve(const Request& r) { return serve(router_, r); }
    std::string serve(const http::Router& router, const Request& r) {
        out_.clear();
        startResponse(w_, r, out_);
        // The router only fills in the answer. The bytes are complete after finish(), which is why
        // the view is read below it.
        router.serve(w_, r);
        w_.finish(ConnectionLine::none);
        std::string bytes(out_.view());
        const std::string line = "\r\nDate: " + imfDate(kNow) + "\r\n";
        if (const std::size_t at = bytes.find(line); at != std::string::npos) {
            bytes.replace(at, line.size(), "\r\nDate: <now>\r\n");
        }
        return bytes;
    }

    // Which handler answered, "" for none.
    std::string routeOf(std::string_view method, std::string_view target) {
        gEvents.clear();
        serve(makeRequest(method, target));
        // The first event is the handler's name, because a warning comes after the answer. For a
        // target that gets no handler but has a semicolon in its query, this would return the
        // warning instead.
        return gEvents.empty() ? "" : gEvents.front();
    }

    http::Router router_;
    ResponseWriter w_;
    http::TextBuffer out_;
};

// --- path forms ---

TEST(Path, CleanUp) {
    struct Case {
        std::string_view path;
        std::string_view cleaned;
    };
    const Case cases[] = {
        {"/todos", "/todos"},
        {"/", "/"},
        {"", "/"},
        {"todos", "/todos"},
        {"todos/", "/todos/"},
        {"//todos", "/todos"},
        {"/todos/.", "/todos"},
        {"/todos//", "/todos/"},
        {"/todos/./", "/todos/"},
        {"/todos/..", "/"},
        {"/..", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"/a/../todos", "/todos"},
        {"/a b//c", "/a b/c"},
        {"/x/../todos", "/todos"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/b/../../../..", "/"},
        {"/../a", "/a"},
        {"/a/./b/", "/a/b/"},
        {"/a///b", "/a/b"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/.c", "/a/..b/.c"},
    };
    // One output string is used for all the cases, so cleanPath() has to replace its contents;
    // appending would fail from the second case on.
    std::string out;
    for (const Case& c : cases) {
        http::cleanPath(c.path, out);
        EXPECT_EQ(out, c.cleaned) << '"' << c.path << '"';
        // A path counts as clean exactly when cleaning leaves it unchanged, so the table serves
        // for both functions.
        EXPECT_EQ(http::isCleanPath(c.path), c.path == c.cleaned) << '"' << c.path << '"';
    }
}

// The quick check must agree with the clean-up itself: every path of up to eight bytes made of
// slashes, dots and a letter.
TEST(Path, CleanCheckAgreesWithCleanUp) {
    std::string path;
    std::string cleaned;
    // A lambda has no name to call itself by, so it receives itself as an argument. With three
    // characters and lengths 0 to 8 it visits (3^9 - 1) / 2 = 9841 paths.
    const auto visit = [&](const auto& self, std::size_t length) -> void {
        http::cleanPath(path, cleaned);
        ASSERT_EQ(http::isCleanPath(path), path == cleaned) << '"' << path << '"';
        if (length == 8) return;
        for (const char c : {'/', '.', 'a'}) {
            path.push_back(c);
            self(self, length + 1);
            // Undoes the push so that the sibling branches start from the same prefix.
            path.pop_back();
        }
    };
    visit(visit, 0);
}

TEST(Path, PercentDecode) {
    struct Case {
        std::string_view raw;
        std::string_view decoded;
    };
    // A percent sign is decoded only when two hex digits follow. In "/%%41" the first is followed
    // by "%4" and stays, then "%41" becomes "A". The output is not scanned again, so "%2541" stops
    // at "%41". The zero byte needs an explicit view length, as a literal would end there.
    const Case cases[] = {
        {"/todos", "/todos"},
        {"/tod%6Fs", "/todos"},
        {"/todos%2F", "/todos/"},
        {"/%4a%4A", "/JJ"},
        {"/a%20b", "/a b"},
        {"/%2e%2E", "/.."},
        {"/caf%C3%A9", "/caf\xc3\xa9"},
        {"/%00", std::string_view("/\0", 2)},
        {"/%25", "/%"},
        {"/%2541", "/%41"},  // decoded once only
        {"/%%41", "/%A"},
        // Malformed escapes stay as they are.
        {"/100%", "/100%"},
        {"/%4", "/%4"},
        {"/%zz", "/%zz"},
        {"/%4g/", "/%4g/"},
        {"", ""},
    };
    // Old content of the output must be replaced, which the last case checks too: an empty input
    // has to leave an empty string.
    std::string out = "stale";
    for (const Case& c : cases) {
        http::percentDecode(c.raw, out);
        EXPECT_EQ(out, c.decoded) << '"' << c.raw << '"';
    }
}

TEST(Path, Escape) {
    struct Case {
        std::string_view path;
        std::string_view escaped;
    };
    // Letters, digits and the punctuation in the second case pass through; other bytes become a
    // percent sign and two upper-case hex digits. The percent sign itself is escaped, so decoding
    // the result gives back the same path.
    const Case cases[] = {
        {"/todos/", "/todos/"},
        {"/AZaz09-._~$&+,/:;=@", "/AZaz09-._~$&+,/:;=@"},
        {"/a b", "/a%20b"},
        {"/%?#", "/%25%3F%23"},
        {"/\"'<>!*()[]\\^`{|}", "/%22%27%3C%3E%21%2A%28%29%5B%5D%5C%5E%60%7B%7C%7D"},
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {std::string_view("/\0\x1f\x7f\xff", 5), "/%00%1F%7F%FF"},
    };
    for (const Case& c : cases) {
        // Starts with some text to show that this function appends, unlike the two above, and
        // leaves what was there alone.
        std::string out = "prefix:";
        http::appendPathEscaped(c.path, out);
        EXPECT_EQ(out, "prefix:" + std::string(c.escaped)) << '"' << c.path << '"';
    }
}

// --- route selection ---

TEST_F(RouterTest, RouteSelection) {
    struct Case {
        std::string_view target;
        std::string_view route;
    };
    const Case cases[] = {
        {"/todos", kTodos},
        {"/todos?x=1", kTodos},
        {"/tod%6Fs", kTodos},
        {"http://example.com/todos", kTodos},
        {"http://other.example:81/todos?x", kTodos},
        {"/", kRoot},
        {"/anything", kRoot},
        {"/todos/", kRoot},
        {"/todos/x", kRoot},
        {"/TODOS", kRoot},
        {"/todos%2F", kRoot},
        {"/todosx", kRoot},
        {"/tod", kRoot},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routeOf("GET", c.target), c.route) << c.target;
    }
}

TEST_F(RouterTest, LongestSubtreeAfterExactMatch) {
    // Added to the two routes of the fixture, with the shorter subtree first and the exact pattern
    // last, so registration order cannot be what makes the longer match win.
    router_.handle("/a/", recordingHandler<kA>);
    router_.handle("/a/b/", recordingHandler<kAbSub>);
    router_.handle("/a/b", recordingHandler<kAb>);
    struct Case {
        std::string_view target;
        std::string_view route;
    };
    // For "/a/bc" the pattern "/a/b/" is no prefix and "/a/b" matches only exactly, which leaves
    // "/a/" as the longest subtree.
    const Case cases[] = {
        {"/a/b", kAb},       // exact beats the subtree "/a/"
        {"/a/b/", kAbSub},   // a subtree pattern matches itself
        {"/a/b/c", kAbSub},  // longest prefix
        {"/a/bc", kA},      {"/a/", kA},
        {"/a", kRoot},  // "/a/" is no prefix of "/a", and no redirect adds the slash
        {"/ab", kRoot},     {"/todos", kTodos},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routeOf("GET", c.target), c.route) << c.target;
    }
}

TEST_F(RouterTest, RegisteringAgainReplaces) {
    router_.handle("/", recordingHandler<kReplaced>);
    router_.handle("/todos", recordingHandler<kReplaced>);
    // "/x" reaches the root pattern as a subtree and "/" reaches it as an exact match. Both
    // lookups must see the new handler.
    EXPECT_EQ(routeOf("GET", "/x"), kReplaced);
    EXPECT_EQ(routeOf("GET", "/"), kReplaced);
    EXPECT_EQ(routeOf("GET", "/todos"), kReplaced);
}

// The length 19 is the 18 visible characters plus the newline.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <now>\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

TEST_F(RouterTest, NotFound) {
    // Without a "/" route nothing catches the rest. The HEAD answer keeps the length 19 although
    // its body is held back.
    http::Router bare(recordWarning);
    bare.handle("/todos", recordingHandler<kTodos>);
    EXPECT_EQ(serve(bare, makeRequest("GET", "/todo")), kNotFound);
    EXPECT_EQ(serve(bare, makeRequest("GET", "/todos/")), kNotFound);
    EXPECT_EQ(serve(bare, makeRequest("HEAD", "/")),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: <now>\r\nContent-Length: 19\r\n\r\n");
    EXPECT_TRUE(gEvents.empty());
}

// --- CONNECT ---

TEST_F(RouterTest, ConnectSkipsCleanUp) {
    EXPECT_EQ(routeOf("CONNECT", "/todos//"), kRoot);
    EXPECT_EQ(routeOf("CONNECT", "/todos"), kTodos);
    EXPECT_EQ(routeOf("CONNECT", "/tod%6Fs"), kTodos);
    gEvents.clear();
    // A host and port has no leading slash, so even "/" is not a prefix of it and the answer is a
    // 404.
    EXPECT_EQ(serve(makeRequest("CONNECT", "example.com:443")), kNotFound);
    EXPECT_TRUE(gEvents.empty());
}

// --- "*" targets ---

TEST_F(RouterTest, AsteriskTarget) {
    // The requests are named locals because the table below keeps pointers to them.
    Request get11 = makeRequest("GET", "*");
    const Request preface = parse("PRI * HTTP/2.0\r\n\r\n");
    Request get10 = makeRequest("GET", "*", 0);
    struct Case {
        const Request* request;
        std::string_view bytes;
        bool close;
    };
    // The close line goes to the requests of version 1.1 and above, including the 2.0 preface,
    // which is answered with a 1.1 status line. The 1.0 request gets the bare 400, and the flag
    // read from the writer must agree with the bytes.
    const Case cases[] = {
        {&get11,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <now>\r\nContent-Length: "
         "0\r\n\r\n",
         true},
        {&preface,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <now>\r\nContent-Length: "
         "0\r\n\r\n",
         true},
        {&get10, "HTTP/1.0 400 Bad Request\r\nDate: <now>\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serve(*c.request), c.bytes) << c.request->method;
        EXPECT_EQ(w_.responderSetClose(), c.close) << c.request->method;
    }
    EXPECT_TRUE(gEvents.empty());
}

// --- the clean-up redirect ---

TEST_F(RouterTest, RedirectTargets) {
    struct Case {
        std::string_view target;
        std::string_view location;
    };
    const Case cases[] = {
        {"//todos", "/todos"},
        {"/todos/.", "/todos"},
        {"/todos//", "/todos/"},
        {"/todos/./", "/todos/"},
        {"/todos/..", "/"},
        {"/..", "/"},
        {"//", "/"},
        {"/a%2F..%2Ftodos", "/todos"},
        {"/a%20b//c", "/a%20b/c"},
        {"/x/../todos?y=2", "/todos?y=2"},
        {"/x//y?a=1&b=2", "/x/y?a=1&b=2"},
        {"http://example.com", "/"},
        {"http://example.com/a/../todos?q", "/todos?q"},
        {"/caf%c3%a9//", "/caf%C3%A9/"},
        {"/100%25//", "/100%25/"},
        {"/%3F//", "/%3F/"},
        {"//?q=%zz+;/?", "/?q=%zz+;/?"},       // the query is carried byte for byte
        {"//?\xc3\xa9=\x80", "/?%c3%a9=%80"},  // except its high bytes
    };
    for (const Case& c : cases) {
        gEvents.clear();
        serve(makeRequest("POST", c.target));
        EXPECT_EQ(w_.status(), 301) << c.target;
        // The line breaks on both sides make this match the whole value, so a location that merely
        // starts with the expected text fails.
        const std::string line = "\r\nLocation: " + std::string(c.location) + "\r\n";
        EXPECT_NE(out_.view().find(line), std::string::npos) << c.target << "\n" << out_.view();
        // No handler runs; the warning for ';' may follow.
        EXPECT_TRUE(gEvents.empty() || gEvents.front().starts_with("warn: ")) << c.target;
    }
}

TEST_F(RouterTest, RedirectBytesByMethod) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view bytes;
    };
    const Case cases[] = {
        {"GET", "/todos//",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: /todos/\r\nDate: <now>\r\nContent-Length: 42\r\n\r\n"
         "<a href=\"/todos/\">Moved Permanently</a>.\n\n"},
        {"HEAD", "/todos//",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: /todos/\r\nDate: <now>\r\n\r\n"},
        {"POST", "/todos//",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /todos/\r\nDate: <now>\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"get", "/todos//",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /todos/\r\nDate: <now>\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"GET", "/x//y?a=1&b=2",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: /x/y?a=1&b=2\r\nDate: <now>\r\nContent-Length: 51\r\n\r\n"
         "<a href=\"/x/y?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
        // The link escapes HTML and keeps the query's high bytes raw; the header escapes them.
        {"GET", "/a&b//?q=\xc3\xa9\"<>'",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: /a&b/?q=%c3%a9\"<>'\r\nDate: <now>\r\nContent-Length: 67\r\n\r\n"
         "<a href=\"/a&amp;b/?q=\xc3\xa9&#34;&lt;&gt;&#39;\">Moved Permanently</a>.\n\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serve(makeRequest(c.method, c.target)), c.bytes) << c.method << ' ' << c.target;
    }
    EXPECT_TRUE(gEvents.empty());
}

// --- the query-semicolon warning ---

TEST_F(RouterTest, SemicolonWarningFollowsTheAnswer) {
    const std::string warning =
        "warn: http: URL query contains semicolon, which is no longer a supported separator; "
        "parts of the query may be stripped when parsed; see "
        "https://url.spec.whatwg.org/#urlencoded-parsing";
    struct Case {
        std::string_view method;
        std::string_view target;
        std::vector<std::string> events;
    };
    // Each list is compared whole, so it fixes the order, the handler first and the warning
    // second, as well as the absence of further events.
    const Case cases[] = {
        {"GET", "/todos?a;b", {kTodos, warning}},
        {"GET", "/?;", {kRoot, warning}},
        {"GET", "/todos?a=1&b=2", {kTodos}},
        {"GET", "/a;b", {kRoot}},            // a semicolon in the path is not the query's
        {"GET", "/todos//?a;b", {warning}},  // after the redirect
        {"CONNECT", "host:443", {}},
    };
    for (const Case& c : cases) {
        gEvents.clear();
        serve(makeRequest(c.method, c.target));
        EXPECT_EQ(gEvents, c.events) << c.target;
    }
}

// --- the process-wide router ---

void defaultTodos(ResponseWriter& w, const Request&) {
    // A status that neither an implied 200 nor a 404 could produce, so seeing it proves that this
    // handler ran.
    w.writeHeader(201);
}

TEST(DefaultRouter, IsOneInstanceFilledByHandleFunc) {
    EXPECT_EQ(&http::defaultRouter(), &http::defaultRouter());
    // The registration lasts for the rest of the process, since the router is shared; another test
    // that uses it would find this route.
    http::handleFunc("/todos", defaultTodos);
    const Request r = makeRequest("GET", "/todos");
    http::TextBuffer out;
    ResponseWriter w;
    startResponse(w, r, out);
    http::defaultRouter().serve(w, r);
    // The status can be read without finish(), as nothing here looks at the bytes.
    EXPECT_EQ(w.status(), 201);
}

// --- steady state ---

TEST_F(RouterTest, NoAllocationOnceWarm) {
    // Built before counting starts because parsing stores a string for each head. The three take
    // different paths: a handler, a redirect with decoding and a link page, and a 404.
    const Request requests[] = {
        makeRequest("GET", "/todos"),
        makeRequest("GET", "/tod%6Fs/x//y?a=1&b=%e9"),
        makeRequest("GET", "/missing"),
    };
    http::Router bare(recordWarning);
    // This handler records no event, since growing the event list would itself allocate. For the
    // same reason no query above contains a semicolon, which would call recordWarning().
    bare.handle(
        "/todos", +[](ResponseWriter& w, const Request&) { w.write("t"); });
    auto round = [&] {
        for (const Request& r : requests) {
            out_.clear();
            startResponse(w_, r, out_);
            bare.serve(w_, r);
            w_.finish(ConnectionLine::keepAlive);
        }
    };
    // Two rounds bring the reused buffers to the size that the largest of the three answers needs,
    // so that the rounds after the counter starts can run within them.
    round();
    round();
    const http::testing::AllocationCounter allocations;
    round();
    round();
    EXPECT_EQ(allocations.count(), 0);
}

}  // namespace
