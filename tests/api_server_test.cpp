// The api-server binary on the wire: routes and messages, clean-up redirects, built-in answers,
// head errors, connection reuse and unread bodies. Each test gets a fresh server on port 8080.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/descriptors.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_sockets.h"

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

// Builds a request without a body. Target and method go in unescaped, so tests can pass raw bytes
// and odd methods; the Host line is there because HTTP/1.1 requests without one are refused.
std::string get(std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// The texts of the log lines, each checked for its "YYYY/MM/DD HH:MM:SS " stamp.
std::vector<std::string> logTexts(const std::string& log) {
    // The stamp is optional in the pattern so that a line without one still matches. It then comes
    // out as "UNSTAMPED: ..." and fails the caller's comparison instead of vanishing from the
    // list.
    static const std::regex line(
        "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )?([^\n]*)\n");
    std::vector<std::string> texts;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        texts.push_back((*it)[1].matched ? (*it)[2].str() : "UNSTAMPED: " + (*it)[2].str());
    }
    return texts;
}

#if defined(__linux__)
// User and system CPU time of a process so far, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so parsing starts after the last ')'. Skipping two characters passes ") " and
    // puts the stream at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    // i is the field's number in the stat line, counted from 1: 14 is the user time and 15 the
    // system time.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stol(field);
        if (i == 15) system = std::stol(field);
    }
    return user + system;
}
#endif

// GoogleTest builds a new fixture object for each test and each parameter row, and the server is a
// member, so no connection or log line carries over from one to the next.
class ApiServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // A fatal failure in SetUp() skips the test body, so a server that did not start is
        // reported once, with its log.
        ASSERT_TRUE(server_.waitUntilListening(kPort)) << server_.log();
        // The readiness probe connected once; it is not a request and leaves no log line.
    }

    // Sends `request` on a new connection and returns the first response, Date masked.
    std::string exchange(std::string_view request, bool head = false) {
        // The client goes out of scope on return, which ends the connection. `head` tells the
        // reader that no body follows, even where Content-Length announces one.
        RawClient client(kPort);
        client.send(request);
        return maskDate(client.readResponse(head));
    }

    ServerProcess server_{API_SERVER_PATH};
};

// --- routes and messages ---

struct RouteCase {
    std::string request;
    std::string response;  // Date masked
    std::string logged;    // the handler's log line text; empty when no handler runs
};

