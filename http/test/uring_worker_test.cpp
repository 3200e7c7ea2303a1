// The io_uring event loop driven over socket pairs in process, most of it with a receive-buffer
// ring far too small for its connections, so that receives keep finding it dry.

#include "http/uring_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"

namespace {

using namespace std::chrono_literals;

void answer(http::ResponseWriter& w, const http::Request&) {
    w.write("ok");
}
void noWarning(std::string_view) {}

void noFailure(void*, const http::Error& error) {
    ADD_FAILURE() << error.text();
}

const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

class UringWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override { router_.handle("/", answer); }

    void startWorker(unsigned receiveBuffers) {
        http::Result<std::unique_ptr<http::UringWorker>> created =
            http::UringWorker::create(router_, limits_, noFailure, nullptr, receiveBuffers);
        if (!created.ok()) GTEST_SKIP() << "no io_uring here: " << created.error().text();
        worker_ = std::move(created.value());
        worker_->start();
    }

    // A connected pair: the worker serves one end, the test holds the other.
    int connect() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        worker_->adopt(ends[0]);
        return ends[1];
    }

    static void writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads from `fd` until `size` bytes have come, the worker ends its side, or `limit` passes.
    static std::string read(int fd, std::size_t size, std::chrono::milliseconds limit = 5s) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The answer to one kRequest: every answer has this length (the Date value has a fixed
    // width) and these ends.
    std::size_t answerSize() {
        const int fd = connect();
        writeAll(fd, kRequest);
        const std::string got = read(fd, SIZE_MAX, 300ms);
        ::close(fd);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nok")) << got;
        return got.size();
    }

    static void expectAnswers(const std::string& got, std::size_t count, std::size_t size) {
        ASSERT_EQ(got.size(), count * size);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view one = std::string_view(got).substr(i * size, size);
            ASSERT_TRUE(one.starts_with("HTTP/1.1 200 OK\r\n") && one.ends_with("\r\n\r\nok"))
                << "answer " << i << ": " << one;
        }
    }

    http::Router router_{noWarning};
    http::Limits limits_;
    std::unique_ptr<http::UringWorker> worker_;
};

// Many connections send at once through a ring of one or two buffers: receives find it dry again
// and again, and every request is still answered, in order, with nothing lost or doubled.
TEST_F(UringWorkerTest, ADryBufferRingLosesNothingAndStallsNoConnection) {
    for (const unsigned buffers : {1u, 2u}) {
        startWorker(buffers);
        if (worker_ == nullptr) return;
        const std::size_t size = answerSize();
        constexpr int kClients = 32;
        constexpr std::size_t kPipelined = 200;  // about 5 KiB: several buffers each
        std::string requests;
        for (std::size_t i = 0; i < kPipelined; ++i) requests += kRequest;
        std::vector<int> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(connect());
        for (const int fd : clients) writeAll(fd, requests);
        for (const int fd : clients) {
            expectAnswers(read(fd, kPipelined * size), kPipelined, size);
            ::close(fd);
        }
        worker_->stop();
        worker_.reset();
    }
}

// A request head and a body far larger than the ring's buffers together, drained piece by piece.
TEST_F(UringWorkerTest, HeadsAndBodiesLongerThanTheWholeRingAreRead) {
    startWorker(2);
    if (worker_ == nullptr) return;
    const std::size_t size = answerSize();
    const int fd = connect();
    const std::string body(200'000, 'b');
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20'000, 'h') +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::thread writer([&] { writeAll(fd, head + body + kRequest); });
    expectAnswers(read(fd, 2 * size), 2, size);
    writer.join();
    ::close(fd);
}

// A client that sends without reading is held back by the socket: once output waits, nothing
// more is served or taken in, so the writes stall, and every request sent is answered once it
// reads.
TEST_F(UringWorkerTest, AClientThatDoesNotReadIsHeldBack) {
    startWorker(4);
    if (worker_ == nullptr) return;
    const std::size_t size = answerSize();
    const int fd = connect();
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string requests;
    for (int i = 0; i < 1000; ++i) requests += kRequest;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (std::size_t stalls = 0; stalls < 20 && std::chrono::steady_clock::now() < deadline;) {
        const ssize_t n = ::write(fd, requests.data(), requests.size());
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            ASSERT_LT(sent, std::size_t{64} << 20) << "the worker keeps taking input";
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        ++stalls;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(sent % kRequest.size(), 0u) << "whole requests only, in this test";
    ::fcntl(fd, F_SETFL, 0);
    const std::size_t count = sent / kRequest.size();
    expectAnswers(read(fd, count * size), count, size);
    ::close(fd);
}

// A descriptor the ring cannot receive from (a regular file) would never be answered: it is
// closed, as the epoll worker closes one it cannot watch.
TEST_F(UringWorkerTest, ClosesAConnectionItCannotReceiveFrom) {
    startWorker(4);
    if (worker_ == nullptr) return;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = ::dup(::fileno(file));
    std::fclose(file);
    worker_->adopt(fd);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (::fcntl(fd, F_GETFD) != -1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Stopping closes every connection, idle, lingering and one with a send in flight alike, and
// frees each once (the sanitizer builds check).
TEST_F(UringWorkerTest, StopClosesEveryConnection) {
    startWorker(4);
    if (worker_ == nullptr) return;
    const int idle = connect();
    const int lingering = connect();
    const int stuck = connect();
    writeAll(lingering, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_NE(read(lingering, SIZE_MAX, 300ms).find("ok"), std::string::npos);
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += kRequest;
    ::fcntl(stuck, F_SETFL, O_NONBLOCK);
    [[maybe_unused]] const ssize_t ignored = ::write(stuck, requests.data(), requests.size());
    std::this_thread::sleep_for(50ms);
    worker_->stop();
    for (const int fd : {idle, lingering, stuck}) {
        // A write fails only once the other end is closed, not merely shut for writing.
        EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), -1);
        EXPECT_EQ(errno, EPIPE);
        ::close(fd);
    }
}

// Closing a lingering connection and taking the stop in one round frees it once.
TEST_F(UringWorkerTest, StopsWhileALingeringCloseEndsInTheSameRound) {
    for (int round = 0; round < 50; ++round) {
        startWorker(4);
        if (worker_ == nullptr) return;
        const int client = connect();
        writeAll(client, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_NE(read(client, SIZE_MAX).find("\r\n\r\nok"), std::string::npos);
        ::close(client);
        worker_->stop();
        worker_.reset();
    }
}

}  // namespace
