/*
 * Checks the exact bytes an HTTP response writer produces, and the header map it fills, by driving
 * both directly without a socket. The usual path is reset() with the request's facts and a fixed
 * clock, then a responder that sets headers, status and body, then finish(), after which the text
 * buffer holds the response. A body larger than the writer's own buffer pushes the head out before
 * finish(), so those tests also read the output between writes. Writers and header maps are reused
 * across responses, which lets leftovers of an earlier response show up as wrong bytes in a later
 * one.
 */
#include "http/protocol/response_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "http/protocol/date.h"
#include "http/test/allocation_counter.h"

// Reaches into a writer to make its memo stale, as a fault in the key or a write before the
// body would.
namespace http {
struct ResponseWriterPeer {
    // The memo claims a Content-Length it does not show, as when the key misses a change.
    static void setKeyLength(ResponseWriter& w, std::size_t length) { w.memoKey_.length = length; }
    // The head's copy before the body loses its last byte, as when a body starts a byte early.
    static void overwriteBeforeBody(ResponseWriter& w) { w.body()[-1] = 'x'; }
};
}  // namespace http

namespace {

using http::ConnectionLine;
using http::RequestFacts;
using http::ResponseWriter;
using Responder = void (*)(ResponseWriter&);

// Every response is written at this second, so that its Date is known.
constexpr std::time_t kNow = 1'000'000'000;
// This is kNow written out as a Date value. The two constants must change together, or maskDate()
// finds nothing to replace and the comparisons see a raw date.
constexpr std::string_view kNowDate = "Sun, 09 Sep 2001 01:46:40 GMT";

// The request facts behind a head that goes out early with `early` as its Connection line.
RequestFacts factsFor(int versionMinor, ConnectionLine early = ConnectionLine::none) {
    // With `none` both token flags keep their defaults. The close and keep-alive flags stand for
    // what the client's Connection header asked for, and from them the writer picks the line for a
    // head that leaves before finish() can name one.
    RequestFacts facts;
    facts.http11 = versionMinor >= 1;
    if (early == ConnectionLine::close) facts.closeToken = true;
    if (early == ConnectionLine::keepAlive) facts.keepAliveToken = true;
    return facts;
}

// Replaces the server's Date value with "<now>"; a Date the responder set is left as it is.
std::string maskDate(std::string bytes) {
    // The search covers the whole line with both line breaks, so it matches a Date header with
    // exactly this value and not the same text inside a body line. The replacement puts both
    // breaks back, which keeps the neighbouring lines intact.
    const std::string line = "\r\nDate: " + std::string(kNowDate) + "\r\n";
    const std::size_t at = bytes.find(line);
    if (at != std::string::npos) bytes.replace(at, line.size(), "\r\nDate: <now>\r\n");
    return bytes;
}

// googletest builds a new fixture for each test, so the buffer and writer start fresh per test but
// are shared by the exchanges inside one. A table run through exchange() therefore also tests that
// one case leaves nothing behind for the next.
class WriterTest : public ::testing::Test {
  protected:
    // Runs one request through the writer and returns the bytes of the response.
    std::string exchange(std::string_view method, int versionMinor, Responder responder,
                         ConnectionLine connection = ConnectionLine::none,
                         ResponseWriter* writer = nullptr) {
        ResponseWriter& w = writer != nullptr ? *writer : w_;
        // The writer adds to the buffer it is given, so without this clear the returned bytes
        // would begin with the previous response.
        out_.clear();
        // The facts carry no Connection wish here: these bodies fit the writer's buffer, so the
        // head is composed in finish(), which receives `connection` directly. The `false` says
        // that the request has no body.
        w.reset(factsFor(versionMinor), method == "HEAD", false, out_, kNow);
        responder(w);
        w.finish(connection);
        return maskDate(std::string(out_.view()));
    }

