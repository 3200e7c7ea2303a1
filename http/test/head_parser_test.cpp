/*
 * Checks the HTTP/1 request head parser: where a head ends, which error a faulty head gives, and
 * which Request a good one gives. A parser is fed with parse() until the status is no longer
 * incomplete; then headSize() and error() are read, and request() when the error is none. The
 * fields of a Request are views into the bytes given to parse(), so those bytes have to outlive
 * it. Three tables of heads drive the direct checks and are then joined for the tests that split
 * each head, grow it byte by byte, or compare the result with an older parser kept as an oracle.
 */
#include "http/protocol/head_parser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/path.h"
#include "http/protocol/request.h"
#include "http/test/exact_buffer.h"
#include "http/test/support/head_oracle.h"

namespace http {

// Readable names in failure messages.
void PrintTo(HeadError error, std::ostream* os) {
    // The enumerator's value is the index, so these names must stand in the order in which
    // HeadError declares its values. An enumerator added in the middle there needs its name at the
    // same place here.
    constexpr const char* kNames[] = {"none",
                                      "tooLarge",
                                      "badRequest",
                                      "unsupportedVersion",
                                      "missingHost",
                                      "malformedHost",
                                      "invalidHeaderName",
                                      "invalidHeaderValue",
                                      "unsupportedTransferEncoding"};
    *os << kNames[static_cast<std::size_t>(error)];
}

// GoogleTest finds these overloads by argument-dependent lookup, which is why they sit in
// namespace http and not in the unnamed namespace of the tests below.
void PrintTo(HeadParser::Status status, std::ostream* os) {
    // The order gives complete 0, incomplete 1 and tooLarge 2. The same numbers matter outside of
    // messages: outcome() writes the status as a digit, and the split test looks for '1' to tell
    // an incomplete head.
    constexpr const char* kNames[] = {"complete", "incomplete", "tooLarge"};
    *os << kNames[static_cast<std::size_t>(status)];
}

void PrintTo(BodyKind body, std::ostream* os) {
    // Indexed by the value of BodyKind, so the names follow the order of its declaration.
    constexpr const char* kNames[] = {"none", "length", "chunked"};
    *os << kNames[static_cast<std::size_t>(body)];
}

}  // namespace http

namespace {

using namespace std::string_view_literals;
using http::BodyKind;
using http::HeadError;
using http::HeadParser;
using http::kMaxHeadBytes;
using http::Method;
using http::Request;

using http::testing::ExactBuffer;

// Reads a head that is there whole, as a connection's first read gives it.
HeadError parseWhole(std::string_view bytes, Request& out) {
    // The parser is local but the result may leave this function: the Request is copied to `out`,
    // and its views refer to `bytes`, not to the parser. The caller must keep `bytes` alive for as
    // long as it reads `out`.
    HeadParser parser;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(parser.parse(bytes), HeadParser::Status::complete);
    out = parser.request();
    return parser.error();
}

// The fields of a Request, each with a default, so that a case names only what it expects.
struct Want {
    // The order of these members is relied on twice. The tables name them with designated
    // initializers, which C++ accepts only in declaration order, and the comparison with the
    // oracle fills them by position, so a member added in the middle would shift the values after
    // it.
    std::string_view method{};
    std::string_view target{};
    std::string_view path{};
    std::string_view rawQuery{};
    // The default stands for HTTP/1.1. A case with another minor version has to say so, as the
    // HTTP/1.0 cases do with 0 and the HTTP/1.9 case with 9.
    int versionMinor = 1;
    bool http2Preface = false;
    bool hasCloseToken = false;
    bool hasKeepAliveToken = false;
    BodyKind body = BodyKind::none;
    std::uint64_t contentLength = 0;
    bool expectsContinue = false;
    bool unsupportedExpect = false;
    bool closeAfterResponse = false;
};

// The method's kind, and the facts noted for the router, agree with the fields they come from; a
// path said not to need cleaning is clean.
void expectRoutingFacts(const Request& got) {
    // The kind is worked out again here from the text of the method, by a case-sensitive
    // comparison: "GET" is Method::get, while "get" or any unlisted token is Method::other.
    const Method kind = got.method == "GET"       ? Method::get
                        : got.method == "HEAD"    ? Method::head
                        : got.method == "OPTIONS" ? Method::options
                        : got.method == "CONNECT" ? Method::connect
                                                  : Method::other;
    EXPECT_EQ(got.methodKind, kind);
    // These two flags are held to be exact in both directions: set when the byte occurs, clear
    // when it does not. The '%' counts only in the path and the ';' only in the query.
    EXPECT_EQ(got.pathEscaped, got.path.find('%') != std::string_view::npos);
    EXPECT_EQ(got.querySemicolon, got.rawQuery.find(';') != std::string_view::npos);
    if (got.target != "*" && !(got.methodKind == Method::connect && got.path.empty())) {
        // The flag may err in one direction only. Set on a clean path it passes here, but clear on
        // an unclean path it fails, since the router would then take the path as it stands. The
        // exact value is checked for chosen targets in NotesWhatTheRouterNeeds.
        EXPECT_TRUE(got.pathMayBeUnclean || http::isCleanPath(got.path)) << got.path;
    }
}

// Compares text and values, not where the views point. EXPECT is used throughout so that one run
// shows each field that differs. The facts meant for the router are left to expectRoutingFacts,
// because Want has no members for them.
void expectRequest(const Request& got, const Want& want) {
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.rawQuery, want.rawQuery);
    EXPECT_EQ(got.versionMinor, want.versionMinor);
    EXPECT_EQ(got.http2Preface, want.http2Preface);
    EXPECT_EQ(got.hasCloseToken, want.hasCloseToken);
    EXPECT_EQ(got.hasKeepAliveToken, want.hasKeepAliveToken);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.contentLength, want.contentLength);
    EXPECT_EQ(got.expectsContinue, want.expectsContinue);
    EXPECT_EQ(got.unsupportedExpect, want.unsupportedExpect);
    EXPECT_EQ(got.closeAfterResponse, want.closeAfterResponse);
}