class Routes : public ApiServer, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, AnswersAndLogsTheRawTarget) {
    const RouteCase& c = GetParam();
    const bool head = c.request.starts_with("HEAD ");
    EXPECT_EQ(exchange(c.request, head), c.response);
    // The handler's line may arrive after the response, so the log is waited for and not read at
    // once.
    const std::vector<std::string> lines =
        logTexts(server_.waitForLogLines(c.logged.empty() ? 0 : 1));
    // This is the CONNECT row with a host and port as its target: it gets the plain-text 404
    // without a handler, so nothing may be logged.
    if (c.logged.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Routes,
    ::testing::Values(
        RouteCase{get("/"), json("200 OK", kApiGet), "/"},
        RouteCase{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                  json("201 Created", kApiPost), "/"},
        RouteCase{get("/", "PUT"), json("404 Not Found", kApiOther), "/"},
        RouteCase{get("/", "DELETE"), json("404 Not Found", kApiOther), "/"},
        RouteCase{get("/", "PATCH"), json("404 Not Found", kApiOther), "/"},
        RouteCase{get("/", "get"), json("404 Not Found", kApiOther), "/"},
        RouteCase{get("/todos"), json("200 OK", kTodoGet), "/todos"},
        RouteCase{"POST /todos HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                  json("201 Created", kTodoPost), "/todos"},
        RouteCase{get("/todos", "OPTIONS"), json("404 Not Found", kTodoOther), "/todos"},
        // HEAD gets the head of the third row, with its length, and no body.
        RouteCase{get("/todos", "HEAD"),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: "
                  "*\r\nContent-Length: 47\r\n\r\n",
                  "/todos"},
        RouteCase{get("/todos?page=2"), json("200 OK", kTodoGet), "/todos?page=2"},
        RouteCase{get("/tod%6Fs"), json("200 OK", kTodoGet), "/tod%6Fs"},
        RouteCase{get("/todos%2F"), json("200 OK", kApiGet), "/todos%2F"},
        RouteCase{get("/todos/"), json("200 OK", kApiGet), "/todos/"},
        RouteCase{get("/todos/x"), json("200 OK", kApiGet), "/todos/x"},
        RouteCase{get("/TODOS"), json("200 OK", kApiGet), "/TODOS"},
        RouteCase{get("/anything"), json("200 OK", kApiGet), "/anything"},
        RouteCase{get("http://elsewhere.example/todos"), json("200 OK", kTodoGet),
                  "http://elsewhere.example/todos"},
        RouteCase{get("/caf\xc3\xa9"), json("200 OK", kApiGet), "/caf\xc3\xa9"},
        RouteCase{"GET / HTTP/1.0\r\n\r\n", json("200 OK", kApiGet, "HTTP/1.0"), "/"},
        // CONNECT is routed without clean-up.
        RouteCase{get("/todos//", "CONNECT"), json("404 Not Found", kApiOther), "/todos//"},
        RouteCase{get("/todos", "CONNECT"), json("404 Not Found", kTodoOther), "/todos"},
        RouteCase{get("example.com:443", "CONNECT"),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\n\r\n404 "
                  "page not found\n",
                  ""}));

// --- clean-up redirects ---

struct RedirectCase {
    std::string method;
    std::string target;
    // The header's form of the target, which can differ from the link in the body: Location has
    // bytes outside ASCII percent-encoded, while the body keeps them raw and escapes '&' for HTML.
    std::string location;
    std::string body;  // GET only
};

class Redirects : public ApiServer, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, MovePermanentlyWithoutCallingAHandler) {
    const RedirectCase& c = GetParam();
    std::string expected = "HTTP/1.1 301 Moved Permanently\r\n";
    if (c.method == "GET" || c.method == "HEAD")
        expected += "Content-Type: text/html; charset=utf-8\r\n";
    // Serves GET and POST: a GET announces its body, a POST gets a length of 0 and, by the
    // condition above, no Content-Type.
    expected += "Location: " + c.location + "\r\nDate: *\r\nContent-Length: " +
                std::to_string(c.method == "GET" ? c.body.size() : 0) + "\r\n\r\n";
    if (c.method == "HEAD") {
        // A HEAD responder that wrote no body gets no Content-Length.
        expected =
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; "
            "charset=utf-8\r\nLocation: " +
            c.location + "\r\nDate: *\r\n\r\n";
    }
    if (c.method == "GET") expected += c.body;
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n";
    // Announces an empty body, so the request is complete with its head.
    if (c.method == "POST") request += "Content-Length: 0\r\n";
    EXPECT_EQ(exchange(request + "\r\n", c.method == "HEAD"), expected);
    // The absence of a line cannot be waited for; the pause gives a wrongly written one time to
    // arrive.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server_.log(), "");
}

// `href` goes in as it is, so a caller passes it already escaped: the row with two query
// parameters gives "&amp;" here and '&' in its Location.
std::string anchor(std::string_view href) {
    return "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
}

INSTANTIATE_TEST_SUITE_P(
    CleanUp, Redirects,
    ::testing::Values(
        RedirectCase{"GET", "//todos", "/todos", anchor("/todos")},
        RedirectCase{"GET", "/todos/.", "/todos", anchor("/todos")},
        RedirectCase{"GET", "/todos//", "/todos/", anchor("/todos/")},
        RedirectCase{"GET", "/todos/./", "/todos/", anchor("/todos/")},
        RedirectCase{"GET", "/todos/..", "/", anchor("/")},
        RedirectCase{"GET", "/..", "/", anchor("/")}, RedirectCase{"GET", "//", "/", anchor("/")},
        RedirectCase{"GET", "/a%2F..%2Ftodos", "/todos", anchor("/todos")},
        RedirectCase{"GET", "/a%20b//c", "/a%20b/c", anchor("/a%20b/c")},
        RedirectCase{"GET", "/x/../todos?y=2", "/todos?y=2", anchor("/todos?y=2")},
        RedirectCase{"GET", "/x//y?a=1&b=2", "/x/y?a=1&b=2", anchor("/x/y?a=1&amp;b=2")},
        RedirectCase{"GET", "http://h.example", "/", anchor("/")},
        RedirectCase{"GET", "//q?\xe2\x82\xac", "/q?%e2%82%ac", anchor("/q?\xe2\x82\xac")},
        RedirectCase{"HEAD", "/todos//", "/todos/", ""},
        RedirectCase{"POST", "/todos//", "/todos/", ""}));

TEST_F(ApiServer, RedirectBodiesHaveTheDocumentedSizes) {
    const std::string todos = exchange(get("/todos//"));
    EXPECT_EQ(todos.size() - todos.find("\r\n\r\n") - 4, 42u);
    const std::string query = exchange(get("/x//y?a=1&b=2"));
    // The link is "/x/y?a=1&amp;b=2", 16 bytes with the escaped '&', and 35 + 16 is 51.
    EXPECT_EQ(query.size() - query.find("\r\n\r\n") - 4, 51u);
}

// --- the "*" target ---

TEST_F(ApiServer, OptionsStarAnswersWithAnEmptyBody) {
    RawClient client(kPort);
    client.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(maskDate(client.readResponse()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n");
    // A second answer on the same connection shows that the first left it open and correctly
    // framed.
    client.send(get("/"));
    EXPECT_EQ(maskDate(client.readResponse()), json("200 OK", kApiGet));
}

TEST_F(ApiServer, OptionsStarReadsUpTo4096BodyBytes) {
    RawClient kept(kPort);
    kept.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" +
              std::string(4096, 'b'));
    EXPECT_EQ(maskDate(kept.readResponse()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n");
    kept.send(get("/todos"));
    EXPECT_EQ(maskDate(kept.readResponse()), json("200 OK", kTodoGet));

    RawClient closed(kPort);
    closed.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" +
                std::string(4097, 'b'));
    EXPECT_EQ(maskDate(closed.readResponse()),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n");
    EXPECT_EQ(closed.closedWithin(2s), Ending::clean);
}

TEST_F(ApiServer, OptionsStarSendsContinueWhenItReadsTheBody) {
    RawClient client(kPort);
    client.send(
        "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The connection stays open, so this read lasts its 300 ms and returns what came: the interim
    // response alone, as the final one waits for the five body bytes.
    EXPECT_EQ(client.readUntilClosed(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    EXPECT_EQ(maskDate(client.readResponse()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n");
}

// Before HTTP/1.1 there is no interim answer: the body is read when it comes.
TEST_F(ApiServer, Http10OptionsStarGetsNoContinue) {
    RawClient client(kPort);
    client.send(
        "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.readUntilClosed(300ms), "");
    client.send("hello");
    EXPECT_EQ(maskDate(client.readResponse()),
              "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: *\r\nConnection: keep-alive\r\n\r\n");
}

// Once 4,096 bytes are read, a body that announces more gets its answer without waiting for a
// byte that would not be read anyway.
TEST_F(ApiServer, OptionsStarAnswersAtOnceWhenTheBodyShowsMoreThan4096Bytes) {
    const std::string start = "OPTIONS * HTTP/1.1\r\nHost: x\r\n";
    for (const std::string& request :
         {start + "Content-Length: 5000\r\n\r\n" + std::string(4096, 'b'),
          start + "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(4096, 'b')}) {
        SCOPED_TRACE(request.substr(0, 60));
        RawClient client(kPort);
        client.send(request);
        EXPECT_EQ(maskDate(client.readResponse(false, 2s)),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n");
        EXPECT_EQ(client.closedWithin(3s), Ending::clean);
    }
}

TEST_F(ApiServer, OtherMethodsOnStarGetBadRequest) {
    for (const char* request :
         {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}) {
        RawClient client(kPort);
        client.send(request);
        EXPECT_EQ(
            maskDate(client.readResponse()),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n")
            << request;
        EXPECT_EQ(client.closedWithin(2s), Ending::clean) << request;
    }
    RawClient old(kPort);
    old.send("GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(maskDate(old.readResponse()),
              "HTTP/1.0 400 Bad Request\r\nDate: *\r\nContent-Length: 0\r\nConnection: "
              "keep-alive\r\n\r\n");
}

// --- head errors ---

struct HeadErrorCase {
    // Becomes part of the test's name through the lambda at the table's end, so it must be unique
    // and made of letters and digits.
    std::string name;
    std::string request;
    std::string response;
};

class HeadErrors : public ApiServer, public ::testing::WithParamInterface<HeadErrorCase> {};

// The whole answer, then the server closes. Every request is also sent split in two at each
// byte offset, which must not change the answer.
TEST_P(HeadErrors, AnswerRawlyAndClose) {
    const HeadErrorCase& c = GetParam();
    for (std::size_t split = 0; split < c.request.size(); ++split) {
        RawClient client(kPort);
        client.send(c.request.substr(0, split));
        if (split > 0) std::this_thread::sleep_for(1ms);
        client.send(c.request.substr(split));
        ASSERT_EQ(client.readUntilClosed(), c.response) << "split at " << split;
        ASSERT_EQ(client.ending(), Ending::clean) << "split at " << split;
    }
    EXPECT_EQ(server_.log(), "");
}

// Repeated fields are judged by kind: two Transfer-Encoding lines give 501 although both say
// chunked, two Host lines give a bare 400, and so do two Content-Length lines that disagree. The
// rows with a missing or malformed Host name their reason in the status line.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadErrors,
    ::testing::Values(
        HeadErrorCase{"UnsupportedTransferEncoding",
                      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                      rawError("501 Not Implemented", "Unsupported transfer encoding")},
        HeadErrorCase{"TwoTransferEncodings",
                      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                      "chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                      rawError("501 Not Implemented", "Unsupported transfer encoding")},
        HeadErrorCase{"Http2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
                      rawError("505 HTTP Version Not Supported: unsupported protocol version")},
        HeadErrorCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n",
                      rawError("400 Bad Request: missing required Host header")},
        HeadErrorCase{"MalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                      rawError("400 Bad Request: malformed Host header")},
        HeadErrorCase{"InvalidHeaderName", "GET / HTTP/1.1\r\nHost: x\r\nBad(Name): 1\r\n\r\n",
                      rawError("400 Bad Request: invalid header name")},
        HeadErrorCase{"InvalidHeaderValue", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n",
                      rawError("400 Bad Request: invalid header value")},
        HeadErrorCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
                      rawError("400 Bad Request")},
        HeadErrorCase{"MalformedRequestLine", "GET /\r\nHost: x\r\n\r\n",
                      rawError("400 Bad Request")},
        HeadErrorCase{"ControlByteInTarget", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n",
                      rawError("400 Bad Request")},
        HeadErrorCase{"BadPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                      rawError("400 Bad Request")},
        HeadErrorCase{"ObsFold", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n",
                      rawError("400 Bad Request")},
        HeadErrorCase{
            "DisagreeingLengths",
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
            rawError("400 Bad Request")},
        HeadErrorCase{"SignedLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n",
                      rawError("400 Bad Request")}),
    [](const ::testing::TestParamInfo<HeadErrorCase>& param) { return param.param.name; });

TEST_F(ApiServer, HeadLimitIsExact) {
    constexpr std::size_t kLimit = 1'052'672;
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
    const std::string end = "\r\n\r\n";
    const std::string fits = start + std::string(kLimit - start.size() - end.size(), 'a') + end;
    ASSERT_EQ(fits.size(), kLimit);
    RawClient served(kPort);
    served.send(fits);
    EXPECT_EQ(maskDate(served.readResponse(false, 10s)), json("200 OK", kApiGet));

    const std::string over = start + std::string(kLimit + 1 - start.size() - end.size(), 'a') + end;
    RawClient refused(kPort);
    refused.send(over);
    EXPECT_EQ(refused.readUntilClosed(10s), rawError("431 Request Header Fields Too Large"));
    EXPECT_EQ(refused.ending(), Ending::clean);
}

TEST_F(ApiServer, ConnectionClosedWhileAHeadIsReadLeavesNoTrace) {
    {
        // The inner block ends the client's life in the middle of a header name; the pause lets
        // the server read that part before the connection closes.
        RawClient client(kPort);
        client.send("GET /todos HTTP/1.1\r\nHo");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(exchange(get("/todos")), json("200 OK", kTodoGet));
    // The single line belongs to the second request; the unfinished one reached no handler.
    EXPECT_EQ(logTexts(server_.waitForLogLines(1)), std::vector<std::string>{"/todos"});
}

TEST_F(ApiServer, UnsupportedExpectationGets417AndClose) {
    RawClient client(kPort);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n");
    EXPECT_EQ(maskDate(client.readResponse()),
              "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\nContent-Length: "
              "0\r\n\r\n");
    EXPECT_EQ(client.closedWithin(2s), Ending::clean);
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-CONTINUE\r\n\r\n"),
              json("200 OK", kApiGet));
}

// --- connection reuse ---

struct ConnectionCase {
    std::string name;
    std::string request;
    // The version expected in the status line, which follows that of the request.
    std::string version;
    std::string connectionLine;  // empty: none
    bool staysOpen;
};

class ConnectionLines : public ApiServer, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionLines, FollowVersionAndTokens) {
    const ConnectionCase& c = GetParam();
    RawClient client(kPort);
    client.send(c.request);
    EXPECT_EQ(maskDate(client.readResponse()),
              json("200 OK", kApiGet, c.version, c.connectionLine));
    if (c.staysOpen) {
        client.send(get("/"));
        EXPECT_EQ(maskDate(client.readResponse()), json("200 OK", kApiGet));
    } else {
        EXPECT_EQ(client.closedWithin(2s), Ending::clean);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionLines,
    ::testing::Values(
        ConnectionCase{"Http11", get("/"), "HTTP/1.1", "", true},
        ConnectionCase{"Http11Close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n",
                       "HTTP/1.1", "close", false},
        ConnectionCase{"Http11CloseAmongTokens",
                       "GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade,\tCLOSE\r\n\r\n",
                       "HTTP/1.1", "close", false},
        ConnectionCase{"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                       "HTTP/1.0", "keep-alive", true},
        ConnectionCase{"Http10", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0", "", false},
        ConnectionCase{"Http10KeepAliveDrained",
                       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
                       "HTTP/1.0", "keep-alive", true},
        ConnectionCase{"Http10KeepAliveTooLarge",
                       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n",
                       "HTTP/1.0", "close", false},
        ConnectionCase{"Http11NotDrained",
                       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n", "HTTP/1.1",
                       "close", false},
        ConnectionCase{
            "Http11ContinueNotRead",
            "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
            "HTTP/1.1", "close", false},
        ConnectionCase{"ChunkedWithLengthCloses",
                       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                       "5\r\n\r\n0\r\n\r\n",
                       "HTTP/1.1", "close", false},
        ConnectionCase{"MalformedChunkedCloses",
                       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                       "HTTP/1.1", "close", false},
        // A bare LF after chunk data is no line end: the request behind it is never served.
        ConnectionCase{"BareLFAfterChunkDataCloses",
                       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\n"
                       "0123456789\n0\r\n\r\nGET /todos HTTP/1.1\r\nHost: x\r\n\r\n",
                       "HTTP/1.1", "close", false}),
    [](const ::testing::TestParamInfo<ConnectionCase>& param) { return param.param.name; });

TEST_F(ApiServer, ContinueIsNeverSentForAHandler) {
    RawClient client(kPort);
    client.send(
        "POST /todos HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(maskDate(client.readResponse()), json("201 Created", kTodoPost, "HTTP/1.1", "close"));
    EXPECT_EQ(client.closedWithin(2s), Ending::clean);
}

TEST_F(ApiServer, ShortDeclaredBodyIsDrainedBeforeTheAnswer) {
    RawClient client(kPort);
    // 262,143 is the largest declared length that is still drained; the next test uses one byte
    // more.
    const std::string head = "POST /todos HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n";
    client.send(head + std::string(100'000, 'b'));
    // The handler has run, but the answer waits for the rest of the body.
    EXPECT_EQ(logTexts(server_.waitForLogLines(1)), std::vector<std::string>{"/todos"});
    // The read times out empty: no part of the answer may be sent before the body is complete.
    EXPECT_EQ(client.readUntilClosed(200ms), "");
    // 100,000 + 162,143 makes up the declared 262,143 bytes.
    client.send(std::string(162'143, 'b'));
    EXPECT_EQ(maskDate(client.readResponse()), json("201 Created", kTodoPost));
    client.send(get("/todos"));
    EXPECT_EQ(maskDate(client.readResponse()), json("200 OK", kTodoGet));
}

TEST_F(ApiServer, LargeDeclaredBodyIsAnsweredAtOnceAndCloses) {
    RawClient client(kPort);
    client.send("POST /todos HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" +
                std::string(1000, 'b'));
    EXPECT_EQ(maskDate(client.readResponse(false, 2s)),
              json("201 Created", kTodoPost, "HTTP/1.1", "close"));
    // The client keeps sending; the lingering close absorbs it and ends the connection cleanly.
    client.send(std::string(50'000, 'b'));
    EXPECT_EQ(client.closedWithin(3s), Ending::clean);
}

// --- the lingering close ---

// A declared body too large to drain is answered at once; the server then shuts down its sending
// side and drops what still comes for 500 ms before it closes.
const std::string kUndrainable =
    "POST /todos HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n";

bool isReset(int error) {
    return error == ECONNRESET || error == EPIPE;
}

// Sends the request whose body is too large to drain, and reads its answer and the clean end
// of the server's sending side, which starts its lingering close.
void sendUndrainable(RawClient& client) {
    client.send(kUndrainable);
    EXPECT_EQ(maskDate(client.readResponse(false, 1s)),
              json("201 Created", kTodoPost, "HTTP/1.1", "close"));
    EXPECT_EQ(client.closedWithin(1s), Ending::clean);
}

// While the client keeps sending, the server keeps dropping it, and the answer and a clean end
// arrive first. Once the server has closed, the next bytes meet a reset, which fails the send
// after them: measured from the request, no send fails before 400 ms, and one fails by 1.5 s.
TEST_F(ApiServer, LingeringCloseDropsInputForItsTimeThenResets) {
    RawClient client(kPort);
    const auto start = Clock::now();
    sendUndrainable(client);
    const std::string bytes(100, 'b');
    int error = 0;
    while (error == 0 && Clock::now() - start < 1500ms) {
        std::this_thread::sleep_for(20ms);
        error = client.sendNow(bytes);
    }
    const auto failedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_NE(error, 0) << "the server still took input after 1.5 s";
    EXPECT_TRUE(isReset(error)) << std::strerror(error);
    EXPECT_GE(failedAfter, 400ms) << "the lingering close ended too soon";
    std::printf("the first send failed %lld ms after the request\n",
                static_cast<long long>(failedAfter.count()));
}

// A lingering close ends by its timer too when no input comes: once the time is over, the
// server's socket is gone, and the client's bytes meet a reset.
TEST_F(ApiServer, LingeringCloseEndsByItsTimerWhenTheClientIsSilent) {
    RawClient client(kPort);
    const auto start = Clock::now();
    sendUndrainable(client);
    std::this_thread::sleep_until(start + 1s);
    const std::string bytes(100, 'b');
    int error = 0;
    for (int sends = 0; sends < 10 && error == 0; ++sends) {
        if (sends > 0) std::this_thread::sleep_for(20ms);
        error = client.sendNow(bytes);
    }
    EXPECT_TRUE(isReset(error)) << (error == 0 ? "the server still took input after 1 s"
                                               : std::strerror(error));
}

// Encodes `total` bytes in chunks of up to 10,000, with an extension on each chunk and a trailer
// at the end, so that draining has to get through both. For 262,145 that is 26 chunks of size 2710
// in hexadecimal and one of 2,145 bytes; for 0 just the last chunk and the trailer.
std::string chunked(std::size_t total) {
    std::string body;
    for (std::size_t left = total; left > 0;) {
        const std::size_t size = std::min<std::size_t>(left, 10'000);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%zx", size);
        body += std::string(hex) + ";ext=1\r\n" + std::string(size, 'c') + "\r\n";
        left -= size;
    }
    return body + "0\r\nTrailer: t\r\n\r\n";
}

TEST_F(ApiServer, ChunkedBodiesAreDrainedUpTo262144Bytes) {
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    RawClient kept(kPort);
    kept.send(head + chunked(262'144));
    EXPECT_EQ(maskDate(kept.readResponse()), json("201 Created", kApiPost));
    kept.send(get("/"));
    EXPECT_EQ(maskDate(kept.readResponse()), json("200 OK", kApiGet));

    RawClient closed(kPort);
    closed.send(head + chunked(262'145));
    EXPECT_EQ(maskDate(closed.readResponse()), json("201 Created", kApiPost, "HTTP/1.1", "close"));
    EXPECT_EQ(closed.closedWithin(3s), Ending::clean);
}

// Framing a body cannot be drained through: a trailer line that is no field line, and more chunk
// extensions than a body may carry (each line within its own bound).
TEST_F(ApiServer, UnreadableChunkedFramingIsAnsweredWithClose) {
    std::string extensions;
    for (int i = 0; i < 8; ++i) extensions += "1;" + std::string(3'000, 'e') + "\r\nc\r\n";
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& body :
         {std::string("0\r\nGET /x HTTP/1.1\r\n\r\n"), std::string("0\r\n: v\r\n\r\n"),
          std::string("0\r\nX Y: v\r\n\r\n"), extensions + "0\r\n\r\n"}) {
        SCOPED_TRACE(body.substr(0, 30));
        RawClient client(kPort);
        client.send(head + body + get("/todos"));
        EXPECT_EQ(maskDate(client.readResponse()),
                  json("201 Created", kApiPost, "HTTP/1.1", "close"));
        EXPECT_EQ(client.closedWithin(3s), Ending::clean);
    }
}

TEST_F(ApiServer, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(kPort);
    // The three body bytes must be skipped to find the HEAD request behind them, and the HEAD
    // answer has no body, so a mistake in either shifts the responses that follow.
    client.send(get("/") + "POST /todos HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
                get("/todos", "HEAD") + get("/todos"));
    EXPECT_EQ(maskDate(client.readResponse()), json("200 OK", kApiGet));
    EXPECT_EQ(maskDate(client.readResponse()), json("201 Created", kTodoPost));
    EXPECT_EQ(maskDate(client.readResponse(true)),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: "
              "*\r\nContent-Length: 47\r\n\r\n");
    EXPECT_EQ(maskDate(client.readResponse()), json("200 OK", kTodoGet));
    // Requests of one connection are handled one after another, so the log order is fixed too.
    EXPECT_EQ(logTexts(server_.waitForLogLines(4)),
              (std::vector<std::string>{"/", "/todos", "/todos", "/todos"}));
}

TEST_F(ApiServer, ManyPipelinedRequestsAreAllAnswered) {
    // More than one turn's worth, so the connection has to come back for the rest.
    constexpr int kRequests = 500;
    std::string batch;
    for (int i = 0; i < kRequests; ++i) batch += get("/todos");
    RawClient client(kPort);
    // The whole batch is sent before the first answer is read, so answers may pile up while the
    // server still has requests to parse.
    client.send(batch);
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(maskDate(client.readResponse()), json("200 OK", kTodoGet)) << i;
}

TEST_F(ApiServer, RequestsSentBeforeTheClientEndsItsSideAreAllAnswered) {
    constexpr int kRequests = 300;  // more than one turn's worth
    std::string batch;
    for (int i = 0; i < kRequests; ++i) batch += get("/todos");
    RawClient client(kPort);
    client.send(batch + "GET /todos HTTP/1.1\r\nHost: x");  // and an unfinished head
    client.shutdownWrite();
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(maskDate(client.readResponse()), json("200 OK", kTodoGet)) << i;
    EXPECT_EQ(client.closedWithin(2s), Ending::clean);
#if defined(__linux__)
    // The server's end of the closed connection must not keep its event loop spinning.
    const long before = cpuTicks(server_.pid());
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(cpuTicks(server_.pid()) - before, 5);
#endif
}

#if defined(__linux__)
// The resident memory of a process, in bytes.
long residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
    }
    return 0;
}

// The bytes that TCP sockets with local port `port` hold unread, over IPv4 and IPv6.
long unreadBytesOnPort(std::uint16_t port) {
    long unread = 0;
    for (const testing_support::TcpSocket& socket : testing_support::tcpSockets()) {
        if (socket.localPort == port) unread += static_cast<long>(socket.unread);
    }
    return unread;
}

// What the sockets of the server's connections (local port `port`) hold: answers not yet taken
// by the client, and requests not yet read by the server.
struct ServerQueues {
    long unsent = 0;
    long unread = 0;
};

ServerQueues serverQueues(std::uint16_t port) {
    ServerQueues queues;
    for (const testing_support::TcpSocket& socket : testing_support::tcpSockets()) {
        if (socket.state != testing_support::kTcpEstablished || socket.localPort != port) {
            continue;  // not an established connection of the server
        }
        queues.unsent += static_cast<long>(socket.toSend);
        queues.unread += static_cast<long>(socket.unread);
    }
    return queues;
}

// A build with a sanitizer: the server runs several times slower, and keeps memory of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// What the server's event loop can take from a socket in one round, before it sees that its
// answers wait: an epoll loop one read of 64 KiB; an io_uring loop all that the kernel received
// for it since the round before, up to its ring of provided buffers (1,024 of 2 KiB). Which loop
// serves shows among the server's descriptors; where they cannot be read, the larger.
long loopIntake(pid_t pid) {
    const std::optional<testing_support::Descriptors> descriptors =
        testing_support::descriptorsOf(pid);
    const bool ring = !descriptors || std::count(descriptors->own.begin(), descriptors->own.end(),
                                                 "anon_inode:[io_uring]") > 0;
    return ring ? 1024 * 2048 : 64 * 1024;
}

// A client that pipelines requests and never reads is held back by the sockets: once answers
// wait for room, the server takes no more input until they have gone. So of what the server took
// from its socket, all but what its loop took in at once is answered and waits in the sockets'
// queues, however long the client goes on; a loop that kept reading while its output waits would
// hold ever more, an io_uring loop up to its ring of buffers. The room allowed is the client's
// send and receive buffers together, as measured: in a plain build more than a round of either
// loop takes in. A sanitizer's server, whose rounds come so much slower that an io_uring round
// can take in most of its ring, is allowed a round's intake besides.
TEST_F(ApiServer, AClientThatNeverReadsIsHeldBackByTheSockets) {
    const std::string request = get("/todos");
    RawClient client(kPort);
    // A send buffer of a fixed size rather than one the kernel grows keeps the test short.
    const int sendBuffer = 256 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    client.send(request);
    const std::string first = client.readResponse();
    ASSERT_EQ(maskDate(first), json("200 OK", kTodoGet));
    const std::size_t answerSize = first.size();  // the same for all: the Date has a fixed width
    std::string batch;  // whole requests, so that every send continues the stream
    for (int i = 0; i < 1000; ++i) batch += request;

    const int fd = client.fd();
    const auto bufferSize = [fd](int option) {
        int size = 0;
        socklen_t length = sizeof size;
        ::getsockopt(fd, SOL_SOCKET, option, &size, &length);
        return static_cast<long>(size);
    };
    // The request bytes the server has taken and not yet answered into the sockets.
    const auto heldBack = [&](std::size_t sent) {
        int unsent = 0;
        int unread = 0;
        ::ioctl(fd, SIOCOUTQ, &unsent);
        ::ioctl(fd, FIONREAD, &unread);
        const ServerQueues server = serverQueues(kPort);
        const long taken = static_cast<long>(sent) - unsent - server.unread;
        const long answers = (unread + server.unsent) / static_cast<long>(answerSize);
        return taken - answers * static_cast<long>(request.size());
    };

    const long intake = kSanitized ? loopIntake(server_.pid()) : 0;
    std::size_t sent = 0;
    long held = 0;
    long room = 0;
    const auto start = Clock::now();
    auto progress = start;
    auto checked = start;
    // Until the sends have stalled for a while, or the server holds more than it may.
    for (auto now = start; now - progress < 300ms && now - start < 3s; now = Clock::now()) {
        const std::size_t at = sent % batch.size();
        const ssize_t n =
            ::send(fd, batch.data() + at, batch.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            progress = now;
        } else {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            std::this_thread::sleep_for(5ms);
        }
        if (now - checked >= 50ms) {
            checked = now;
            held = heldBack(sent);
            room = intake + bufferSize(SO_SNDBUF) + bufferSize(SO_RCVBUF);
            if (held > room) break;
        }
    }
    held = heldBack(sent);
    room = intake + bufferSize(SO_SNDBUF) + bufferSize(SO_RCVBUF);
    std::printf(
        "a client that never reads sent %zu bytes; the server held %ld unanswered (%.3f of "
        "the room of %ld)\n",
        sent, held, static_cast<double>(held) / static_cast<double>(room), room);
    ASSERT_LE(held, room) << "the server went on taking input while its answers waited";

    // Once the client reads, every whole request it sent is answered.
    const std::size_t count = sent / request.size();
    const std::string answers = client.readAtLeast(count * answerSize, 20s);
    ASSERT_EQ(answers.size(), count * answerSize);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view one = std::string_view(answers).substr(i * answerSize, answerSize);
        ASSERT_TRUE(one.starts_with("HTTP/1.1 200 OK\r\n") && one.ends_with(kTodoGet))
            << "answer " << i << ": " << one;
    }
}

// A connection that holds an unfinished head of about 1 MiB costs the server little more than
// those bytes.
TEST_F(ApiServer, AnUnfinishedHeadCostsAboutItsOwnSize) {
    if (kSanitized) GTEST_SKIP() << "memory is not measurable under a sanitizer";
    constexpr int kConnections = 32;
    // Below the head limit of 1,052,672 bytes, so the server has to hold the head and wait for
    // more instead of answering 431.
    constexpr std::size_t kHeld = 1'048'000;
    // 28 is the length of the text before the filler; there is no final blank line, so the head
    // stays unfinished.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kHeld - 28, 'a');
    ASSERT_EQ(head.size(), kHeld);
    // Every event loop serves a request first, and the memory they set up for it settles.
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency(); ++i) {
        ASSERT_EQ(exchange(get("/")), json("200 OK", kApiGet));
    }
    long before = residentBytes(server_.pid());
    // Ends when two readings 200 ms apart are equal. Starting from 0 forces at least one
    // comparison for a live process.
    for (long settled = 0; settled != before;) {
        std::this_thread::sleep_for(200ms);
        settled = before;
        before = residentBytes(server_.pid());
    }
    // Keeps the clients alive, and with them their connections, until the memory has been
    // measured.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>(kPort));
        clients.back()->send(head);
    }
    // Until the server has read them all: nothing waits in its sockets' receive queues.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (unreadBytesOnPort(kPort) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Tells a passed deadline from success: if bytes were still queued, the server would hold less
    // than was sent and the measurement would look too good.
    ASSERT_EQ(unreadBytesOnPort(kPort), 0) << "the server stopped reading";
    std::this_thread::sleep_for(100ms);  // the last read's copy
    const long grown = residentBytes(server_.pid()) - before;
    const double perHead = static_cast<double>(grown) / kConnections;
    // The allowance is 1,310,000 bytes per head. Averaging over 32 connections spreads what the
    // server allocates once.
    EXPECT_LE(perHead, 1.25 * kHeld) << perHead / kHeld << " times the bytes held";
    std::printf("memory per unfinished head of %zu bytes: %.0f bytes (%.3f times)\n", kHeld,
                perHead, perHead / kHeld);
}
#endif

TEST_F(ApiServer, BodyCutShortByTheClientIsAnsweredWithClose) {
    RawClient client(kPort);
    client.send(get("/") +
                "POST /todos HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    client.shutdownWrite();
    EXPECT_EQ(maskDate(client.readResponse()), json("200 OK", kApiGet));
    EXPECT_EQ(maskDate(client.readResponse()), json("201 Created", kTodoPost, "HTTP/1.1", "close"));
    EXPECT_EQ(client.closedWithin(2s), Ending::clean);
}

// --- the log ---

TEST_F(ApiServer, SemicolonInTheQueryAddsAWarningAfterTheHandlersLine) {
    EXPECT_EQ(exchange(get("/todos?a;b")), json("200 OK", kTodoGet));
    EXPECT_EQ(logTexts(server_.waitForLogLines(2)),
              (std::vector<std::string>{
                  "/todos?a;b",
                  "http: URL query contains semicolon, which is no longer a supported separator; "
                  "parts of the query may be stripped when parsed; see "
                  "https://url.spec.whatwg.org/#urlencoded-parsing"}));
}

#if defined(__linux__)
// --- idle connections and ended ones ---

// The io_uring loop looks at its connections every 2 s; held idle for more than two of those
// periods, keep-alive connections must stay open and usable, and cost the server next to no CPU:
// a loop that kept running while they sit idle would spend the whole time.
TEST(ApiServerIdle, KeepAliveConnectionsCostNothingAndStayUsable) {
    ::signal(SIGPIPE, SIG_IGN);
    constexpr int kIdle = 1000;
    constexpr auto kHeld = 10s;
    // This process and the server each hold a descriptor per connection besides their own,
    // more than a soft limit of 1,024 leaves.
    constexpr rlim_t kFiles = kIdle + 256;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_max, kFiles) << "the hard limit of descriptors is below " << kFiles;
    if (files.rlim_cur < kFiles) {
        files.rlim_cur = kFiles;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ServerProcess server(API_SERVER_PATH, {.fileLimit = static_cast<long>(kFiles)});
    ASSERT_TRUE(server.waitUntilListening(kPort)) << server.log();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kIdle; ++i) {
        clients.push_back(std::make_unique<RawClient>(kPort));
        clients.back()->send(get("/todos"));
    }
    for (auto& client : clients)
        ASSERT_EQ(maskDate(client->readResponse()), json("200 OK", kTodoGet));
    const long before = cpuTicks(server.pid());
    std::this_thread::sleep_for(kHeld);
    const long spent = cpuTicks(server.pid()) - before;
    const long ticks = ::sysconf(_SC_CLK_TCK) * std::chrono::seconds(kHeld).count();
    EXPECT_LT(spent * 20, ticks) << spent << " clock ticks of CPU in " << ticks;
    int answered = 0;
    for (auto& client : clients) {
        client->send(get("/"));
        answered += maskDate(client->readResponse()) == json("200 OK", kApiGet) ? 1 : 0;
    }
    EXPECT_EQ(answered, kIdle);
}

// Connections that send a few bytes and then reset: every one of them is gone within a few
// sweep periods. The kernel can leave the io_uring loop's receive of one armed for good, which
// the sweep then finds; against the whole server that is rare under load (1 or 2 in 1,000,000
// here), so the ring's own case in process (event_loop_test) is the one that loses them often
// enough to fail without the sweep.
TEST_F(ApiServer, ConnectionsResetAfterTheirFirstBytesAreAllClosed) {
    constexpr int kThreads = 4, kBatch = 100, kBatches = 125;  // 50,000 connections
    std::vector<std::thread> threads;
    std::atomic<int> unconnected{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&unconnected] {
            for (int batch = 0; batch < kBatches; ++batch) {
                std::vector<std::unique_ptr<RawClient>> open;
                for (int i = 0; i < kBatch; ++i) open.push_back(std::make_unique<RawClient>(kPort));
                // Their receives are armed when the bytes come.
                std::this_thread::sleep_for(10ms);
                for (auto& client : open) {
                    if (client->fd() < 0) {
                        ++unconnected;
                        continue;
                    }
                    client->send("GET");
                    const linger reset{1, 0};
                    ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    client.reset();
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(unconnected.load(), 0);
    const auto deadline = Clock::now() + 15s;
    int left = 0;
    do {
        std::this_thread::sleep_for(100ms);
        const std::optional<testing_support::Descriptors> descriptors =
            testing_support::descriptorsOf(server_.pid());
        ASSERT_TRUE(descriptors) << "the server's descriptors cannot be read here";
        left = descriptors->connections;
    } while (left != 0 && Clock::now() < deadline);
    EXPECT_EQ(left, 0) << testing_support::describeDescriptors(server_.pid());
}
#endif

TEST_F(ApiServer, ConcurrentClientsGetTheirOwnAnswersAndWholeLogLines) {
    constexpr int kClients = 16, kRequests = 50;
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int i = 0; i < kClients; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, i] {
            RawClient client(kPort);
            const std::string target = i % 2 == 0 ? "/todos" : "/";
            for (int j = 0; j < kRequests; ++j) {
                client.send(get(target));
                // Even and odd clients expect different bodies, so an answer delivered to the
                // wrong connection is likely to be noticed. The counter is atomic because 16
                // threads may raise it.
                if (maskDate(client.readResponse()) !=
                    json("200 OK", i % 2 == 0 ? kTodoGet : kApiGet))
                    ++wrong;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(wrong.load(), 0);
    const std::vector<std::string> lines = logTexts(server_.waitForLogLines(kClients * kRequests));
    // 16 clients with 50 requests each make 800 lines; lines lost or split change the count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients * kRequests));
    // The order between clients is open, so the check is on the text: two lines written into each
    // other would equal neither target.
    for (const std::string& line : lines) EXPECT_TRUE(line == "/todos" || line == "/") << line;
}

// Connections that all wait in the listener's queue at once, before any is served, are each
// accepted and answered, though no further connection comes to wake a loop for them.
TEST_F(ApiServer, ABurstOfWaitingConnectionsIsAcceptedWhole) {
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(kPort));
        ASSERT_TRUE(clients.back()->connected());
    }
    for (auto& client : clients) client->send(get("/todos"));
    // One limit for all: a connection left in the queue would otherwise cost each its own.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int answered = 0;
    for (auto& client : clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        answered += maskDate(client->readResponse(false, left)) == json("200 OK", kTodoGet);
    }
    EXPECT_EQ(answered, kClients);
}

}  // namespace