    http::TextBuffer out_;
    ResponseWriter w_;
};

constexpr std::string_view kTodoGet = R"({"message": "GET method for todo requested"})";

// One request and the full response expected for it, with the server's date already masked. The
// views refer to string literals, which live for the whole run.
struct Case {
    const char* name;
    std::string_view method;
    int versionMinor;
    ConnectionLine connection;
    Responder responder;
    std::string_view expected;
};

// The cases run in this order through one writer. Since `expected` is compared as a whole, a
// missing, extra or misplaced header line fails a case just as a wrong body does.
const Case kCases[] = {
    {"handler answer", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         // The server's own lines follow the responder's. The body is 44 bytes: 12 up to and
         // including the space after the colon, 31 for the quoted message and 1 for the closing
         // brace.
         w.header().set("Content-Type", "application/json");
         w.writeHeader(200);
         w.write(kTodoGet);
     },
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <now>\r\n"
     "Content-Length: 44\r\n\r\n{\"message\": \"GET method for todo requested\"}"},
    {"HTTP/1.0 status line", "GET", 0, ConnectionLine::none,
     +[](ResponseWriter& w) {
         w.writeHeader(201);
         w.write("abc");
     },
     "HTTP/1.0 201 Created\r\nDate: <now>\r\nContent-Length: 3\r\n\r\nabc"},
    {"HEAD with a body: its length, no bytes", "HEAD", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         // The two writes of 10 bytes are counted but not sent, so a HEAD answer announces
         // Content-Length: 20 with nothing after the blank line. The next case writes no body and
         // so has no length line, whereas a GET without a body says 0.
         w.writeHeader(404);
         w.write("0123456789");
         w.write("0123456789");
     },
     "HTTP/1.1 404 Not Found\r\nDate: <now>\r\nContent-Length: 20\r\n\r\n"},
    {"HEAD without a body: no length", "HEAD", 1, ConnectionLine::none,
     +[](ResponseWriter& w) { w.writeHeader(301); },
     "HTTP/1.1 301 Moved Permanently\r\nDate: <now>\r\n\r\n"},
    {"no status, no body", "GET", 1, ConnectionLine::none, +[](ResponseWriter&) {},
     "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Length: 0\r\n\r\n"},
    {"write without status", "POST", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         // A write with no status before it implies 200. The empty write adds nothing to the
         // length, which stays 2 for "hi".
         w.write("");
         w.write("hi");
         w.writeHeader(500);  // too late: 200 went first
     },
     "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Length: 2\r\n\r\nhi"},
    {"headers sorted, canonical names", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         // The names are set out of order and in mixed case. They come out in name order,
         // Accept-Ranges before Cache-Control before Content-Type before X-Zeta, which shows that
         // the output does not follow the order of the calls.
         w.header().set("x-zeta", "1");
         w.header().set("content-type", "text/plain");
         w.header().set("Cache-control", "no-store");
         w.header().set("ACCEPT-RANGES", "none");
         w.header().set("content-TYPE", "text/html");  // replaces, stays one line
     },
     "HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\nCache-Control: no-store\r\n"
     "Content-Type: text/html\r\nX-Zeta: 1\r\nDate: <now>\r\nContent-Length: 0\r\n\r\n"},
    {"header set after the status is not sent", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         // writeHeader() fixes the header fields for this response. The three changes after it
         // must leave no trace: the type stays JSON, no Connection line appears, and the length is
         // the real 2 rather than 99.
         w.header().set("Content-Type", "application/json");
         w.writeHeader(200);
         w.header().set("Content-Type", "text/plain");
         w.header().set("Connection", "close");
         w.header().set("Content-Length", "99");
         w.write("{}");
     },
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <now>\r\n"
     "Content-Length: 2\r\n\r\n{}"},
    {"server's line order: Date, Content-Length, Connection", "GET", 0, ConnectionLine::keepAlive,
     +[](ResponseWriter& w) {
         w.header().set("Content-Type", "application/json");
         w.header().set("A", "first");
         w.write("{}");
     },
     "HTTP/1.0 200 OK\r\nA: first\r\nContent-Type: application/json\r\nDate: <now>\r\n"
     "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n{}"},
    {"server's close line", "GET", 1, ConnectionLine::close,
     +[](ResponseWriter& w) { w.writeHeader(417); },
     "HTTP/1.1 417 Expectation Failed\r\nDate: <now>\r\nContent-Length: 0\r\n"
     "Connection: close\r\n\r\n"},
    {"responder's Connection suppresses the server's", "GET", 1, ConnectionLine::keepAlive,
     +[](ResponseWriter& w) {
         // finish() asks for keep-alive, but a Connection field set by the responder wins. Sending
         // both lines would give the client contradictory instructions.
         w.header().set("connection", "close");
         w.writeHeader(400);
     },
     "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <now>\r\nContent-Length: 0\r\n\r\n"},
    {"responder's Date and Content-Length", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         // Both fields take their places among the sorted responder headers, Content-Length before
         // Date, and the server adds neither a second time. This date differs from kNowDate, so
         // maskDate() leaves it readable in the result.
         w.header().set("date", "Sun, 06 Nov 1994 08:49:37 GMT");
         w.header().set("content-length", "0");
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"second status ignored", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         // The first status stands even though nothing has been sent yet, because the body is
         // still buffered at the second call.
         w.writeHeader(404);
         w.writeHeader(200);
     },
     "HTTP/1.1 404 Not Found\r\nDate: <now>\r\nContent-Length: 0\r\n\r\n"},
    {"code without a registered phrase", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) { w.writeHeader(599); },
     "HTTP/1.1 599 \r\nDate: <now>\r\nContent-Length: 0\r\n\r\n"},
};

