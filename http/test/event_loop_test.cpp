// The event loops as owners of their connections, driven over socket pairs in process: every
// case runs against the epoll (or kqueue) loop and, where the build has it, the io_uring loop.
// The ring's cases use a receive-buffer ring far too small for its connections, so that
// receives keep finding it dry.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/backends/readiness_backend.h"
#include "http/protocol/router.h"
#if defined(HTTP_IO_URING)
#include "http/backends/uring_backend.h"
#endif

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

// How each loop is made: the ring takes the number of its receive buffers.
struct Readiness {
    static http::Result<std::unique_ptr<http::EventLoop>> open(const http::Router& router,
                                                               const http::Limits& limits,
                                                               unsigned) {
        return http::openReadinessLoop(router, limits, noFailure, nullptr);
    }
};
#if defined(HTTP_IO_URING)
struct Ring {
    static http::Result<std::unique_ptr<http::EventLoop>> open(const http::Router& router,
                                                               const http::Limits& limits,
                                                               unsigned receiveBuffers) {
        return http::openUringLoop(router, limits, noFailure, nullptr, receiveBuffers);
    }
};
#endif

template <class Loop>
class EventLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { router_.handle("/", answer); }

    // Starts a new loop in worker_. The ring is skipped where the kernel refuses it.
    void startWorker(unsigned receiveBuffers = 4) {
        auto created = Loop::open(router_, limits_, receiveBuffers);
        if (!created.ok()) GTEST_SKIP() << "this loop cannot run here: " << created.error().text();
        worker_ = std::move(created.value());
        worker_->start();
    }

    // A connected pair: the loop serves one end, the test holds the other.
    int connect() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        worker_->adopt(ends[0]);
        return ends[1];
    }

    static std::size_t bufferSize(int fd, int option) {
        int size = 0;
        socklen_t length = sizeof size;
        EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &size, &length), 0);
        return static_cast<std::size_t>(size);
    }

    static void writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads from `fd` until `size` bytes have come, the loop ends its side, or `limit` passes.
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
    std::unique_ptr<http::EventLoop> worker_;
};

#if defined(HTTP_IO_URING)
using Loops = ::testing::Types<Readiness, Ring>;
#else
using Loops = ::testing::Types<Readiness>;
#endif

TYPED_TEST_SUITE(EventLoopTest, Loops);

