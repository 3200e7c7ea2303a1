#include "http/protocol/response_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "http/protocol/date.h"
#include "http/protocol/request.h"
#include "http/test/allocation_counter.h"

namespace {

using http::ConnectionLine;
using http::ResponseWriter;
using Responder = void (*)(ResponseWriter&);

http::Request makeRequest(std::string_view method, int versionMinor) {
    http::Request r;
    r.method = method;
    r.target = "/";
    r.path = "/";
    r.versionMinor = versionMinor;
    return r;
}

std::string imfDate(std::time_t when) {
    char text[http::kImfDateSize];
    http::formatImfDate(when, text);
    return {text, sizeof text};
}

// Replaces the server's own Date value with "<now>", after checking that it is the time of the
// call; a Date the responder set is left as it is.
void maskDate(std::string& bytes, std::time_t before, std::time_t after) {
    for (std::time_t t = before; t <= after; ++t) {
        const std::string line = "\r\nDate: " + imfDate(t) + "\r\n";
        const std::size_t at = bytes.find(line);
        if (at != std::string::npos) {
            bytes.replace(at, line.size(), "\r\nDate: <now>\r\n");
            return;
        }
    }
}

class WriterTest : public ::testing::Test {
  protected:
    // Runs one request through the writer and returns the bytes of the response.
    std::string exchange(std::string_view method, int versionMinor, Responder responder,
                         ConnectionLine connection = ConnectionLine::none,
                         ConnectionLine early = ConnectionLine::none) {
        request_ = makeRequest(method, versionMinor);
        out_.clear();
        const std::time_t before = std::time(nullptr);
        w_.reset(request_.method == "HEAD", request_.atLeastHttp11(), out_, early);
        responder(w_);
        w_.finish(connection);
        const std::time_t after = std::time(nullptr);
        std::string bytes = out_;
        maskDate(bytes, before, after);
        return bytes;
    }

    http::Request request_;
    std::string out_;
    ResponseWriter w_;
};

constexpr std::string_view kTodoGet = R"({"message": "GET method for todo requested"})";

struct Case {
    const char* name;
    std::string_view method;
    int versionMinor;
    ConnectionLine connection;
    Responder responder;
    std::string_view expected;
};

const Case kCases[] = {
    {"handler answer", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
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
         w.write("");
         w.write("hi");
         w.writeHeader(500);  // too late: 200 went first
     },
     "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Length: 2\r\n\r\nhi"},
    {"headers sorted, canonical names", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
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
         w.header().set("connection", "close");
         w.writeHeader(400);
     },
     "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <now>\r\nContent-Length: 0\r\n\r\n"},
    {"responder's Date and Content-Length", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         w.header().set("date", "Sun, 06 Nov 1994 08:49:37 GMT");
         w.header().set("content-length", "0");
     },
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    {"second status ignored", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) {
         w.writeHeader(404);
         w.writeHeader(200);
     },
     "HTTP/1.1 404 Not Found\r\nDate: <now>\r\nContent-Length: 0\r\n\r\n"},
    {"code without a registered phrase", "GET", 1, ConnectionLine::none,
     +[](ResponseWriter& w) { w.writeHeader(599); },
     "HTTP/1.1 599 \r\nDate: <now>\r\nContent-Length: 0\r\n\r\n"},
};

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
    struct CloseCase {
        Responder responder;
        bool close;
    };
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
        request_ = makeRequest("GET", 1);
        w_.reset(request_.method == "HEAD", request_.atLeastHttp11(), out_, ConnectionLine::none);
        cases[i].responder(w_);
        EXPECT_EQ(w_.responderSetClose(), cases[i].close) << "case " << i;
        w_.finish(ConnectionLine::none);
        EXPECT_EQ(w_.responderSetClose(), cases[i].close) << "case " << i << " after finish";
    }
}

// --- a body that outgrows the buffer ---

class OverflowTest : public WriterTest {
  protected:
    void start(std::string_view method, int versionMinor, ConnectionLine early) {
        request_ = makeRequest(method, versionMinor);
        out_.clear();
        w_.reset(request_.method == "HEAD", request_.atLeastHttp11(), out_, early);
    }

    const std::string full_ = std::string(ResponseWriter::kBodyBufferSize, 'a');
};

TEST_F(OverflowTest, ExactlyFullBufferKeepsContentLength) {
    start("GET", 1, ConnectionLine::none);
    EXPECT_EQ(w_.write(std::string_view(full_).substr(0, 1000)), 1000u);
    EXPECT_EQ(w_.write(std::string_view(full_).substr(1000)), 1048u);
    EXPECT_TRUE(out_.empty());
    EXPECT_FALSE(w_.headSent());
    w_.finish(ConnectionLine::none);
    EXPECT_NE(out_.find("\r\nContent-Length: 2048\r\n\r\n" + full_), std::string::npos);
    EXPECT_TRUE(out_.ends_with("\r\n\r\n" + full_));
    EXPECT_EQ(out_.find("Transfer-Encoding"), std::string::npos);
    EXPECT_FALSE(w_.mustCloseAfter());
}