// An EXPECT rather than an ASSERT lets the remaining cases run after a failure, and the case name
// tells which one broke. In the case for 599 the space after the code stays although the phrase is
// empty, since the status line keeps its separator.
TEST_F(WriterTest, ResponseBytes) {
    for (const Case& c : kCases) {
        EXPECT_EQ(exchange(c.method, c.versionMinor, c.responder, c.connection), c.expected)
            << c.name;
    }
}

TEST_F(WriterTest, ResetStartsEmpty) {
    // A writer reused after a request with many headers starts empty.
    exchange(
        "GET", 1, +[](ResponseWriter& w) {
            // Two headers, an error status and a four-byte body are left in the writer. A leak of
            // the headers, the 404 or the length 4 would show in the second exchange, which
            // expects a plain 200 with length 1.
            w.header().set("A", "1");
            w.header().set("B", "2");
            w.writeHeader(404);
            w.write("gone");
        });
    EXPECT_EQ(exchange(
                  "GET", 1, +[](ResponseWriter& w) { w.write("x"); }),
              "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Length: 1\r\n\r\nx");
}

TEST_F(WriterTest, ResponderSetClose) {
    // Pairs what a responder does with whether the writer must report that it asked for the
    // connection to close.
    struct CloseCase {
        Responder responder;
        bool close;
    };
    // The value is read as a comma-separated list of tokens compared without regard to case.
    // "keep-alive, close" and "Close" therefore count, while "closed" does not, because a token
    // has to match whole and not by its beginning.
    const CloseCase cases[] = {
        {+[](ResponseWriter&) {}, false},
        {+[](ResponseWriter& w) { w.header().set("Connection", "close"); }, true},
        {+[](ResponseWriter& w) { w.header().set("connection", "Close"); }, true},
        {+[](ResponseWriter& w) { w.header().set("Connection", "keep-alive, close"); }, true},
        {+[](ResponseWriter& w) { w.header().set("Connection", "keep-alive"); }, false},
        {+[](ResponseWriter& w) { w.header().set("Connection", "closed"); }, false},
        {+[](ResponseWriter& w) {
             w.writeHeader(200);
             w.header().set("Connection", "close");  // not sent, so no close
         },
         false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The buffer is not cleared between these cases because only the flag is read, never the
        // bytes.
        w_.reset(factsFor(1), false, false, out_, kNow);
        cases[i].responder(w_);
        // The answer is needed both before and after finish(): a caller may use it to choose the
        // Connection line, or later to decide what becomes of the connection. Finishing must not
        // alter it.
        EXPECT_EQ(w_.responderSetClose(), cases[i].close) << "case " << i;
        w_.finish(ConnectionLine::none);
        EXPECT_EQ(w_.responderSetClose(), cases[i].close) << "case " << i << " after finish";
    }
}

// --- a body that outgrows the buffer ---

class OverflowTest : public WriterTest {
  protected:
    // Unlike exchange(), this hands the Connection wish to reset() and leaves finish() to the
    // test, so the output can be inspected at the moment the body overflows. A test calls it once,
    // before the first write.
    void start(std::string_view method, int versionMinor, ConnectionLine early) {
        out_.clear();
        w_.reset(factsFor(versionMinor, early), method == "HEAD", false, out_, kNow);
    }

    // Exactly one buffer's worth of body: it fits, and one byte more does not. The literal sizes
    // in the tests below, such as 1000 + 1048, hold for a buffer of 2048 bytes.
    const std::string full_ = std::string(ResponseWriter::kBodyBufferSize, 'a');
};

TEST_F(OverflowTest, ExactlyFullBufferKeepsContentLength) {
    start("GET", 1, ConnectionLine::none);
    // write() returns the number of bytes it took. Filling the buffer in two steps shows that the
    // limit applies to the running total and not to a single call.
    EXPECT_EQ(w_.write(std::string_view(full_).substr(0, 1000)), 1000u);
    EXPECT_EQ(w_.write(std::string_view(full_).substr(1000)), 1048u);
    // A full buffer is not yet an overflow. The head is held back, and so the length can still be
    // counted when finish() comes.
    EXPECT_TRUE(out_.empty());
    EXPECT_FALSE(w_.headSent());
    w_.finish(ConnectionLine::none);
    EXPECT_NE(out_.view().find("\r\nContent-Length: 2048\r\n\r\n" + full_), std::string::npos);
    EXPECT_TRUE(out_.view().ends_with("\r\n\r\n" + full_));
    EXPECT_EQ(out_.view().find("Transfer-Encoding"), std::string::npos);
    EXPECT_FALSE(w_.mustCloseAfter());
}

TEST_F(OverflowTest, Http11GoesChunkedAtTheOverflowingWrite) {
    start("GET", 1, ConnectionLine::close);
    w_.header().set("Content-Type", "text/plain");
    // Fills the buffer to the last byte, so that the single byte written next is what forces the
    // head out.
    w_.write(full_);
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(w_.write("b"), 1u);
    EXPECT_TRUE(w_.headSent());
    // The head is out now, with the early Connection line and no length.
    const std::size_t headEnd = out_.view().find("\r\n\r\n");
    // This has to be an ASSERT: if nothing were found, headEnd + 4 would wrap round to 3 and the
    // slices below would compare unrelated bytes.
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = maskDate(std::string(out_.view().substr(0, headEnd + 4)));
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <now>\r\n"
              "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The buffered bytes and the one that overflowed leave as a single chunk. Its size is 2048 + 1
    // = 2049, which is 801 in hexadecimal.
    EXPECT_EQ(out_.view().substr(headEnd + 4), "801\r\n" + full_ + "b\r\n");

    // In chunked coding a chunk of size zero marks the end of the body, so an empty write must
    // produce no chunk. The four bytes of "tail" then travel as a chunk of their own, and finish()
    // adds the real end.
    w_.write("");  // must not end the body early
    w_.write("tail");
    w_.finish(ConnectionLine::keepAlive);  // the head is gone: ignored
    EXPECT_EQ(out_.view().substr(headEnd + 4), "801\r\n" + full_ + "b\r\n4\r\ntail\r\n0\r\n\r\n");
    // The final chunk tells the client where the body ends, so the framing does not force a close,
    // even though the head carries a close line.
    EXPECT_FALSE(w_.mustCloseAfter());
}

TEST_F(OverflowTest, Http10GoesUnframedAndCloses) {
    start("GET", 0, ConnectionLine::keepAlive);
    // One byte is buffered first, so the overflow comes in the middle of the next write: 1 + 2048
    // exceeds the buffer by one. The order "b", then the full block, must survive it.
    w_.write("b");
    w_.write(full_);
    const std::size_t headEnd = out_.view().find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = maskDate(std::string(out_.view().substr(0, headEnd + 4)));
    // Keep-alive cannot hold for a body that only the close ends.
    EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nDate: <now>\r\nConnection: close\r\n\r\n");
    w_.write("c");
    w_.finish(ConnectionLine::keepAlive);
    EXPECT_EQ(out_.view().substr(headEnd + 4), "b" + full_ + "c");
    // HTTP/1.0 has no chunked coding and the length was unknown when the head left. The end of the
    // connection is then the only end mark, and the caller has to provide it whatever was passed
    // to finish().
    EXPECT_TRUE(w_.mustCloseAfter());
}

TEST_F(OverflowTest, ResponderLengthFramesTheBody) {
    start("GET", 0, ConnectionLine::none);
    // The responder promises 2050 bytes, the 2048 of the full buffer plus "bc". Because the length
    // is known up front, even HTTP/1.0 can overflow the buffer without giving up the connection.
    w_.header().set("Content-Length", "2050");
    w_.write(full_);
    w_.write("bc");
    w_.finish(ConnectionLine::none);
    const std::size_t headEnd = out_.view().find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The first 37 bytes are the 15 of the status line, 2 for the line break and 20 for the length
    // line. Stopping there avoids the Date line, so no masking is needed.
    EXPECT_EQ(out_.view().substr(0, 37), "HTTP/1.0 200 OK\r\nContent-Length: 2050");
    EXPECT_EQ(out_.view().find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(out_.view().substr(headEnd + 4), full_ + "bc");
    EXPECT_FALSE(w_.mustCloseAfter());
}

TEST_F(OverflowTest, HeadSendsTheHeadEarlyWithoutBodyOrFraming) {
    start("HEAD", 1, ConnectionLine::none);
    // For HEAD the writes still report all bytes as taken, so a responder written for GET runs
    // unchanged.
    EXPECT_EQ(w_.write(full_), full_.size());
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(w_.write("b"), 1u);
    // A copy is taken because the view refers to the live buffer; compared with itself later, it
    // could not show that the remaining writes added nothing.
    const std::string bytes(out_.view());
    w_.write(full_);
    w_.finish(ConnectionLine::none);
    EXPECT_EQ(out_.view(), bytes);
    // The head left before the total was known, so it carries no length, and as no body follows
    // there is no framing line either.
    EXPECT_EQ(maskDate(bytes), "HTTP/1.1 200 OK\r\nDate: <now>\r\n\r\n");
    EXPECT_FALSE(w_.mustCloseAfter());
}

TEST_F(WriterTest, NoAllocationOnceWarm) {
    // Covers the steps that could allocate: a name that needs its case changed, a header dropped
    // after the status, and a body. It captures nothing, as a plain function pointer requires.
    const Responder responder = +[](ResponseWriter& w) {
        w.header().set("Content-Type", "application/json");
        w.header().set("x-request-kind", "warm");
        w.writeHeader(200);
        w.header().set("Late", "dropped");
        w.write(kTodoGet);
    };
    // The warm-up rounds let the buffer and the header fields grow to the size this response
    // needs. The counter is created after them, so that growth is not counted.
    for (int round = 0; round < 2; ++round) {
        out_.clear();
        w_.reset(factsFor(1), false, false, out_, kNow);
        responder(w_);
        w_.finish(ConnectionLine::keepAlive);
    }
    const http::testing::AllocationCounter allocations;
    for (int round = 0; round < 3; ++round) {
        out_.clear();
        w_.reset(factsFor(1), false, false, out_, kNow);
        responder(w_);
        w_.finish(ConnectionLine::keepAlive);
    }
    EXPECT_EQ(allocations.count(), 0);
}

// --- the header map itself ---

TEST(Headers, Canonicalisation) {
    struct NameCase {
        std::string_view given;
        std::string_view stored;
    };
    // The first letter of each word between dashes is raised and the rest lowered, with no list of
    // special spellings: "etag" becomes "Etag". A name holding a byte that a header name may not
    // contain, such as a space, is stored untouched.
    const NameCase cases[] = {
        {"content-type", "Content-Type"},
        {"X-FORWARDED-FOR", "X-Forwarded-For"},
        {"etag", "Etag"},
        {"a--b", "A--B"},
        {"-x", "-X"},
        {"x_y.z", "X_y.z"},  // only '-' starts a word
        {"1st-class", "1st-Class"},
        {"not a token", "not a token"},  // kept as given
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const NameCase& c : cases) {
        http::Headers headers;
        headers.set(c.given, "v");
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(headers.field(0).name, c.stored) << c.given;
    }
}

TEST(Headers, GetSetClear) {
    http::Headers headers;
    // Starts as true so that the lookup of a missing name has to write false for the check below
    // to pass.
    bool found = true;
    EXPECT_EQ(headers.get("Content-Type", &found), "");
    EXPECT_FALSE(found);

    headers.set("content-type", "a");
    headers.set("Zed", "z");
    headers.set("CONTENT-TYPE", "b");
    EXPECT_EQ(headers.get("Content-type", &found), "b");
    EXPECT_TRUE(found);
    EXPECT_TRUE(headers.has("zed"));
    EXPECT_FALSE(headers.has("Content"));
    // An empty value and a missing field both read as "", and only the flag tells them apart.
    headers.set("Empty", "");
    EXPECT_EQ(headers.get("empty", &found), "");
    EXPECT_TRUE(found);

    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers.field(0).name, "Content-Type");
    EXPECT_EQ(headers.field(1).name, "Empty");
    EXPECT_EQ(headers.field(2).name, "Zed");

    http::Headers copy;
    // The target already holds a field, which shows that assignment replaces the contents instead
    // of merging. Clearing the source afterwards shows that the copy owns its own fields.
    copy.set("Stale", "x");
    copy = headers;
    headers.clear();
    EXPECT_EQ(headers.size(), 0u);
    EXPECT_FALSE(headers.has("Zed"));
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_FALSE(copy.has("Stale"));
    EXPECT_EQ(copy.get("content-type"), "b");

    // Fields kept by clear() come back only when set again, to the value set now.
    headers.set("Zed", "again");
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.field(0).value, "again");
    EXPECT_FALSE(headers.has("Content-Type"));
}