// A connection whose lingering close ends in the round that also takes the stop request is
// closed and freed once (the sanitizer builds catch a second free).
TYPED_TEST(EventLoopTest, StopsWhileALingeringCloseEndsInTheSameRound) {
    for (int round = 0; round < 50; ++round) {
        this->startWorker();
        if (this->worker_ == nullptr) return;
        const int client = this->connect();
        this->writeAll(client, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // The answer and the end of the loop's side: the connection lingers now.
        ASSERT_NE(this->read(client, SIZE_MAX).find("\r\n\r\nok"), std::string::npos);
        ::close(client);        // ends the lingering close ...
        this->worker_->stop();  // ... in the round that sees the stop, most of the time
        this->worker_.reset();
    }
}

// A descriptor the loop cannot serve (a regular file) would never be answered: it is closed.
TYPED_TEST(EventLoopTest, ClosesAConnectionItCannotServe) {
    this->startWorker();
    if (this->worker_ == nullptr) return;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = ::dup(::fileno(file));
    std::fclose(file);
    this->worker_->adopt(fd);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (::fcntl(fd, F_GETFD) != -1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Stopping closes every connection, idle, lingering and one with output waiting alike, and
// frees each once (the sanitizer builds check).
TYPED_TEST(EventLoopTest, StopClosesEveryConnection) {
    this->startWorker();
    if (this->worker_ == nullptr) return;
    const int idle = this->connect();
    const int lingering = this->connect();
    const int stuck = this->connect();
    this->writeAll(lingering, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_NE(this->read(lingering, SIZE_MAX, 300ms).find("ok"), std::string::npos);
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += kRequest;
    ::fcntl(stuck, F_SETFL, O_NONBLOCK);
    [[maybe_unused]] const ssize_t ignored = ::write(stuck, requests.data(), requests.size());
    std::this_thread::sleep_for(50ms);
    this->worker_->stop();
    for (const int fd : {idle, lingering, stuck}) {
        // A write fails only once the other end is closed, not merely shut for writing.
        EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), -1);
        EXPECT_EQ(errno, EPIPE);
        ::close(fd);
    }
}

// A request head and a body far larger than one read (and than the ring's buffers together),
// taken in piece by piece.
TYPED_TEST(EventLoopTest, HeadsAndBodiesLongerThanOneReadAreRead) {
    this->startWorker(2);
    if (this->worker_ == nullptr) return;
    const std::size_t size = this->answerSize();
    const int fd = this->connect();
    const std::string body(200'000, 'b');
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20'000, 'h') +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::thread writer([&] { this->writeAll(fd, head + body + kRequest); });
    this->expectAnswers(this->read(fd, 2 * size), 2, size);
    writer.join();
    ::close(fd);
}

// A client that sends without reading is held back by the socket: once output waits, nothing
// more is served or taken in, so the writes stall, and every request sent is answered once it
// reads. What the loop may take meanwhile is one read and, for the ring, the receives completed
// before its cancellation lands, at most what the sockets held then; beyond that only the
// sockets' buffers. The ring has its full set of buffers here (2 MiB), so that one that does not
// pause takes far more.
TYPED_TEST(EventLoopTest, AClientThatDoesNotReadIsHeldBack) {
    this->startWorker(1024);
    if (this->worker_ == nullptr) return;
    const std::size_t size = this->answerSize();
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const std::size_t socketBuffers =
        this->bufferSize(ends[0], SO_RCVBUF) + this->bufferSize(ends[1], SO_SNDBUF);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    this->worker_->adopt(ends[0]);
    const int fd = ends[1];
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::size_t bound = 2 * socketBuffers + 64 * 1024;
    std::string requests;
    for (int i = 0; i < 1000; ++i) requests += kRequest;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (std::size_t stalls = 0; stalls < 20 && std::chrono::steady_clock::now() < deadline;) {
        const ssize_t n = ::write(fd, requests.data(), requests.size());
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            ASSERT_LT(sent, bound) << "the loop keeps taking input";
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        ++stalls;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(sent % kRequest.size(), 0u) << "whole requests only, in this test";
    ::fcntl(fd, F_SETFL, 0);
    const std::size_t count = sent / kRequest.size();
    this->expectAnswers(this->read(fd, count * size), count, size);
    ::close(fd);
}

// A response that ends the connection is followed by a lingering close: the loop shuts its
// sending side, drops what the client still sends, and closes when the lingering time is over,
// with the client silent or sending all along (the sanitizer builds check that nothing refers to
// the connection once it is freed).
TYPED_TEST(EventLoopTest, ALingeringCloseEndsByItsTimer) {
    this->limits_.lingeringClose = 300ms;
    this->startWorker();
    if (this->worker_ == nullptr) return;
    for (const bool keepsSending : {false, true}) {
        const int fd = this->connect();
        // A body too large to wait for: answered at once, and the connection ends.
        this->writeAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n");
        const std::string answer = this->read(fd, SIZE_MAX, 200ms);
        ASSERT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
        const auto start = std::chrono::steady_clock::now();
        // The client sees the end of the answer (the loop's sending side is shut) at once; the
        // socket itself stays open until the time is over.
        char byte;
        ASSERT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - start < 1500ms) {
            if (keepsSending) {
                closed = ::send(fd, std::string(100, 'b').data(), 100, MSG_NOSIGNAL) < 0;
            } else {
                pollfd watched{fd, POLLOUT, 0};
                closed = ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
            }
            if (!closed) std::this_thread::sleep_for(20ms);
        }
        const auto lasted = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(closed) << (keepsSending ? "sending" : "silent");
        EXPECT_GE(lasted, 250ms) << (keepsSending ? "sending" : "silent");
        ::close(fd);
    }
}

// A long answer after which the connection ends: the socket takes it in parts while the client
// reads slowly, and the client still gets every byte, then the end of the connection.
TYPED_TEST(EventLoopTest, ALongAnswerBeforeALingeringCloseArrivesWhole) {
    const std::string body(1 << 20, 'b');
    static const std::string* longBody = nullptr;
    longBody = &body;
    this->router_.handle("/long",
                         [](http::ResponseWriter& w, const http::Request&) { w.write(*longBody); });
    this->startWorker();
    if (this->worker_ == nullptr) return;
    const int fd = this->connect();
    this->writeAll(fd, "GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the socket's buffers fill, and the send waits
    const std::string answer = this->read(fd, SIZE_MAX);
    // Written in one piece, the body is one chunk of 0x100000 bytes.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n100000\r\n" + body + "\r\n0\r\n\r\n"))
        << answer.size() << " bytes: " << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    ::close(fd);
    this->worker_->stop();  // before the body goes
}

#if defined(HTTP_IO_URING)
using RingTest = EventLoopTest<Ring>;

// Many connections send at once through a ring of one or two buffers: receives find it dry again
// and again, and every request is still answered, in order, with nothing lost or doubled.
TEST_F(RingTest, ADryBufferRingLosesNothingAndStallsNoConnection) {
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

// The sweep asks the state of a connection that went quiet after its input once, however long
// it then stays idle, and once more after its next input: an idle connection costs no system
// call per sweep period. Held past three periods, each is still served.
TEST_F(RingTest, AnIdleConnectionIsLookedAtOnceAfterEachInputAndStaysUsable) {
    startWorker(http::UringBackend::kReceiveBuffers);
    if (worker_ == nullptr) return;
    const std::size_t size = answerSize();
    constexpr int kIdle = 50;
    std::vector<int> clients;
    for (int i = 0; i < kIdle; ++i) clients.push_back(connect());
    for (int round = 0; round < 2; ++round) {
        for (const int fd : clients) writeAll(fd, kRequest);
        for (const int fd : clients) expectAnswers(read(fd, size), 1, size);
        const std::uint64_t before = http::UringBackend::sweepCounts().looks;
        std::this_thread::sleep_for(3 * http::UringBackend::kSweepPeriod + 1s);
        EXPECT_EQ(http::UringBackend::sweepCounts().looks - before, std::uint64_t{kIdle})
            << "round " << round;
    }
    for (const int fd : clients) {
        writeAll(fd, kRequest);
        expectAnswers(read(fd, size), 1, size);
        ::close(fd);
    }
}

// This process's descriptors that are sockets.
int socketCount() {
    int sockets = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.native().starts_with("socket:")) ++sockets;
    }
    return sockets;
}

// The sockets this process holds beyond `baseline`, once they are at most `most` or `limit` has
// passed.
int socketsWhenAtMost(int baseline, int most, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int over = socketCount() - baseline;
    while (over > most && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        over = socketCount() - baseline;
    }
    return over;
}

// Connections that send a few bytes and then reset: the kernel leaves a few of their receives
// armed for good, which the sweep finds and counts; every connection is closed within a few
// sweep periods. How many depends on load (Linux 7.3: up to 1 in 5,000 on a quiet machine, far
// fewer on a busy one), so there are enough that a loop without the sweep keeps some in most
// runs. The count shows in the test's output.
TEST_F(RingTest, ConnectionsResetAfterTheirFirstBytesAreAllClosed) {
    startWorker(http::UringBackend::kReceiveBuffers);
    if (worker_ == nullptr) return;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1024), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int before = socketCount();
    const std::uint64_t foundBefore = http::UringBackend::sweepCounts().endsFound;
    constexpr int kConnections = 100'000;
    std::thread clients([address] {
        for (int i = 0; i < kConnections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                [[maybe_unused]] const ssize_t sent = ::send(fd, "GET", 3, MSG_NOSIGNAL);
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(fd);
        }
    });
    // At most about 500 of them open at a time, so that a small descriptor limit does.
    for (int i = 0; i < kConnections; ++i) {
        if (i % 256 == 0) {
            ASSERT_LE(socketsWhenAtMost(before, 256, 10s), 256);
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        worker_->adopt(fd);
    }
    clients.join();
    ::close(listener);
    EXPECT_EQ(socketsWhenAtMost(before - 1, 0, 15s), 0);
    const std::uint64_t found = http::UringBackend::sweepCounts().endsFound - foundBefore;
    RecordProperty("ends_found", std::to_string(found));
    std::printf("ends found by the sweep: %llu of %d\n", static_cast<unsigned long long>(found),
                kConnections);
}
#endif

}  // namespace