// A head without a fault and the Request it must give. What `want` leaves out is not ignored but
// expected to have its default, so a flag set without reason fails the case.
struct ValidCase {
    std::string_view name;
    std::string_view head;
    Want want;
};

// A row added here also joins the split, growth and oracle tests through everyHeadOfTheTables. The
// rows pin how values are derived: "/a?b?c" is cut at its first '?' into path "/a" and query
// "b?c", and the two Content-Length lines "007" and "7" agree because their numbers are compared,
// not their text, which gives a length of 7.
const ValidCase kValidHeads[] = {
    // Request-target forms.
    {"origin form",
     "GET /todos HTTP/1.1\r\nHost: example.com\r\n\r\n",
     {.method = "GET", .target = "/todos", .path = "/todos"}},
    {"origin form with a query",
     "GET /todos?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "/todos?x=1&y=2", .path = "/todos", .rawQuery = "x=1&y=2"}},
    {"the query starts at the first '?'",
     "GET /a?b?c HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "/a?b?c", .path = "/a", .rawQuery = "b?c"}},
    {"empty query",
     "GET /a? HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "/a?", .path = "/a"}},
    {"path kept percent-encoded, high bytes allowed",
     "GET /tod%6Fs/%2f/caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "/tod%6Fs/%2f/caf\xC3\xA9", .path = "/tod%6Fs/%2f/caf\xC3\xA9"}},
    {"escapes in the query are not checked",
     "GET /?q=%zz% HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "/?q=%zz%", .path = "/", .rawQuery = "q=%zz%"}},
    {"absolute form",
     "GET http://example.com:8080/todos?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET",
      .target = "http://example.com:8080/todos?x=1",
      .path = "/todos",
      .rawQuery = "x=1"}},
    {"absolute form with an empty path",
     "GET http://example.com HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "http://example.com"}},
    {"absolute form with a query and no path",
     "GET http://h?x HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "http://h?x", .rawQuery = "x"}},
    {"absolute form, every scheme character",
     "GET A1+b-c.d://h/p HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "A1+b-c.d://h/p", .path = "/p"}},
    {"authority form needs no Host",
     "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
     {.method = "CONNECT", .target = "example.com:443"}},
    {"authority form with an IP literal",
     "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n",
     {.method = "CONNECT", .target = "[::1]:8443"}},
    {"CONNECT in origin form",
     "CONNECT /todos// HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "CONNECT", .target = "/todos//", .path = "/todos//"}},
    {"asterisk form",
     "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "OPTIONS", .target = "*", .path = "*"}},
    {"asterisk form with another method",
     "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "*", .path = "*"}},
    {"any token is a method",
     "!#$%&'*+-.^_`|~09azAZ / HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "!#$%&'*+-.^_`|~09azAZ", .target = "/", .path = "/"}},

    // Versions and line ends.
    {"HTTP/1.0 without Host",
     "GET / HTTP/1.0\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/", .versionMinor = 0}},
    {"any HTTP/1 minor version",
     "GET / HTTP/1.9\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/", .versionMinor = 9}},
    {"bare LF line ends",
     "GET / HTTP/1.1\nHost: h\n\n",
     {.method = "GET", .target = "/", .path = "/"}},
    {"mixed line ends",
     "GET / HTTP/1.1\r\nHost: h\n\r\n",
     {.method = "GET", .target = "/", .path = "/"}},
    {"leading empty lines are skipped",
     "\r\n\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/"}},
    {"HTTP/2 connection preface",
     "PRI * HTTP/2.0\r\n\r\n",
     {.method = "PRI",
      .target = "*",
      .path = "*",
      .versionMinor = 0,
      .http2Preface = true,
      .closeAfterResponse = true}},

    // Connection.
    {"close in any case",
     "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/", .hasCloseToken = true}},
    {"keep-alive among other tokens",
     "GET / HTTP/1.0\r\nConnection: Upgrade,\tKeep-Alive\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/", .versionMinor = 0, .hasKeepAliveToken = true}},
    {"tokens of every Connection line",
     "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: foo CLOSE,\r\n\r\n",
     {.method = "GET",
      .target = "/",
      .path = "/",
      .hasCloseToken = true,
      .hasKeepAliveToken = true}},
    {"only whole tokens count",
     "GET / HTTP/1.1\r\nHost: h\r\nConnection: closed, keep-alive-x xclose\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/"}},

    // Expect.
    {"Expect 100-continue",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
     {.method = "POST",
      .target = "/",
      .path = "/",
      .body = BodyKind::length,
      .contentLength = 3,
      .expectsContinue = true}},
    {"Expect 100-continue in mixed case",
     "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-CoNtInUe\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/", .expectsContinue = true}},
    {"Expect 100-continue among other tokens",
     "GET / HTTP/1.1\r\nHost: h\r\nExpect: foo\r\nExpect: bar, 100-continue\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/", .expectsContinue = true}},
    {"Expect without 100-continue",
     "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continued\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/", .unsupportedExpect = true}},
    {"Expect of separators only",
     "GET / HTTP/1.1\r\nHost: h\r\nExpect: ,\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/", .unsupportedExpect = true}},
    {"empty Expect",
     "GET / HTTP/1.1\r\nHost: h\r\nExpect: \t\r\nExpect:\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/"}},

    // Body framing.
    {"Content-Length",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n",
     {.method = "POST", .target = "/", .path = "/", .body = BodyKind::length, .contentLength = 12}},
    {"Content-Length 0 is no body",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
     {.method = "POST", .target = "/", .path = "/"}},
    {"Content-Length repeated with the same value",
     "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: \t007 \r\nContent-Length: 7\r\n\r\n",
     {.method = "POST", .target = "/", .path = "/", .body = BodyKind::length, .contentLength = 7}},
    {"largest Content-Length",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n",
     {.method = "POST",
      .target = "/",
      .path = "/",
      .body = BodyKind::length,
      .contentLength = 9'223'372'036'854'775'807U}},
    {"chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
     {.method = "POST", .target = "/", .path = "/", .body = BodyKind::chunked}},
    {"chunked in any case, blanks around",
     "POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding:  CHUNKED\t\r\n\r\n",
     {.method = "POST", .target = "/", .path = "/", .body = BodyKind::chunked}},
    {"chunked wins over Content-Length, and closes",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     {.method = "POST",
      .target = "/",
      .path = "/",
      .body = BodyKind::chunked,
      .closeAfterResponse = true}},
    {"HTTP/1.0 ignores Transfer-Encoding",
     "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
     "Content-Length: 5\r\n\r\n",
     {.method = "POST",
      .target = "/",
      .path = "/",
      .versionMinor = 0,
      .body = BodyKind::length,
      .contentLength = 5}},
    {"HTTP/1.0 does not frame by chunked",
     "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
     {.method = "POST", .target = "/", .path = "/", .versionMinor = 0}},

    // Host and other fields.
    {"empty Host",
     "GET / HTTP/1.1\r\nHost:\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/"}},
    {"Host with every permitted byte",
     "GET / HTTP/1.1\r\nHost: aZ09-._~!$&'()*+,;=%:[]\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/"}},
    {"field names in any case",
     "POST / HTTP/1.1\r\nhOsT: h\r\nCONTENT-LENGTH: 2\r\n\r\n",
     {.method = "POST", .target = "/", .path = "/", .body = BodyKind::length, .contentLength = 2}},
    {"values may hold tabs and high bytes, or nothing",
     "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\tb\xFF\r\nX-Empty:\r\nX-B:c\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/"}},
    {"Upgrade is an ordinary field",
     "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\n\r\n",
     {.method = "GET", .target = "/", .path = "/"}},
};