// A map cleared for each response keeps the last response's fields for reuse: whatever the next
// response sets, in whatever order, the map holds exactly that.
TEST(Headers, KeptFieldsComeBackOnlyAsSet) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Round {
        Fields set;       // in the order set
        Fields expected;  // in name order, as stored
    };
    // The order of the rounds is part of the test, as each one starts from the fields kept by
    // those before it. After the round that sets both, for instance, setting Content-Type alone
    // must not bring back X-Two.
    const Round rounds[] = {
        {{{"Content-Type", "a"}, {"X-Two", "2"}}, {{"Content-Type", "a"}, {"X-Two", "2"}}},
        // The same again, then fewer, then a different value, name case, order and set.
        {{{"Content-Type", "a"}, {"X-Two", "2"}}, {{"Content-Type", "a"}, {"X-Two", "2"}}},
        {{{"Content-Type", "a"}}, {{"Content-Type", "a"}}},
        {{{"Content-Type", "a"}, {"X-Two", "3"}}, {{"Content-Type", "a"}, {"X-Two", "3"}}},
        {{{"content-type", "a"}}, {{"Content-Type", "a"}}},
        {{{"X-Two", "3"}, {"Content-Type", "a"}}, {{"Content-Type", "a"}, {"X-Two", "3"}}},
        {{}, {}},
        {{{"Content-Type", "a"}, {"Content-Type", "b"}}, {{"Content-Type", "b"}}},
        {{{"Content-Type", "b"}, {"A", "1"}}, {{"A", "1"}, {"Content-Type", "b"}}},
        {{{"Content-Type", "b"}, {"A", "1"}}, {{"A", "1"}, {"Content-Type", "b"}}},
        {{{"A", "1"}, {"Content-Type", "b"}}, {{"A", "1"}, {"Content-Type", "b"}}},
        {{{"A", "1"}, {"Connection", "close"}}, {{"A", "1"}, {"Connection", "close"}}},
        {{{"A", "1"}, {"Connection", "closed"}}, {{"A", "1"}, {"Connection", "closed"}}},
    };
    // One map serves all the rounds; a new one per round would have no kept fields to get wrong.
    http::Headers headers;
    for (std::size_t i = 0; i < std::size(rounds); ++i) {
        headers.clear();
        for (const auto& [name, value] : rounds[i].set) headers.set(name, value);
        Fields got;
        for (std::size_t f = 0; f < headers.size(); ++f) {
            got.emplace_back(headers.field(f).name, headers.field(f).value);
        }
        EXPECT_EQ(got, rounds[i].expected) << "round " << i;
        // No round gives Connection an empty value, so presence and a non-empty value must agree.
        // They are true in the last two rounds and false in the others, including those that
        // follow a clear().
        EXPECT_EQ(headers.has("Connection"), headers.get("connection") != "") << "round " << i;
    }
}

