// The exchange of one connection without sockets. Every scenario is fed to a Session the way the
// I/O shell feeds it (unused bytes kept and the next piece appended, served again while the turn's
// budget runs out, the client's end of sending passed on) in one piece, split in two at every
// offset, byte by byte and in random pieces, and must give the same answers, the same handler
// calls and the same ending every time.

#include "http/protocol/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/limits.h"
#include "http/protocol/request.h"
#include "http/protocol/response_writer.h"
#include "http/protocol/router.h"
#include "http/test/support/session_driver.h"
#include "tests/support/messages.h"

namespace {

using http::Limits;
using http::Session;
using Next = Session::Next;
using session_driver::Cuts;
using session_driver::Exchange;
using session_driver::Outcome;
using testing_support::kApiGet;
using testing_support::kApiOther;
using testing_support::kApiPost;
using testing_support::kTodoGet;
using testing_support::kTodoOther;
using testing_support::kTodoPost;

// The scenarios' boundary numbers are tuned to these limits: a declared body of 63 bytes is
// drained and one of 64 is not, OPTIONS "*" reads 16 bytes and not 17, a head may have 256 bytes
// and not 257, and a turn serves 3 requests. Changing kSmallLimits in the driver moves these
// edges, so the scenarios have to change with it.
constexpr Limits kSmall = session_driver::kSmallLimits;
constexpr Limits kDefault{};

constexpr std::string_view kSemicolonWarning = "http: URL query contains semicolon";

// Every way the pieces are cut for an input of `size` bytes: two pieces at every offset and byte
// by byte where that stays quick, and random pieces from a fixed seed for every input.
std::vector<Cuts> piecings(std::size_t size) {
    // The two-piece cuts cost the square of the size: 4096 bytes mean 4095 runs over 4096 bytes,
    // about 16.8 million bytes fed. The inputs at the default head limit are over a megabyte, so
    // they get random cuts alone.
    constexpr std::size_t kEveryOffsetUpTo = 4096;
    // Each entry lists the end offsets of its pieces in rising order, and the last one is the
    // input's size, so no byte is left unfed. An input of 3 bytes gives {1, 3}, {2, 3} and, byte
    // by byte, {1, 2, 3} before the random ones.
    std::vector<Cuts> all;
    if (size <= kEveryOffsetUpTo) {
        for (std::size_t at = 1; at < size; ++at) all.push_back({at, size});
        Cuts bytes(size);
        for (std::size_t at = 0; at < size; ++at) bytes[at] = at + 1;
        all.push_back(bytes);
    }
    // The raw generator is reduced with % below instead of going through a standard distribution.
    // The standard fixes the sequence of mt19937 but not what its distributions make of it, so
    // this way a failing piecing comes back the same with any standard library.
    std::mt19937 random(9);
    // Long inputs are not cut into pieces so small that the run takes long.
    const std::size_t smallest = size > kEveryOffsetUpTo ? size / 1024 : 0;
    for (int round = 0; round < 16; ++round) {
        // Each round draws its own largest piece first, so some rounds cut finely and others
        // coarsely: for 100 bytes it lies between 1 and 25. For an input of 1,052,673 bytes
        // `smallest` is 1028, so it is at least 1029 and pieces average over 500 bytes. The max()
        // keeps the modulus from being zero for inputs under 4 bytes.
        const std::size_t largest = 1 + smallest + random() % std::max<std::size_t>(1, size / 4);
        Cuts cuts;
        for (std::size_t at = 0; at < size;) {
            // A step is at least 1, so the offsets rise strictly and the loop ends; min() makes
            // the last cut fall exactly on the size. Single-byte pieces can still occur in long
            // inputs, as `smallest` raises the upper bound of a step and not the step itself.
            at = std::min(size, at + 1 + random() % largest);
            cuts.push_back(at);
        }
        all.push_back(cuts);
    }
    return all;
}

// The text goes into the failure trace: {1, 3} reads "2 pieces ending at 1 3". It stops after 12
// offsets because the byte by byte cut of a long input would fill the log with thousands of
// numbers.
std::string describe(const Cuts& cuts) {
    std::string text = std::to_string(cuts.size()) + " pieces ending at";
    for (std::size_t i = 0; i < cuts.size() && i < 12; ++i) text += " " + std::to_string(cuts[i]);
    return cuts.size() > 12 ? text + " ..." : text;
}

// --- requests and the answers the writer gives them ---

std::string get(std::string_view target, std::string_view method = "GET",
                std::string_view fields = "") {
    // `fields` is put in as it stands, and the empty line that ends the head follows at once, so
    // each field in it has to bring its own CRLF.
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
           std::string(fields) + "\r\n";
}

std::string post(std::string_view target, std::size_t length, std::string_view body,
                 std::string_view fields = "") {
    // The declared length is taken from the caller and never compared with `body`. That lets a
    // scenario announce 10 bytes and send 5 before the client ends its side, or announce 64 and
    // send none to see whether the answer waits for them. The overload below is for bodies whose
    // length is told truthfully.
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(fields) + "\r\n" + std::string(body);
}

std::string post(std::string_view target, std::string_view body) {
    return post(target, body.size(), body);
}

std::string chunkedPost(std::string_view target, std::string_view body) {
    // `body` is already in chunk framing and goes out untouched, so a scenario can send broken
    // framing such as "zz" for a size or a bare LF.
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(body);
}

std::string options(std::string_view fields, std::string_view body) {
    // No framing field is added here: a body needs its Content-Length or Transfer-Encoding in
    // `fields`, or its bytes would be read as the start of the next request.
    return "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

// `total` data bytes in chunks of at most `piece`, each with an extension, then a trailer.
std::string chunks(std::size_t total, std::size_t piece) {
    std::string body;
    for (std::size_t left = total; left > 0;) {
        // The last chunk takes what is left: 65 bytes in pieces of 20 become chunks of 20, 20, 20
        // and 5, with the sizes written in hexadecimal as 14, 14, 14 and 5. The total counts data
        // alone, which is what the scenarios at the drain limit measure; extensions, line ends and
        // the trailer come on top of it.
        const std::size_t size = std::min(left, piece);
        // Room for the 16 hexadecimal digits of a 64-bit size and the terminating null.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%zx", size);
        body += std::string(hex) + ";x=1\r\n" + std::string(size, 'c') + "\r\n";
        left -= size;
    }
    return body + "0\r\nTrailer: t\r\n\r\n";
}

std::string repeat(std::string_view text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// A handler's answer: status line, the fields in name order, Date, Content-Length, the server's
// Connection line, the empty line and the body (none for HEAD).
struct Json {
    std::string_view status;
    std::string_view body;
    // Left empty, the line is missing, which means different things by version: an HTTP/1.1 answer
    // without it keeps the connection open, an HTTP/1.0 answer without it ends the connection. The
    // scenarios therefore expect "close" to end the former and "keep-alive" to keep the latter.
    std::string_view connection = {};
    std::string_view version = "HTTP/1.1";
    bool head = false;
};

std::string answer(const Json& a) {
    // The star stands for the date, which differs from run to run: the answers are masked the same
    // way before they are compared. The rest is compared byte for byte, including the order of the
    // fields.
    std::string bytes = std::string(a.version) + " " + std::string(a.status) +
                        "\r\nContent-Type: application/json\r\nDate: *\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\n";
    if (!a.connection.empty()) bytes += "Connection: " + std::string(a.connection) + "\r\n";
    bytes += "\r\n";
    // The Content-Length above still counts the body that a HEAD answer leaves out, so `body` has
    // to be given for HEAD too.
    if (!a.head) bytes += a.body;
    return bytes;
}

std::string redirect(std::string_view method, std::string_view location) {
    const std::string anchor =
        "<a href=\"" + std::string(location) + "\">Moved Permanently</a>.\n\n";
    std::string bytes = "HTTP/1.1 301 Moved Permanently\r\n";
    if (method != "POST") bytes += "Content-Type: text/html; charset=utf-8\r\n";
    bytes += "Location: " + std::string(location) + "\r\nDate: *\r\n";
    if (method == "HEAD") return bytes + "\r\n";  // a HEAD responder that wrote nothing: no length
    if (method == "POST") return bytes + "Content-Length: 0\r\n\r\n";
    return bytes + "Content-Length: " + std::to_string(anchor.size()) + "\r\n\r\n" + anchor;
}

// A head error's fixed answer.
std::string rawError(std::string_view status, std::string_view body = "") {
    // These answers carry neither a Date nor a Content-Length: their body ends where the
    // connection does, so they fit only scenarios that end closed. Without a text of its own the
    // body repeats the status, code included; the 501 is the scenario that passes a different one.
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(body.empty() ? status : body);
}

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// OPTIONS "*": its body read, longer than what was read, or cut off or unreadable.
const std::string kOptions = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n";
// This answer and the next have the same fields and differ only in where Connection stands. Since
// answers are compared byte for byte, the two can't be merged, and the place of that line tells a
// body longer than the limit from one that was cut off or malformed.
const std::string kOptionsLeftOver =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n";
const std::string kOptionsUnread =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\nConnection: close\r\n\r\n";
// For an HTTP/1.1 request, where the 400 ends the connection. An HTTP/1.0 request with keep-alive
// gets its 400 and is served on, so GetStarHttp10KeepAlive spells out its own answer.
const std::string kStar400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n";
const std::string k417 =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n";

// Of the 201 answers, the plain form belongs to a body that was read to its end, after which the
// next request can be found. The form with "close" is for a body that is too long, malformed or
// cut short, as the start of the next request is then unknown.
const std::string kApi200 = answer({"200 OK", kApiGet});
const std::string kApi201 = answer({"201 Created", kApiPost});
const std::string kApi201Close = answer({"201 Created", kApiPost, "close"});
const std::string kTodo200 = answer({"200 OK", kTodoGet});
const std::string kTodo201 = answer({"201 Created", kTodoPost});
const std::string kTodo201Close = answer({"201 Created", kTodoPost, "close"});

// A head of exactly `size` bytes.
std::string headOfSize(std::size_t size) {
    // The start takes 28 bytes and the two line ends after the value take 4, so a head of 256
    // bytes gets a value of 224. `size` must be at least 32, as the subtraction is unsigned.
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

// --- the scenarios ---

// What the client does after its last byte.
enum class Client : bool { waits, halfCloses };
// Where the connection stands once the session has answered all it will.
enum class Connection : bool { open, closed };

// One exchange as data: the input and what the client does after it go in, and the answers, the
// calls and the state of the connection must come out the same for each piecing.
struct Scenario {
    // It becomes part of the test's name, where googletest takes letters, digits and underscores
    // and wants no two alike.
    std::string name;
    std::string input;
    Client client;
    std::string answers;
    // The targets the handlers were called with, in order, with warnings among them. A 404 from a
    // handler still leaves its entry; a redirect, a "*" target, a 417 and a head error leave none,
    // as no handler is reached.
    std::vector<std::string> calls;
    // Open does not imply that each request was answered: in OptionsContinueBeforeTheBody the
    // session has sent its 100 Continue and still waits for the body.
    Connection connection;
    // Last and with a default, so that only the scenarios at the server's own numbers have to name
    // their limits.
    Limits limits = kSmall;
};

std::vector<Scenario> scenarios() {
    // These two serve both as request targets and as the entries expected in `calls`, which record
    // the target as it was sent.
    const std::string a = "/";
    const std::string t = "/todos";
    // With 25 bytes of 'b' the trailer section is exactly 64 bytes: 32 for the line of A, 30 for
    // the line of B and 2 for the empty line. That is still read; 26 bytes make it 65 and the
    // connection closes. The "0" line of the last chunk is not part of this sum.
    const std::string trailerAtLimit = "0\r\nA: " + std::string(27, 'a') + "\r\nB: ";
    // The 23 counts the extension's bytes after the semicolon. The bound adds up over the chunks
    // of a body: two such chunks pass, while 23 and 24 close the connection, though a single chunk
    // with 30 is accepted. For the 24, the scenario cuts off "1;" with substr(2) and puts "1;e" in
    // its place.
    const std::string extension23 = "1;" + std::string(23, 'e') + "\r\nc\r\n";
    // Many inputs end with one more request as a probe: if the connection survives, its answer and
    // its call appear, and if not, neither may. Limits come in pairs one byte apart. A declared
    // length equal to the drain limit already closes, while chunked data of that size is drained
    // and one byte more closes. Chunk sizes are hexadecimal: "10" is 16 bytes, "11" is 17 and
    // "1388" is 5000, of which the scenario sends 4096.
    return {
        // Pipelines: every request answered in order, up to the one that ends the connection.
        {"RoutesAndMethods",
         get(a) + post(t, "abc") + get(t, "HEAD") + get(a, "PUT") + get(t) + get("/todos?a;b"),
         Client::waits,
         kApi200 + kTodo201 + answer({"404 Not Found", kTodoOther, {}, "HTTP/1.1", true}) +
             answer({"404 Not Found", kApiOther}) + kTodo200 + kTodo200,
         {a, t, t, a, t, "/todos?a;b", std::string(kSemicolonWarning)},
         Connection::open},
        {"Http10KeepAliveThenPlainHttp10",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
         "POST /todos HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"
         "GET /todos HTTP/1.0\r\n\r\n" +
             get(a),
         Client::waits,
         answer({"200 OK", kApiGet, "keep-alive", "HTTP/1.0"}) +
             answer({"201 Created", kTodoPost, "keep-alive", "HTTP/1.0"}) +
             answer({"200 OK", kTodoGet, {}, "HTTP/1.0"}),
         {a, t, t},
         Connection::closed},
        {"ConnectionCloseEndsThePipeline",
         get(t) + get(a, "GET", "Connection: close\r\n") + get(t),
         Client::waits,
         kTodo200 + answer({"200 OK", kApiGet, "close"}),
         {t, a},
         Connection::closed},
        {"UntrustedFramingCloses",
         get(a, "GET", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n" +
             get(t),
         Client::waits,
         answer({"200 OK", kApiGet, "close"}),
         {a},
         Connection::closed},
        {"HeadRequestWithADrainedBody",
         get(t, "HEAD", "Content-Length: 3\r\n") + "abc" + get(t),
         Client::waits,
         answer({"404 Not Found", kTodoOther, {}, "HTTP/1.1", true}) + kTodo200,
         {t, t},
         Connection::open},
        {"RedirectsCallNoHandler",
         get("//todos") + get("/todos//", "HEAD") +
             get("/x/../todos?y=2", "POST", "Content-Length: 0\r\n") + get(t),
         Client::waits,
         redirect("GET", "/todos") + redirect("HEAD", "/todos/") + redirect("POST", "/todos?y=2") +
             kTodo200,
         {t},
         Connection::open},
        {"MoreRequestsThanATurnServes",
         repeat(get(a) + get(t), 4) + get(a),
         Client::waits,
         repeat(kApi200 + kTodo200, 4) + kApi200,
         {a, t, a, t, a, t, a, t, a},
         Connection::open},

        // The "*" target: OPTIONS has its built-in answer, anything else a 400.
        {"OptionsStarThenGetStar",
         options("", "") + get("*") + get(a),
         Client::waits,
         kOptions + kStar400,
         {},
         Connection::closed},
        {"GetStarHttp10KeepAlive",
         "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
         Client::waits,
         "HTTP/1.0 400 Bad Request\r\nDate: *\r\nContent-Length: 0\r\nConnection: keep-alive\r\n"
         "\r\n" +
             answer({"200 OK", kApiGet, {}, "HTTP/1.0"}),
         {a},
         Connection::closed},

        // A handler's unread body is drained below the drain limit, in either framing.
        {"LengthBelowTheDrainLimitIsDrained",
         post(t, std::string(63, 'b')) + get(a),
         Client::waits,
         kTodo201 + kApi200,
         {t, a},
         Connection::open},
        {"LengthAtTheDrainLimitIsAnsweredAtOnce",
         post(t, 64, ""),
         Client::waits,
         kTodo201Close,
         {t},
         Connection::closed},
        {"LengthAtTheDrainLimitSentInFull",
         post(t, std::string(64, 'b')) + get(a),
         Client::waits,
         kTodo201Close,
         {t},
         Connection::closed},
        {"Http10KeepAliveBodyDrained",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"
         "GET / HTTP/1.0\r\n\r\n" +
             get(a),
         Client::waits,
         answer({"201 Created", kApiPost, "keep-alive", "HTTP/1.0"}) +
             answer({"200 OK", kApiGet, {}, "HTTP/1.0"}),
         {a, a},
         Connection::closed},
        {"Http10BodyIsNotWaitedFor",
         "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n",
         Client::waits,
         answer({"201 Created", kApiPost, {}, "HTTP/1.0"}),
         {a},
         Connection::closed},
        {"Http10ContinueIsIgnored",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
         "Content-Length: 3\r\n\r\nabc" +
             get(t),
         Client::waits,
         answer({"201 Created", kApiPost, "keep-alive", "HTTP/1.0"}) + kTodo200,
         {a, t},
         Connection::open},
        {"Http10KeepAliveBodyTooLong",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 64\r\n\r\n",
         Client::waits,
         answer({"201 Created", kApiPost, "close", "HTTP/1.0"}),
         {a},
         Connection::closed},
        {"ChunkedAtTheDrainLimitIsDrained",
         chunkedPost(a, chunks(64, 20)) + get(a),
         Client::waits,
         kApi201 + kApi200,
         {a, a},
         Connection::open},
        {"ChunkedPastTheDrainLimitCloses",
         chunkedPost(a, chunks(65, 20)) + get(a),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"MalformedChunkedCloses",
         chunkedPost(a, "zz\r\n") + get(a),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        // The chunked framing's line ends are CRLF; a bare LF breaks it as any other byte would.
        {"ChunkSizeLineEndingInABareLFCloses",
         chunkedPost(a, "5;x=1\nhello\r\n0\r\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"ChunkDataEndingInABareLFCloses",
         chunkedPost(a, "a\r\n0123456789\n0\r\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"LastChunkEndingInABareLFCloses",
         chunkedPost(a, "0\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"BodyEndingInABareLFCloses",
         chunkedPost(a, "0\r\nX: 1\r\n\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"TrailerLinesEndingInABareLFAreRead",
         chunkedPost(a, "0\r\nX: 1\nY: 2\n\r\n") + get(t),
         Client::waits,
         kApi201 + kTodo200,
         {a, t},
         Connection::open},
        {"TrailerSectionAtItsLimit",
         chunkedPost(a, trailerAtLimit + std::string(25, 'b') + "\r\n\r\n") + get(t),
         Client::waits,
         kApi201 + kTodo200,
         {a, t},
         Connection::open},
        {"TrailerSectionOverItsLimit",
         chunkedPost(a, trailerAtLimit + std::string(26, 'b') + "\r\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"TrailerLineLikeARequestLine",
         chunkedPost(a, "0\r\nGET /x HTTP/1.1\r\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"TrailerLineWithoutAName",
         chunkedPost(a, "0\r\n: v\r\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"TrailerLineWithABlankInTheName",
         chunkedPost(a, "0\r\nX Y: v\r\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"ChunkExtensionsAtTheirBound",
         chunkedPost(a, extension23 + extension23 + "0\r\n\r\n") + get(t),
         Client::waits,
         kApi201 + kTodo200,
         {a, t},
         Connection::open},
        {"ChunkExtensionsPastTheirBound",
         chunkedPost(a, extension23 + "1;e" + extension23.substr(2) + "0\r\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},
        {"ChunkSizeLineAtItsLimit",
         chunkedPost(a, "1;" + std::string(30, 'e') + "\r\nc\r\n0\r\n\r\n") + get(t),
         Client::waits,
         kApi201 + kTodo200,
         {a, t},
         Connection::open},
        {"ChunkSizeLineOverItsLimit",
         chunkedPost(a, "1;" + std::string(31, 'e') + "\r\nc\r\n0\r\n\r\n") + get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed},

        // OPTIONS "*" reads its body first, up to its own limit, and never waits past it.
        {"OptionsLengthAtItsLimit",
         options("Content-Length: 16\r\n", std::string(16, 'b')) + get(t),
         Client::waits,
         kOptions + kTodo200,
         {t},
         Connection::open},
        {"OptionsLengthOverItsLimit",
         options("Content-Length: 17\r\n", std::string(17, 'b')) + get(t),
         Client::waits,
         kOptionsLeftOver,
         {},
         Connection::closed},
        {"OptionsLengthOverItsLimitAnsweredAtOnce",
         options("Content-Length: 17\r\n", std::string(16, 'b')),
         Client::waits,
         kOptionsLeftOver,
         {},
         Connection::closed},
        {"OptionsChunkAtItsLimit",
         options("Transfer-Encoding: chunked\r\n",
                 "10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n") +
             get(t),
         Client::waits,
         kOptions + kTodo200,
         {t},
         Connection::open},
        {"OptionsChunkOverItsLimitAnsweredAtOnce",
         options("Transfer-Encoding: chunked\r\n", "11\r\n" + std::string(16, 'b')),
         Client::waits,
         kOptionsLeftOver,
         {},
         Connection::closed},
        {"OptionsNextChunkShowsMore",
         options("Transfer-Encoding: chunked\r\n", "10\r\n" + std::string(16, 'b') + "\r\n1\r\n"),
         Client::waits,
         kOptionsLeftOver,
         {},
         Connection::closed},
        {"OptionsMalformedChunked",
         options("Transfer-Encoding: chunked\r\n", "zz\r\n") + get(t),
         Client::waits,
         kOptionsUnread,
         {},
         Connection::closed},
        {"OptionsBodyCutShort",
         options("Content-Length: 10\r\n", "hello"),
         Client::halfCloses,
         kOptionsUnread,
         {},
         Connection::closed},

        // Expect: a 100 Continue only where the server reads the body; anything else is a 417.
        {"OptionsContinueThenBody",
         options("Content-Length: 5\r\nExpect: 100-continue\r\n", "hello") + get(t),
         Client::waits,
         kContinue + kOptions + kTodo200,
         {t},
         Connection::open},
        {"OptionsContinueBeforeTheBody",
         options("Content-Length: 5\r\nExpect: 100-continue\r\n", ""),
         Client::waits,
         kContinue,
         {},
         Connection::open},
        {"HandlerGetsNoContinue",
         post(t, 10, "", "Expect: 100-continue\r\n") + "0123456789" + get(a),
         Client::waits,
         kTodo201Close,
         {t},
         Connection::closed},
        {"UnsupportedExpectation",
         get(a, "GET", "Expect: something\r\n") + get(a),
         Client::waits,
         k417,
         {},
         Connection::closed},
        // Before HTTP/1.1 there is no interim answer: a body the answer reads is simply read.
        {"Http10OptionsContinueIsIgnored",
         "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
         "Content-Length: 5\r\n\r\nhello" +
             get(t),
         Client::waits,
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: *\r\nConnection: keep-alive\r\n\r\n" +
             kTodo200,
         {t},
         Connection::open},
        {"Http10OptionsBodyAwaitedWithoutContinue",
         "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
         "Content-Length: 5\r\n\r\n",
         Client::waits,
         "",
         {},
         Connection::open},
        {"ContinueTokenInAnyLetterCase",
         get(a, "GET", "Expect: 100-CONTINUE\r\n") + get(t),
         Client::waits,
         kApi200 + kTodo200,
         {a, t},
         Connection::open},

        // A head error is the last answer: nothing after it is served.
        {"BadRequestAfterAGoodOne",
         get(a) + get("/a%zz") + get(t),
         Client::waits,
         kApi200 + rawError("400 Bad Request"),
         {a},
         Connection::closed},
        {"MissingHost",
         "GET / HTTP/1.1\r\n\r\n" + get(a),
         Client::waits,
         rawError("400 Bad Request: missing required Host header"),
         {},
         Connection::closed},
        {"UnsupportedTransferEncoding",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + get(a),
         Client::waits,
         rawError("501 Not Implemented", "Unsupported transfer encoding"),
         {},
         Connection::closed},
        {"UnsupportedVersion",
         "GET / HTTP/2.0\r\nHost: x\r\n\r\n" + get(a),
         Client::waits,
         rawError("505 HTTP Version Not Supported: unsupported protocol version"),
         {},
         Connection::closed},
        // The head limit holds for each head, wherever it begins in the input.
        {"HeadAtItsLimit",
         get(t) + headOfSize(256) + get(t),
         Client::waits,
         kTodo200 + kApi200 + kTodo200,
         {t, a, t},
         Connection::open},
        {"HeadOverItsLimit",
         get(t) + headOfSize(257) + get(t),
         Client::waits,
         kTodo200 + rawError("431 Request Header Fields Too Large"),
         {t},
         Connection::closed},
        {"EmptyLineBetweenRequests",
         get(a) + "\r\n" + get(t),
         Client::waits,
         kApi200 + kTodo200,
         {a, t},
         Connection::open},

        // The client ends its side: what is complete is answered, then the connection closes.
        {"HalfCloseAfterCompleteRequests",
         get(a) + post(t, "abc"),
         Client::halfCloses,
         kApi200 + kTodo201,
         {a, t},
         Connection::closed},
        {"HalfCloseAfterMoreThanATurn", repeat(get(t), 7) + "GET /todos HTTP/1.1\r\nHost: x",
         Client::halfCloses, repeat(kTodo200, 7), std::vector<std::string>(7, t),
         Connection::closed},
        {"HalfCloseInsideAHead",
         get(a) + "GET /todos HTTP/1.1\r\nHo",
         Client::halfCloses,
         kApi200,
         {a},
         Connection::closed},
        {"HalfCloseInsideABody",
         get(a) + post(t, 10, "01234"),
         Client::halfCloses,
         kApi200 + kTodo201Close,
         {a, t},
         Connection::closed},
        {"HalfCloseInsideAChunkedBody",
         chunkedPost(t, "5\r\nab"),
         Client::halfCloses,
         kTodo201Close,
         {t},
         Connection::closed},

        // The same boundaries at the server's own numbers.
        {"DefaultLengthBelowTheDrainLimit",
         post(t, std::string(262'143, 'b')) + get(t),
         Client::waits,
         kTodo201 + kTodo200,
         {t, t},
         Connection::open,
         kDefault},
        {"DefaultLengthAtTheDrainLimit",
         post(t, 262'144, std::string(1000, 'b')),
         Client::waits,
         kTodo201Close,
         {t},
         Connection::closed,
         kDefault},
        {"DefaultChunkedAtTheDrainLimit",
         chunkedPost(a, chunks(262'144, 10'000)) + get(a),
         Client::waits,
         kApi201 + kApi200,
         {a, a},
         Connection::open,
         kDefault},
        {"DefaultChunkedPastTheDrainLimit",
         chunkedPost(a, chunks(262'145, 10'000)) + get(a),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed,
         kDefault},
        {"DefaultOptionsLengthAtItsLimit",
         options("Content-Length: 4096\r\n", std::string(4096, 'b')) + get(t),
         Client::waits,
         kOptions + kTodo200,
         {t},
         Connection::open,
         kDefault},
        {"DefaultOptionsLengthOverItsLimit",
         options("Content-Length: 4097\r\n", std::string(4097, 'b')),
         Client::waits,
         kOptionsLeftOver,
         {},
         Connection::closed,
         kDefault},
        {"DefaultOptionsLongerLengthAnsweredAtOnce",
         options("Content-Length: 5000\r\n", std::string(4096, 'b')),
         Client::waits,
         kOptionsLeftOver,
         {},
         Connection::closed,
         kDefault},
        {"DefaultOptionsLongerChunkAnsweredAtOnce",
         options("Transfer-Encoding: chunked\r\n", "1388\r\n" + std::string(4096, 'b')),
         Client::waits,
         kOptionsLeftOver,
         {},
         Connection::closed,
         kDefault},
        {"DefaultChunkExtensionsPastTheirBound",
         chunkedPost(a, repeat("1;" + std::string(3000, 'e') + "\r\nc\r\n", 8) + "0\r\n\r\n") +
             get(t),
         Client::waits,
         kApi201Close,
         {a},
         Connection::closed,
         kDefault},
        {"DefaultHeadAtItsLimit",
         headOfSize(1'052'672) + get(t),
         Client::waits,
         kApi200 + kTodo200,
         {a, t},
         Connection::open,
         kDefault},
        {"DefaultHeadOverItsLimit",
         headOfSize(1'052'673),
         Client::waits,
         rawError("431 Request Header Fields Too Large"),
         {},
         Connection::closed,
         kDefault},
    };
}

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Scenario. Without it a parameter would be printed as a dump of the object's raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class Grind : public ::testing::TestWithParam<Scenario> {};

// The checks are EXPECT and not ASSERT, so one failure shows the answers, the calls and the ending
// together. The driver's own complaint, `fault`, must be empty in any scenario, which is why
// Scenario has no field for it.
void expectOutcome(const Outcome& got, const Scenario& want) {
    EXPECT_EQ(got.output, want.answers);
    EXPECT_EQ(got.calls, want.calls);
    EXPECT_EQ(got.closed, want.connection == Connection::closed);
    EXPECT_EQ(got.fault, "");
}

TEST_P(Grind, EveryPiecingGivesTheSameExchange) {
    const Scenario& s = GetParam();
    // One Exchange serves all the feeds of a scenario, so anything that one run left behind for
    // the next would show as a difference between piecings.
    Exchange exchange(s.limits);
    const bool halfClose = s.client == Client::halfCloses;
    // A single cut at the end feeds the input in one piece. This run is held to the scenario, and
    // the piecings are then compared with it.
    const Outcome whole = exchange.feed(s.input, {s.input.size()}, halfClose);
    expectOutcome(whole, s);
    for (const Cuts& cuts : piecings(s.input.size())) {
        const Outcome pieces = exchange.feed(s.input, cuts, halfClose);
        // A plain comparison comes first, since there can be thousands of piecings and the trace
        // is worth building only for one that differs. Comparing with `whole` also keeps a
        // scenario whose expectation is wrong from being reported again for each piecing: it has
        // failed once above, and what is looked for here is an outcome that depends on the cuts.
        if (pieces.output != whole.output || pieces.calls != whole.calls ||
            pieces.closed != whole.closed || !pieces.fault.empty()) {
            SCOPED_TRACE(describe(cuts));
            expectOutcome(pieces, s);
            return;  // one piecing that differs shows the fault; the rest would repeat it
        }
    }
}

// ValuesIn copies the scenarios, so the vector may be a temporary. An entry added to scenarios()
// becomes a test without further registration, under a name like
// Scenarios/Grind.EveryPiecingGivesTheSameExchange/HeadAtItsLimit.
INSTANTIATE_TEST_SUITE_P(Scenarios, Grind, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                             return param.param.name;
                         });

// The turn's budget: a call serves at most requestsPerTurn heads and says so, and the next call
// goes on where it stopped, without new bytes.
TEST(Session, ServesAgainOnceTheTurnsBudgetIsUsedUp) {
    const std::string request = get("/todos");
    // Seven requests under a budget of three split into turns of 3, 3 and 1, so the test sees two
    // turns stopped by the budget and a last one that runs out of input first.
    const std::string input = repeat(request, 7);
    http::Router router(session_driver::recordWarning);
    session_driver::addProgramRoutes(router);
    http::ResponseWriter writer;
    http::SessionServices services{router, kSmall, writer};
    std::vector<std::string> calls;
    // The handlers report into this local list from here on, so it has to be set before the first
    // serve() for the counts below to hold.
    session_driver::recordCallsIn(calls);
    Session session;
    http::TextBuffer output;
    std::string_view rest = input;
    // A request is 32 bytes long, so the three calls should use 96, 96 and 32 bytes.
    const std::size_t expectedUsed[] = {3 * request.size(), 3 * request.size(), request.size()};
    const Next expectedNext[] = {Next::serveAgain, Next::serveAgain, Next::read};
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        const std::size_t callsBefore = calls.size();
        const Session::Step step = session.serve(rest, false, services, output);
        EXPECT_EQ(step.used, expectedUsed[call]);
        EXPECT_EQ(step.next, expectedNext[call]);
        // The requests are alike, so the bytes used divided by the size of one give the handler
        // calls of this turn: 96 / 32 = 3. Counting from `callsBefore` checks each turn by itself
        // and not just the sum.
        EXPECT_EQ(calls.size() - callsBefore, expectedUsed[call] / request.size());
        // Taking off the used bytes is the caller's part. Nothing is added to `rest` between the
        // calls, so the second and third turns have to live on what the one before left.
        rest.remove_prefix(step.used);
    }
    // Masking edits the text in place, so it works on a copy of the buffer's view. The three calls
    // wrote to the same output, which must now hold the seven answers in order with nothing
    // between them.
    std::string out(output.view());
    EXPECT_TRUE(session_driver::maskDates(out));
    EXPECT_EQ(out, repeat(kTodo200, 7));
}

}  // namespace