// Each head is given whole and directly from its string literal, which lives as long as the
// program, so the views in `got` stay valid for both checks.
TEST(ParseHead, ValidHeadsGiveTheirFields) {
    for (const ValidCase& c : kValidHeads) {
        SCOPED_TRACE(c.name);
        Request got;
        // A head that gives an error has no fields worth comparing, so the test stops at that row
        // instead of adding a mismatch for each field.
        ASSERT_EQ(parseWhole(c.head, got), HeadError::none);
        expectRequest(got, c.want);
        expectRoutingFacts(got);
    }
}

// A complete head with at least one fault, and the error that must be reported for it. Where a
// head has several faults, the expected error also fixes which of them is judged first.
struct ErrorCase {
    std::string_view name;
    std::string_view head;
    HeadError error;
};

// Each head must end with its empty line and hold nothing after it, since
// ErrorsWaitForTheEndOfTheHead drops the last byte and expects an incomplete head. Rows with a NUL
// byte need the sv suffix: a plain literal would be measured up to the NUL, leaving "GET /a" and
// no end of head. The order of judgement is the request line with its version first, then the
// field lines from the top, then Transfer-Encoding, Content-Length and Host.
const ErrorCase kBadHeads[] = {
    // Request-line structure.
    {"two parts", "GET /\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"one part", "GET\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"four parts", "GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"double space", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"trailing space", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"tabs as separators", "GET\t/\tHTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},

    // Version syntax, then the major version.
    {"two-digit minor", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"two-digit major", "GET / HTTP/11.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"no minor", "GET / HTTP/1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"lower-case name", "GET / http/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"comma for dot", "GET / HTTP/1,1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"letter for digit", "GET / HTTP/a.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"other protocol", "GET / HTTPS/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"stray CR after the version", "GET / HTTP/1.1\r\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"HTTP/2.0 for an ordinary target", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
     HeadError::unsupportedVersion},
    {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", HeadError::unsupportedVersion},
    {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: h\r\n\r\n", HeadError::unsupportedVersion},
    {"PRI with another target", "PRI / HTTP/2.0\r\n\r\n", HeadError::unsupportedVersion},
    {"PRI with another version", "PRI * HTTP/2.1\r\n\r\n", HeadError::unsupportedVersion},
    {"preface method is case-sensitive", "pri * HTTP/2.0\r\n\r\n", HeadError::unsupportedVersion},
    {"version before method", "G(T / HTTP/2.0\r\nHost: h\r\n\r\n", HeadError::unsupportedVersion},
    {"version before target", "GET x HTTP/2.0\r\nHost: h\r\n\r\n", HeadError::unsupportedVersion},

    // Method.
    {"separator in method", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"DEL in method", "GE\x7FT / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"high byte in method", "G\xC3\x89T / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},

    // Request target.
    {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"DEL in target", "GET /a\x7F HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"NUL in target", "GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"sv, HeadError::badRequest},
    {"non-hex escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"escape with one hex digit", "GET /a%2x/b HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"escape cut by the query", "GET /a%4?x HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"escape cut by the end", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"lone percent", "GET /% HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"bad escape in absolute form", "GET http://h/%g0 HTTP/1.1\r\nHost: h\r\n\r\n",
     HeadError::badRequest},
    {"relative path", "GET todos HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"query alone", "GET ?a HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"asterisk with more", "OPTIONS *x HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"asterisk with a query", "OPTIONS *?x HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"authority form for GET", "GET example.com:443 HTTP/1.1\r\nHost: h\r\n\r\n",
     HeadError::badRequest},
    {"scheme starting with a digit", "GET 1http://h/ HTTP/1.1\r\nHost: h\r\n\r\n",
     HeadError::badRequest},
    {"bad scheme character", "GET ht_tp://h/ HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"empty scheme", "GET ://h/ HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::badRequest},
    {"one slash after the scheme", "GET http:/h/ HTTP/1.1\r\nHost: h\r\n\r\n",
     HeadError::badRequest},
    {"CONNECT without a port", "CONNECT example.com HTTP/1.1\r\n\r\n", HeadError::badRequest},
    {"CONNECT with an empty port", "CONNECT h: HTTP/1.1\r\n\r\n", HeadError::badRequest},
    {"CONNECT with an empty host", "CONNECT :443 HTTP/1.1\r\n\r\n", HeadError::badRequest},
    {"CONNECT with a non-digit port", "CONNECT h:44x HTTP/1.1\r\n\r\n", HeadError::badRequest},
    {"CONNECT with user info", "CONNECT u@h:443 HTTP/1.1\r\n\r\n", HeadError::badRequest},
    {"CONNECT in absolute form", "CONNECT http://h:80/ HTTP/1.1\r\nHost: h\r\n\r\n",
     HeadError::badRequest},

    // Field lines.
    {"obs-fold with SP", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", HeadError::badRequest},
    {"obs-fold with HTAB", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n",
     HeadError::badRequest},
    {"blank before the first field", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", HeadError::badRequest},
    {"no colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", HeadError::badRequest},
    {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", HeadError::invalidHeaderName},
    {"blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", HeadError::invalidHeaderName},
    {"blank inside the name", "GET / HTTP/1.1\r\nHost: h\r\nX Y: v\r\n\r\n",
     HeadError::invalidHeaderName},
    {"separator in the name", "GET / HTTP/1.1\r\nHost: h\r\nX@Y: v\r\n\r\n",
     HeadError::invalidHeaderName},
    {"high byte in the name", "GET / HTTP/1.1\r\nHost: h\r\nX\xC3\xA9: v\r\n\r\n",
     HeadError::invalidHeaderName},
    {"control byte in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n",
     HeadError::invalidHeaderValue},
    {"NUL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0z\r\n\r\n"sv,
     HeadError::invalidHeaderValue},
    {"DEL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: \x7F\r\n\r\n",
     HeadError::invalidHeaderValue},
    {"stray CR in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n",
     HeadError::invalidHeaderValue},
    {"CR before CRLF", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\r\n\r\n",
     HeadError::invalidHeaderValue},
    {"control byte in Host", "GET / HTTP/1.1\r\nHost: h\x1B\r\n\r\n",
     HeadError::invalidHeaderValue},

    // The first faulty line decides.
    {"name fault before value fault", "GET / HTTP/1.1\r\nHost: h\r\nX Y: v\r\nZ: \x01\r\n\r\n",
     HeadError::invalidHeaderName},
    {"value fault before name fault", "GET / HTTP/1.1\r\nHost: h\r\nZ: \x01\r\nX Y: v\r\n\r\n",
     HeadError::invalidHeaderValue},
    {"value fault before fold", "GET / HTTP/1.1\r\nHost: h\r\nZ: \x01\r\n fold\r\n\r\n",
     HeadError::invalidHeaderValue},
    {"missing colon before name fault", "GET / HTTP/1.1\r\nHost: h\r\nnocolon\r\nX Y: v\r\n\r\n",
     HeadError::badRequest},
    {"line fault before framing fault",
     "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nX Y: v\r\n\r\n", HeadError::invalidHeaderName},

    // Transfer-Encoding, judged first after the lines.
    {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
     HeadError::unsupportedTransferEncoding},
    {"gzip then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     HeadError::unsupportedTransferEncoding},
    {"two chunked lines",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
     "\r\n",
     HeadError::unsupportedTransferEncoding},
    {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n",
     HeadError::unsupportedTransferEncoding},
    {"Transfer-Encoding before Host", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
     HeadError::unsupportedTransferEncoding},
    {"Transfer-Encoding before Content-Length",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
     HeadError::unsupportedTransferEncoding},

    // Content-Length.
    {"letters", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", HeadError::badRequest},
    {"hex", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n", HeadError::badRequest},
    {"minus", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", HeadError::badRequest},
    {"plus", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n", HeadError::badRequest},
    {"list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1,1\r\n\r\n", HeadError::badRequest},
    {"empty", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\n", HeadError::badRequest},
    {"inner blank", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 2\r\n\r\n",
     HeadError::badRequest},
    {"past int64", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n",
     HeadError::badRequest},
    {"past uint64", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551616\r\n\r\n",
     HeadError::badRequest},
    {"lines that disagree",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     HeadError::badRequest},
    {"a bad line among good ones",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: x\r\n"
     "Content-Length: 5\r\n\r\n",
     HeadError::badRequest},
    {"bad Content-Length with chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n",
     HeadError::badRequest},
    {"Content-Length before Host", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
     HeadError::badRequest},
    {"Content-Length before a malformed Host",
     "POST / HTTP/1.1\r\nHost: a b\r\nContent-Length: x\r\n\r\n", HeadError::badRequest},

    // Host.
    {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadError::badRequest},
    {"two identical Host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
     HeadError::badRequest},
    {"two Host lines, one malformed", "GET / HTTP/1.1\r\nHost: a b\r\nHost: c\r\n\r\n",
     HeadError::badRequest},
    {"two Host lines in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
     HeadError::badRequest},
    {"no Host", "GET / HTTP/1.1\r\n\r\n", HeadError::missingHost},
    {"no Host for the asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", HeadError::missingHost},
    {"no Host in absolute form", "GET http://h/ HTTP/1.1\r\n\r\n", HeadError::missingHost},
    {"blank inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::malformedHost},
    {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::malformedHost},
    {"user info in Host", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", HeadError::malformedHost},
    {"quote in Host", "GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", HeadError::malformedHost},
    {"high byte in Host", "GET / HTTP/1.1\r\nHost: caf\xC3\xA9\r\n\r\n", HeadError::malformedHost},
    {"malformed Host in HTTP/1.0", "GET / HTTP/1.0\r\nHost: <h>\r\n\r\n", HeadError::malformedHost},
};

// The head must be reported as complete even though it is faulty: parseWhole expects that status,
// and the fault shows only in error(). The Request is not looked at.
TEST(ParseHead, BadHeadsGiveTheirError) {
    for (const ErrorCase& c : kBadHeads) {
        SCOPED_TRACE(c.name);
        Request got;
        EXPECT_EQ(parseWhole(c.head, got), c.error);
    }
}

// A head error is told only once the head has ended: before that the head is incomplete, and past
// the limit it is too large, whatever its first lines hold.
TEST(ParseHead, ErrorsWaitForTheEndOfTheHead) {
    for (const ErrorCase& c : kBadHeads) {
        SCOPED_TRACE(c.name);
        const std::string_view head = c.head;
        // Every head in the table ends in LF, so one byte less leaves the empty line unfinished.
        // For "GET /\r\nHost: h\r\n\r\n", 18 bytes long, the cut has 17 and ends in "\r\n\r".
        const std::string_view cut = head.substr(0, head.size() - 1);  // without the last LF
        HeadParser parser;
        // The status must be incomplete although the fault, such as a bad method, may already lie
        // in the bytes seen. The temporary buffer is freed after this statement, which does no
        // harm because only the status is used.
        EXPECT_EQ(parser.parse(ExactBuffer(cut).view()), HeadParser::Status::incomplete);

        // The limit is one byte below the size of the head, so the end of the head lies just
        // outside it. In the 18-byte example the limit is 17, and the size decides before the
        // fault does, even with the whole head at hand.
        HeadParser limited(cut.size());
        EXPECT_EQ(limited.parse(ExactBuffer(head).view()), HeadParser::Status::tooLarge);
    }
}

// Covers the places where input can stop: before any byte, inside the request line, after a field
// line, between the CR and LF of the empty line, and after leading empty lines, which must not be
// taken for the end of a head. The last case has a bad escape and a bad version, and neither may
// show yet.
TEST(ParseHead, HeadsCutShortAreIncomplete) {
    const std::string_view cases[] = {
        ""sv,
        "GET / HTTP/1.1"sv,
        "GET / HTTP/1.1\r\nHost: h\r\n"sv,
        "GET / HTTP/1.1\r\nHost: h\r\n\r"sv,
        "\r\n\n"sv,
        "GET /%zz HTTP/9.9\r\n"sv,
    };
    for (const std::string_view head : cases) {
        // The head is printed as a string so that its CR and LF bytes appear as escapes in the
        // failure message instead of breaking its lines.
        SCOPED_TRACE(testing::PrintToString(std::string(head)));
        HeadParser parser;
        EXPECT_EQ(parser.parse(ExactBuffer(head).view()), HeadParser::Status::incomplete);
    }
    // A default string_view has a null data pointer, which the empty case in the loop does not
    // cover: there the pointer comes from a heap block of size zero.
    HeadParser parser;
    EXPECT_EQ(parser.parse(std::string_view{}), HeadParser::Status::incomplete);
}

TEST(ParseHead, ViewsPointIntoTheHead) {
    const ExactBuffer buffer("GET http://h/p?q HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string_view head = buffer.view();
    HeadParser parser;
    ASSERT_EQ(parser.parse(head), HeadParser::Status::complete);
    ASSERT_EQ(parser.error(), HeadError::none);
    const Request& got = parser.request();
    EXPECT_EQ(got.method.data(), head.data());
    EXPECT_EQ(got.target.data(), head.data() + 4);
    EXPECT_EQ(got.path.data(), head.data() + 12);
    EXPECT_EQ(got.rawQuery.data(), head.data() + 15);
}

// What routing needs to know of the target, noted by the parser.
TEST(ParseHead, NotesWhatTheRouterNeeds) {
    // Unlike expectRoutingFacts, which accepts a needless "may be unclean", this case type states
    // the exact value. A parser that set the flag on every path would pass there and fail here.
    struct FactCase {
        std::string_view target;
        bool escaped;
        bool mayBeUnclean;
        bool semicolon;
    };
    const FactCase cases[] = {
        {"/todos", false, false, false},
        {"/", false, false, false},
        {"/a/b/", false, false, false},
        {"/todos?a;b", false, false, true},
        {"/a;b", false, false, false},  // a semicolon in the path is not the query's
        {"/tod%6Fs", true, false, false},
        {"//todos", false, true, false},
        {"/todos/.", false, true, false},
        {"/a/../b", false, true, false},
        {"/x/y?a=/./", false, false, false},  // the query is not the path
        {"http://h", false, true, false},     // an empty path is routed as "/"
        {"http://h/a//b?c;d", false, true, true},
    };
    for (const FactCase& c : cases) {
        SCOPED_TRACE(c.target);
        // The head has to be a named string: the views in `got` refer to it, and a temporary would
        // be gone before the checks below read the request's facts.
        const std::string head = "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
        Request got;
        ASSERT_EQ(parseWhole(head, got), HeadError::none);
        EXPECT_EQ(got.pathEscaped, c.escaped);
        EXPECT_EQ(got.pathMayBeUnclean, c.mayBeUnclean);
        EXPECT_EQ(got.querySemicolon, c.semicolon);
    }
}

// An error and the complete answer for it, from status line to body, as it goes out on the
// connection.
struct AnswerCase {
    HeadError error;
    std::string_view bytes;
};

// The answers carry "Connection: close" and no Content-Length, so the end of the connection marks
// the end of the body. The body repeats the status text except for the unsupported transfer
// encoding, where a 501 Not Implemented has a body of its own. For HeadError::none the answer is
// empty.
TEST(HeadErrorAnswer, IsTheExactBytes) {
    const AnswerCase cases[] = {
        {HeadError::tooLarge,
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
        {HeadError::badRequest,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request"},
        {HeadError::unsupportedVersion,
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "505 HTTP Version Not Supported: unsupported protocol version"},
        {HeadError::missingHost,
         "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header"},
        {HeadError::malformedHost,
         "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: malformed Host header"},
        {HeadError::invalidHeaderName,
         "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header name"},
        {HeadError::invalidHeaderValue,
         "HTTP/1.1 400 Bad Request: invalid header value\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header value"},
        {HeadError::unsupportedTransferEncoding,
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\nUnsupported transfer encoding"},
        {HeadError::none, ""},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.error));
        EXPECT_EQ(http::headErrorAnswer(c.error), c.bytes);
    }
}

// ---- where a head ends ----

struct ScanCase {
    // Bytes as they might stand in a connection's buffer, possibly with more after the head, and
    // where the head in them ends. Whether the head is valid plays no part here.
    std::string_view name;
    std::string_view bytes;
    HeadParser::Status status;
    std::size_t headSize;  // when complete
};

// The size counts from the first byte given up to and including the LF of the empty line. In the
// CRLF head that is 14 + 2 for the request line, 7 + 2 for Host and 2 for the empty line, 27 in
// all. Leading empty lines add to it: "\r\n\n\r\n" is 5 bytes, and with 14 + 2 after it the head
// has 21. The 0 in the incomplete rows is a filler and is not compared.
const ScanCase kScans[] = {
    {"CRLF head", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", HeadParser::Status::complete, 27},
    {"bare LF head", "GET / HTTP/1.1\nHost: h\n\n", HeadParser::Status::complete, 24},
    {"the bytes after the head are not part of it", "GET / HTTP/1.1\r\n\r\nBODY\r\n\r\n",
     HeadParser::Status::complete, 18},
    {"request line alone", "GET\r\n\r\n", HeadParser::Status::complete, 7},
    {"leading empty lines are counted", "\r\n\n\r\nGET / HTTP/1.1\n\n",
     HeadParser::Status::complete, 21},
    {"CR CR LF is not an empty line", "GET / HTTP/1.1\r\n\r\r\n\r\n", HeadParser::Status::complete,
     21},
    {"empty lines only", "\r\n\n\r\n\n", HeadParser::Status::incomplete, 0},
    {"no empty line yet", "GET / HTTP/1.1\r\nHost: h\r\n", HeadParser::Status::incomplete, 0},
    {"CR of the empty line only", "GET / HTTP/1.1\r\nHost: h\r\n\r", HeadParser::Status::incomplete,
     0},
    {"nothing", "", HeadParser::Status::incomplete, 0},
};

TEST(HeadParser, FindsTheEndOfTheHead) {
    for (const ScanCase& c : kScans) {
        SCOPED_TRACE(c.name);
        // A block of the exact size lets ASan report a scan that looks beyond the last byte for
        // the LF that may follow a CR.
        const ExactBuffer buffer(c.bytes);
        HeadParser parser;
        ASSERT_EQ(parser.parse(buffer.view()), c.status);
        if (c.status == HeadParser::Status::complete) {
            EXPECT_EQ(parser.headSize(), c.headSize);
        }
    }
}

// Pipelined heads, each read by a parser of its own from where the one before ended.
TEST(HeadParser, ReadsPipelinedHeadsOneAfterAnother) {
    // The heads are 28 and 19 bytes long, so the third starts at 47 and is cut inside its Host
    // line. The second needs no Host because it is HTTP/1.0.
    const std::string_view input =
        "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c HTTP/1.1\r\nHost";
    std::string_view rest = input;
    for (const std::string_view target : {"/a"sv, "/b"sv}) {
        HeadParser parser;
        ASSERT_EQ(parser.parse(rest), HeadParser::Status::complete);
        EXPECT_EQ(parser.error(), HeadError::none);
        EXPECT_EQ(parser.request().target, target);
        // The head size is the only link between one request and the next. A size one byte off
        // would leave part of the empty line behind or eat the first letter of the next method.
        rest.remove_prefix(parser.headSize());
    }
    HeadParser last;
    EXPECT_EQ(last.parse(rest), HeadParser::Status::incomplete);
}

// The views refer to string literals, so the list may outlive this call. The scan cases bring in
// what the other two tables do not have: heads that never end and heads followed by further bytes.
std::vector<std::string_view> everyHeadOfTheTables() {
    std::vector<std::string_view> heads;
    for (const ValidCase& c : kValidHeads) heads.push_back(c.head);
    for (const ErrorCase& c : kBadHeads) heads.push_back(c.head);
    for (const ScanCase& c : kScans) heads.push_back(c.bytes);
    return heads;
}

// What one parser makes of `bytes`: status, head size, error and the request's fields, its views
// as offsets into `bytes`.
std::string outcome(HeadParser::Status status, const HeadParser& parser, std::string_view bytes) {
    // The arguments are evaluated before the body runs, so a caller may write the parse() call as
    // the first argument and the parser as the second: what is read here is the state after that
    // call.
    std::ostringstream text;
    text << static_cast<int>(status);
    // Size, error and request mean something only for a complete head, and the request only
    // without an error. The early returns keep leftover state from being compared.
    if (status != HeadParser::Status::complete) return text.str();
    text << " size " << parser.headSize() << " error " << static_cast<int>(parser.error());
    if (parser.error() != HeadError::none) return text.str();
    const Request& r = parser.request();
    // Offsets make results comparable when the same bytes lie in different buffers. An empty view
    // is written as "-", since it has no byte whose place could matter.
    const auto view = [&](std::string_view v) {
        return v.empty() ? std::string("-")
                         : std::to_string(v.data() - bytes.data()) + "+" + std::to_string(v.size());
    };
    // For "GET / HTTP/1.1\r\nHost: h\r\n\r\n" the text begins "0 size 27 error 0 0+3 4+1 4+1 -":
    // the method is 3 bytes at 0, target and path are both the one byte at 4, and there is no
    // query. A field added to Request is compared by the split tests only if it is added here too.
    text << " " << view(r.method) << " " << view(r.target) << " " << view(r.path) << " "
         << view(r.rawQuery) << " " << static_cast<int>(r.methodKind) << " " << r.versionMinor
         << r.http2Preface << r.pathEscaped << r.pathMayBeUnclean << r.querySemicolon
         << r.hasCloseToken << r.hasKeepAliveToken << " " << static_cast<int>(r.body) << " "
         << r.contentLength << r.expectsContinue << r.unsupportedExpect << r.closeAfterResponse;
    return text.str();
}

TEST(HeadParser, GivesTheSameResultWhateverTheSplit) {
    for (const std::string_view bytes : everyHeadOfTheTables()) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        HeadParser whole;
        const std::string want = outcome(whole.parse(bytes), whole, bytes);

        // Both ends are included: a split at 0 starts with an empty read, and one at the full size
        // calls parse() again on bytes the parser has already judged, which must not change the
        // result.
        for (std::size_t split = 0; split <= bytes.size(); ++split) {
            HeadParser parser;
            // The first part lies in a temporary block that is freed at the end of this statement,
            // as when a connection's buffer moves while it grows. What the parser remembers
            // between calls must therefore be offsets, not pointers; ASan reports a read through
            // an old one.
            parser.parse(ExactBuffer(bytes.substr(0, split)).view());
            ASSERT_EQ(outcome(parser.parse(bytes), parser, bytes), want) << "split at " << split;
        }

        // Growing by one byte at a time, each prefix gives what a fresh parse of it gives.
        HeadParser growing;
        // The same parser sees prefixes of 0, 1, 2 and more bytes, each in a block of its own at a
        // possibly different address, and must agree with a parser that has no history.
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            const ExactBuffer prefix(bytes.substr(0, length));
            HeadParser fresh;
            const std::string freshOutcome =
                outcome(fresh.parse(prefix.view()), fresh, prefix.view());
            ASSERT_EQ(outcome(growing.parse(prefix.view()), growing, prefix.view()), freshOutcome)
                << "length " << length;
            // The first character is the digit of the status, and '1' is incomplete. This test
            // breaks quietly if the values of HeadParser::Status are reordered.
            if (freshOutcome[0] != '1') break;  // complete or too large: the parser is done
        }
    }
}

// The parser as it was, kept in the tests: on every head of the tables, whole or split anywhere,
// both give the same request or the same error.
TEST(HeadParser, AgreesWithTheParserItReplaced) {
    for (const std::string_view bytes : everyHeadOfTheTables()) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        // The oracle works in two steps where the parser needs one: the scanner finds the end of
        // the head, and parseHead then judges the bytes up to there.
        http::oracle::HeadScanner scanner;
        const auto oracleStatus = scanner.scan(bytes);
        HeadParser parser;
        const HeadParser::Status status = parser.parse(bytes);
        // The statuses are compared by number, so both enumerations have to list their values in
        // the same order.
        ASSERT_EQ(static_cast<int>(status), static_cast<int>(oracleStatus));
        if (status != HeadParser::Status::complete) continue;
        ASSERT_EQ(parser.headSize(), scanner.headSize());
        Request old;
        // Only the head itself is passed on. Some scan cases have a body behind it, and the
        // oracle's parseHead is given the exact extent its scanner found.
        const HeadError oldError =
            http::oracle::parseHead(bytes.substr(0, scanner.headSize()), old);
        ASSERT_EQ(parser.error(), oldError);
        if (oldError != HeadError::none) continue;
        const Request& got = parser.request();
        // The values are given by position and must follow the member order of Want.
        expectRequest(got, {old.method, old.target, old.path, old.rawQuery, old.versionMinor,
                            old.http2Preface, old.hasCloseToken, old.hasKeepAliveToken, old.body,
                            old.contentLength, old.expectsContinue, old.unsupportedExpect,
                            old.closeAfterResponse});
        // Equal text could still come from another place in the head. Both parsers were given the
        // same bytes, so the addresses can be compared directly, without turning them into
        // offsets.
        EXPECT_EQ(got.method.data(), old.method.data());
        EXPECT_EQ(got.path.data(), old.path.data());
    }
}

// A Host value is tested many bytes at a time where the machine can: every byte, at every place
// of a value long enough for several such tests and with what follows it cut to nothing or left
// long, is judged as the parser it replaced judges it.
TEST(HeadParser, JudgesEveryByteAtEveryPlaceOfAHostAsTheParserItReplaced) {
    constexpr std::size_t kValueSize = 40;
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t at = 0; at < kValueSize; ++at) {
            // With the short ending the value is followed by just 4 bytes before the block ends,
            // so a wide load that runs too far is caught by ASan. With the long ending there is
            // room for a full load after the value, which lets the other path be taken.
            for (const std::string_view after :
                 {"\r\n\r\n"sv, "\r\nX-Pad: 0123456789abcdef\r\n\r\n"sv}) {
                std::string value(kValueSize, 'h');
                // Some bytes change the shape of the head and not just the value. An LF at place 5
                // ends the Host line after "hhhhh" and leaves a line of 34 letters without a
                // colon.
                value[at] = static_cast<char>(byte);
                const std::string head = "GET / HTTP/1.1\r\nHost: " + value + std::string(after);
                SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
                const ExactBuffer bytes(head);
                http::oracle::HeadScanner scanner;
                const auto oracleStatus = scanner.scan(bytes.view());
                HeadParser parser;
                const HeadParser::Status status = parser.parse(bytes.view());
                ASSERT_EQ(static_cast<int>(status), static_cast<int>(oracleStatus));
                if (status != HeadParser::Status::complete) continue;
                Request old;
                // The oracle gets the head only as far as its scanner found it, which may be short
                // of the buffer's end: an LF at place 39 ends the Host line, and the CRLF after it
                // is then the empty line.
                ASSERT_EQ(parser.error(),
                          http::oracle::parseHead(bytes.view().substr(0, scanner.headSize()), old));
            }
        }
    }
}

// A head of `size` bytes in all whose one long field fills the room: a quadratic parser would
// rescan that line on every byte.
std::string headOfSize(std::size_t size, std::string_view leadingEmptyLines = {}) {
    // `size` must cover the fixed parts, which are 33 bytes up to the value of X-Fill and 4 at the
    // end, plus any leading empty lines.
    std::string head(leadingEmptyLines);
    head += "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
    const std::string_view end = "\r\n\r\n";
    // The subtraction is unsigned and would wrap for a smaller size. For a size of 100 without
    // empty lines, 100 - 33 - 4 leaves 63 letters.
    head.append(size - head.size() - end.size(), 'a');
    head += end;
    return head;
}

// The limit is inclusive: the last LF may be the byte that reaches it.
TEST(HeadParser, AHeadOfExactlyTheLimitIsComplete) {
    const std::string head = headOfSize(kMaxHeadBytes);
    HeadParser parser;
    ASSERT_EQ(parser.parse(head), HeadParser::Status::complete);
    EXPECT_EQ(parser.headSize(), kMaxHeadBytes);
    EXPECT_EQ(parser.error(), HeadError::none);
}

TEST(HeadParser, AHeadOneByteOverTheLimitIsTooLarge) {
    const std::string head = headOfSize(kMaxHeadBytes + 1);
    const std::string_view bytes = head;

    HeadParser parser;
    // One byte below the limit there is still room for the head to end, so the parser has to wait.
    EXPECT_EQ(parser.parse(bytes.substr(0, kMaxHeadBytes - 1)), HeadParser::Status::incomplete);
    // Here the limit is reached with the last LF still missing. No further byte could make the
    // head fit, so it is refused now and not only when another byte arrives.
    EXPECT_EQ(parser.parse(bytes.substr(0, kMaxHeadBytes)), HeadParser::Status::tooLarge);
    // The verdict must hold when the rest of the head does arrive, even though its end is now in
    // view.
    EXPECT_EQ(parser.parse(bytes), HeadParser::Status::tooLarge);

    // A parser that is handed the oversized head in one call has to reach the same verdict as the
    // one that saw it grow.
    HeadParser whole;
    EXPECT_EQ(whole.parse(bytes), HeadParser::Status::tooLarge);
}

// The empty lines are skipped when the request is read but still use up the room: with 1000 of
// them, the filler in headOfSize is 1000 letters shorter for the same total.
TEST(HeadParser, LeadingEmptyLinesCountTowardTheLimit) {
    const std::string emptyLines(1000, '\n');
    HeadParser atLimit;
    const std::string fits = headOfSize(kMaxHeadBytes, emptyLines);
    ASSERT_EQ(atLimit.parse(fits), HeadParser::Status::complete);
    EXPECT_EQ(atLimit.headSize(), kMaxHeadBytes);

    HeadParser overLimit;
    EXPECT_EQ(overLimit.parse(headOfSize(kMaxHeadBytes + 1, emptyLines)),
              HeadParser::Status::tooLarge);

    // Input that never starts a request line must not stay incomplete without end, so empty lines
    // alone reach the limit as well.
    HeadParser onlyEmptyLines;
    EXPECT_EQ(onlyEmptyLines.parse(std::string(kMaxHeadBytes, '\n')), HeadParser::Status::tooLarge);
}

// Trickled in byte by byte, each call while the head is incomplete is handed the bytes examined
// by earlier calls blanked to LF, all but the newest two (the CR before a new LF is looked at
// with it): a parser that went over them again would find empty lines there, and a quadratic one
// would take minutes. The call that completes the head gets the real bytes, read then in one
// pass.
TEST(HeadParser, TricklingInExaminesEachByteOnce) {
    const std::string original = headOfSize(kMaxHeadBytes);
    std::string bytes = original;
    const std::size_t size = bytes.size();
    HeadParser parser;
    const auto parsePrefix = [&](std::size_t length) {
        // With a length of 5, byte 2 is blanked now, bytes 0 and 1 were blanked by the two calls
        // before, and bytes 3 and 4 are still real. A scan that started again from the front would
        // meet the LFs and lose its place in the line.
        if (length >= 3) bytes[length - 3] = '\n';
        return parser.parse(std::string_view(bytes).substr(0, length));
    };
    // Wrong answers are counted and checked once after the loop, so that a broken parser gives one
    // failure and not one for each byte of the head.
    std::size_t notIncomplete = 0;
    // The loop stops one byte short of the head, since the last LF would complete it and the
    // blanked copy could not be read as a request.
    for (std::size_t length = 1; length < size; ++length) {
        if (parsePrefix(length) != HeadParser::Status::incomplete) ++notIncomplete;
    }
    EXPECT_EQ(notIncomplete, 0U);
    // The untouched string is a different buffer from the one used so far. The parser may carry
    // over how far it has looked, but it must take the fields from the bytes of this call.
    ASSERT_EQ(parser.parse(original), HeadParser::Status::complete);
    EXPECT_EQ(parser.headSize(), size);
    EXPECT_EQ(parser.error(), HeadError::none);
    EXPECT_EQ(parser.request().target, "/");
}

}  // namespace