// One writer over responses of every shape, one after another as a loop's writer serves them:
// each is what a fresh writer gives for it, so nothing of a remembered head leaks into the next.
TEST(ResponseWriterReuse, EachResponseIsWhatAFreshWriterGives) {
    struct Shape {
        int versionMinor;
        bool head;
        ConnectionLine connection;
        Responder responder;
    };
    const std::string longValue(700, 'v');  // a head longer than the writer keeps before the body
    // A lambda turned into a function pointer cannot capture a local, but it may name a static
    // one, so the long value is reached this way.
    static std::string longValueStore;
    longValueStore = longValue;
    const Shape shapes[] = {
        {1, false, ConnectionLine::none,
         +[](ResponseWriter& w) {
             w.header().set("Content-Type", "application/json");
             w.writeHeader(200);
             w.write(kTodoGet);
         }},
        // As the one before but for a header value: only the field lines tell them apart.
        {1, false, ConnectionLine::none,
         +[](ResponseWriter& w) {
             // Same length as "application/json", with the same status and body, so comparing
             // sizes alone would wrongly take the remembered head for a match.
             w.header().set("Content-Type", "application/jsox");
             w.writeHeader(200);
             w.write(kTodoGet);
         }},
        {1, false, ConnectionLine::none,
         +[](ResponseWriter& w) {
             w.header().set("Content-Type", "application/json");
             w.writeHeader(201);
             w.write(R"({"message": "POST method for todo requested"})");
         }},
        {0, false, ConnectionLine::keepAlive,
         +[](ResponseWriter& w) {
             w.header().set("Content-Type", "application/json");
             w.writeHeader(200);
             w.write(kTodoGet);
         }},
        {1, true, ConnectionLine::close,
         +[](ResponseWriter& w) {
             w.header().set("Content-Type", "application/json");
             w.writeHeader(404);
             w.write("{}");
         }},
        {1, false, ConnectionLine::none,
         +[](ResponseWriter& w) {
             w.header().set("Location", longValueStore);
             w.writeHeader(301);
             w.write("moved");
         }},
        {1, false, ConnectionLine::none,
         +[](ResponseWriter& w) {
             w.header().set("Content-Type", "application/json");
             w.header().set("Date", "Mon, 01 Jan 2001 00:00:00 GMT");
             w.write(kTodoGet);
         }},
        {1, false, ConnectionLine::none, +[](ResponseWriter& w) { w.write(""); }},
        {1, false, ConnectionLine::keepAlive,
         +[](ResponseWriter& w) {
             w.header().set("Connection", "close");
             w.writeHeader(400);
         }},
    };
    ResponseWriter reused;
    // Every shape after every other, so each follows each.
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        // Each pair (i, j) runs shape i and then shape j on the reused writer. Pairs with i equal
        // to j repeat a shape at once, which is where a remembered head can be used again.
        for (std::size_t j = 0; j < std::size(shapes); ++j) {
            for (const std::size_t k : {i, j}) {
                const Shape& shape = shapes[k];
                const auto answer = [&](ResponseWriter& w) {
                    // The buffer lives for one answer only, while the reused writer goes on to the
                    // next, so reset() must hand it the new buffer each time. The bytes are copied
                    // out before this one is destroyed.
                    http::TextBuffer out;
                    w.reset(factsFor(shape.versionMinor), shape.head, false, out, kNow);
                    shape.responder(w);
                    w.finish(shape.connection);
                    return std::string(out.view());
                };
                ResponseWriter fresh;
                // Both writers use the same fixed second, so their dates are equal and no masking
                // is needed.
                ASSERT_EQ(answer(reused), answer(fresh)) << "shape " << k << " after " << i;
            }
        }
    }
}

