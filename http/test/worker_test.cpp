// The event loop as the owner of its connections, driven over socket pairs in process.

#include "http/worker.h"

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

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        router_.handle("/", answer);
        startWorker();
    }

    void startWorker() {
        http::Result<std::unique_ptr<http::Worker>> created =
            http::Worker::create(router_, limits_, noFailure, nullptr);
        ASSERT_TRUE(created.ok()) << created.error().text();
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

    // Everything that arrives on `fd` within `limit`, until the worker ends its side.
    static std::string readAll(int fd, std::chrono::milliseconds limit = 2s) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    http::Router router_{noWarning};
    http::Limits limits_;
    std::unique_ptr<http::Worker> worker_;
};

// A connection whose lingering close ends in the round that also takes the stop request is
// closed and freed once (the sanitizer build catches a second free).
TEST_F(WorkerTest, StopsWhileALingeringCloseEndsInTheSameRound) {
    for (int round = 0; round < 50; ++round) {
        startWorker();
        const int client = connect();
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::write(client, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        // The answer and the end of the worker's side: the connection lingers now.
        ASSERT_NE(readAll(client).find("\r\n\r\nok"), std::string::npos);
        ::close(client);  // ends the lingering close ...
        worker_->stop();  // ... in the round that sees the stop, most of the time
        worker_.reset();
    }
}

// A descriptor the poller refuses (a regular file) would never be answered: it is closed.
TEST_F(WorkerTest, ClosesAConnectionThatCannotBeWatched) {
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

// Stopping closes every connection the worker holds, open and lingering alike.
TEST_F(WorkerTest, StopClosesEveryConnection) {
    const int idle = connect();
    const int lingering = connect();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::write(lingering, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ASSERT_NE(readAll(lingering).find("ok"), std::string::npos);
    worker_->stop();
    for (const int fd : {idle, lingering}) {
        // A write fails only once the other end is closed, not merely shut for writing.
        EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), -1);
        EXPECT_EQ(errno, EPIPE);
        ::close(fd);
    }
}

}  // namespace