TEST_F(OverflowTest, Http11GoesChunkedAtTheOverflowingWrite) {
    start("GET", 1, ConnectionLine::close);
    w_.header().set("Content-Type", "text/plain");
    w_.write(full_);
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(w_.write("b"), 1u);
    EXPECT_TRUE(w_.headSent());
    // The head is out now, with the early Connection line and no length.
    const std::size_t headEnd = out_.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = out_.substr(0, headEnd + 4);
    maskDate(head, std::time(nullptr) - 1, std::time(nullptr));
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <now>\r\n"
              "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(out_.substr(headEnd + 4), "801\r\n" + full_ + "b\r\n");

    w_.write("");  // must not end the body early
    w_.write("tail");
    w_.finish(ConnectionLine::keepAlive);  // the head is gone: ignored
    EXPECT_EQ(out_.substr(headEnd + 4), "801\r\n" + full_ + "b\r\n4\r\ntail\r\n0\r\n\r\n");
    EXPECT_FALSE(w_.mustCloseAfter());
}

TEST_F(OverflowTest, Http10GoesUnframedAndCloses) {
    start("GET", 0, ConnectionLine::keepAlive);
    w_.write("b");
    w_.write(full_);
    const std::size_t headEnd = out_.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = out_.substr(0, headEnd + 4);
    maskDate(head, std::time(nullptr) - 1, std::time(nullptr));
    // Keep-alive cannot hold for a body that only the close ends.
    EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nDate: <now>\r\nConnection: close\r\n\r\n");
    w_.write("c");
    w_.finish(ConnectionLine::keepAlive);
    EXPECT_EQ(out_.substr(headEnd + 4), "b" + full_ + "c");
    EXPECT_TRUE(w_.mustCloseAfter());
}

TEST_F(OverflowTest, ResponderLengthFramesTheBody) {
    start("GET", 0, ConnectionLine::none);
    w_.header().set("Content-Length", "2050");
    w_.write(full_);
    w_.write("bc");
    w_.finish(ConnectionLine::none);
    const std::size_t headEnd = out_.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(out_.substr(0, 37), "HTTP/1.0 200 OK\r\nContent-Length: 2050");
    EXPECT_EQ(out_.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(out_.substr(headEnd + 4), full_ + "bc");
    EXPECT_FALSE(w_.mustCloseAfter());
}

TEST_F(OverflowTest, HeadSendsTheHeadEarlyWithoutBodyOrFraming) {
    start("HEAD", 1, ConnectionLine::none);
    EXPECT_EQ(w_.write(full_), full_.size());
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(w_.write("b"), 1u);
    std::string bytes = out_;
    w_.write(full_);
    w_.finish(ConnectionLine::none);
    EXPECT_EQ(out_, bytes);
    maskDate(bytes, std::time(nullptr) - 1, std::time(nullptr));
    EXPECT_EQ(bytes, "HTTP/1.1 200 OK\r\nDate: <now>\r\n\r\n");
    EXPECT_FALSE(w_.mustCloseAfter());
}

TEST_F(WriterTest, NoAllocationOnceWarm) {
    const Responder responder = +[](ResponseWriter& w) {
        w.header().set("Content-Type", "application/json");
        w.header().set("x-request-kind", "warm");
        w.writeHeader(200);
        w.header().set("Late", "dropped");
        w.write(kTodoGet);
    };
    const http::Request request = makeRequest("GET", 1);
    for (int round = 0; round < 2; ++round) {
        out_.clear();
        w_.reset(request.method == "HEAD", request.atLeastHttp11(), out_, ConnectionLine::none);
        responder(w_);
        w_.finish(ConnectionLine::keepAlive);
    }
    const http::testing::AllocationCounter allocations;
    for (int round = 0; round < 3; ++round) {
        out_.clear();
        w_.reset(request.method == "HEAD", request.atLeastHttp11(), out_, ConnectionLine::none);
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
        ASSERT_EQ(headers.sorted().size(), 1u);
        EXPECT_EQ(headers.sorted()[0].name, c.stored) << c.given;
    }
}

TEST(Headers, GetSetClear) {
    http::Headers headers;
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
    headers.set("Empty", "");
    EXPECT_EQ(headers.get("empty", &found), "");
    EXPECT_TRUE(found);

    ASSERT_EQ(headers.sorted().size(), 3u);
    EXPECT_EQ(headers.sorted()[0].name, "Content-Type");
    EXPECT_EQ(headers.sorted()[1].name, "Empty");
    EXPECT_EQ(headers.sorted()[2].name, "Zed");

    http::Headers copy;
    copy.set("Stale", "x");
    copy.assign(headers);
    headers.clear();
    EXPECT_TRUE(headers.sorted().empty());
    EXPECT_FALSE(headers.has("Zed"));
    EXPECT_EQ(copy.sorted().size(), 3u);
    EXPECT_FALSE(copy.has("Stale"));
    EXPECT_EQ(copy.get("content-type"), "b");

    // Spare fields left by clear() are reused without bringing back old entries.
    headers.set("Zed", "again");
    ASSERT_EQ(headers.sorted().size(), 1u);
    EXPECT_EQ(headers.sorted()[0].value, "again");
}

}  // namespace