#ifndef NDEBUG
// Debug builds compose every reused head afresh: a memo gone stale ends the process at its next
// reuse, before a wrong head reaches the output.
TEST(ResponseWriterMemoDeathTest, StaleMemoIsCaughtAtItsReuse) {
    // Names one way to spoil a remembered head, together with a body length that makes the next
    // response match the key all the same.
    struct Staling {
        const char* name;
        std::size_t secondBody;  // the length of the response that reuses the memo
        void (*stale)(ResponseWriter&);
    };
    // In the first case the head was composed for 3 bytes, but the key is changed to say 5. A
    // 5-byte body then matches the key while the head still shows 3. In the second the length
    // stays 3 and only the stored copy is damaged.
    const Staling cases[] = {
        {"KeyMissesTheLength", 5,
         +[](ResponseWriter& w) { http::ResponseWriterPeer::setKeyLength(w, 5); }},
        {"CopyBeforeTheBodyOverwritten", 3, &http::ResponseWriterPeer::overwriteBeforeBody},
    };
    for (const Staling& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseWriter w;
        http::TextBuffer out;
        const auto respond = [&](std::string_view body) {
            out.clear();
            w.reset(factsFor(1), false, false, out, kNow);
            w.header().set("Content-Type", "application/json");
            w.write(body);
            w.finish(ConnectionLine::none);
        };
        // The first response leaves a head to remember, and the second takes it up again. Without
        // this pair a later death could come from a check that fails on intact heads too.
        respond("abc");
        respond("abc");  // a memo reused intact passes the check
        c.stale(w);
        // googletest runs the statement in a child process, so the abort does not stop the loop,
        // and it matches the message against what the child printed to its error stream.
        EXPECT_DEATH(respond(std::string(c.secondBody, 'b')), "the memoised head is stale");
    }
}
#endif
}  // namespace
