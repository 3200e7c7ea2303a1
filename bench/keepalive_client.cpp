// Opens keep-alive connections to a loopback server, makes a fixed number of GET /todos requests
// on each, one at a time, and checks every response byte for byte. It runs two rounds on the same
// connections, and after each it reports and waits for a line (or the end) of standard input: so
// bench/run can measure the server while the connections sit idle, and before they close.
//
//   keepalive_client [--sources N] PORT CONNECTIONS REQUESTS
//
// --sources N spreads the connections over the source addresses 127.0.0.1 to 127.0.0.N, each of
// which has its own range of ephemeral ports: one address runs out at about 28,000 connections.
// Prints "round R: C connections, Q responses, S s" per round; exits 1 on the first failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each round and the wait between them are bounded, so the client always ends by itself.
constexpr auto kRoundLimit = std::chrono::seconds(120);
constexpr int kWaitLimitMs = 300'000;
// Connections whose first answer is still due; more at once would only overflow the server's
// accept queue and make the kernel retry handshakes a second later.
constexpr std::size_t kMaxOpening = 256;

constexpr std::string_view kBody = R"({"message": "GET method for todo requested"})";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "keepalive_client: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// Checks a whole response head: 200, JSON, and a Content-Length of the body's size.
bool headIsExpected(std::string_view head) {
    constexpr std::string_view kStatus = "HTTP/1.1 200 OK\r\n";
    if (!head.starts_with(kStatus)) return false;
    bool json = false;
    bool length = false;
    std::size_t at = kStatus.size();
    while (at < head.size()) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at) break;
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (equalsIgnoringCase(name, "content-type")) json = value == "application/json";
        if (equalsIgnoringCase(name, "content-length")) length = value == "44";
        if (equalsIgnoringCase(name, "transfer-encoding")) return false;
    }
    return json && length;
}

struct Options {
    int sources = 1;
    int port = 0;
    std::size_t connections = 0;
    std::size_t requests = 0;
};

long parseCount(const char* text, const char* what) {
    long value = 0;
    const std::string_view s(text);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc{} || end != s.data() + s.size() || value <= 0) {
        fail(std::string("bad ") + what + ": " + text);
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    int at = 1;
    if (argc > 2 && std::string_view(argv[1]) == "--sources") {
        options.sources = static_cast<int>(std::min(parseCount(argv[2], "source count"), 254L));
        at = 3;
    }
    if (argc - at != 3) fail("usage: keepalive_client [--sources N] PORT CONNECTIONS REQUESTS");
    options.port = static_cast<int>(std::min(parseCount(argv[at], "port"), 65535L));
    options.connections = static_cast<std::size_t>(parseCount(argv[at + 1], "connection count"));
    options.requests = static_cast<std::size_t>(parseCount(argv[at + 2], "request count"));
    return options;
}

class Client {
  public:
    explicit Client(const Options& options) : options_(options) {
        request_ =
            "GET /todos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options.port) + "\r\n\r\n";
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) failErrno("epoll_create1");
        connections_.resize(options.connections);
    }

    // Runs one round: every connection (opened in the first round) makes its requests.
    void round(int number) {
        const auto start = Clock::now();
        const auto deadline = start + kRoundLimit;
        for (Connection& c : connections_) c.left = options_.requests;
        std::size_t next = 0;  // the next connection to start
        std::size_t busy = 0;  // connections with requests outstanding
        std::size_t opening = 0;
        std::size_t finished = 0;
        std::vector<epoll_event> events(1024);
        while (finished < connections_.size()) {
            while (next < connections_.size() && opening < kMaxOpening) {
                Connection& c = connections_[next];
                if (c.fd < 0) {
                    open(c, next);
                    ++opening;
                } else {
                    send(c, next);
                }
                ++next;
                ++busy;
            }
            if (Clock::now() > deadline) {
                fail("round " + std::to_string(number) + ": " + std::to_string(busy) +
                     " connections still waiting after " + std::to_string(kRoundLimit.count()) +
                     " s");
            }
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            if (n < 0 && errno != EINTR) failErrno("epoll_wait");
            for (int i = 0; i < n; ++i) {
                const std::size_t index = events[static_cast<std::size_t>(i)].data.u64;
                Connection& c = connections_[index];
                if (c.connecting) {
                    connected(c, index);
                    continue;
                }
                const bool wasFirst = c.first;
                if (!receive(c, index)) continue;
                // A response is complete.
                if (wasFirst) {
                    c.first = false;
                    --opening;
                }
                if (--c.left > 0) {
                    send(c, index);
                } else {
                    --busy;
                    ++finished;
                }
            }
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        std::printf("round %d: %zu connections, %zu responses, %.2f s\n", number,
                    connections_.size(), connections_.size() * options_.requests, took.count());
        std::fflush(stdout);
    }

  private:
    struct Connection {
        int fd = -1;
        bool connecting = false;
        bool first = true;     // the first response on this connection is still due
        std::size_t left = 0;  // responses still due in this round
        std::string input;     // bytes of the response being read
    };

    void open(Connection& c, std::size_t index) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) failErrno("socket");
        const int on = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Let connect pick the port per destination, not bind per address.
        ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr =
            htonl(INADDR_LOOPBACK +
                  static_cast<std::uint32_t>(index) % static_cast<std::uint32_t>(options_.sources));
        if (::bind(c.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            failErrno("bind");
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
            errno != EINPROGRESS) {
            failErrno("connect");
        }
        c.connecting = true;
        watch(c, index, EPOLL_CTL_ADD, EPOLLOUT);
    }

    void watch(const Connection& c, std::size_t index, int operation, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = index;
        if (::epoll_ctl(epoll_, operation, c.fd, &event) != 0) failErrno("epoll_ctl");
    }

    // The handshake has ended: send the first request and wait for answers.
    void connected(Connection& c, std::size_t index) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) failErrno("getsockopt");
        if (error != 0) {
            fail("connection " + std::to_string(index) + ": connect: " + std::strerror(error));
        }
        c.connecting = false;
        watch(c, index, EPOLL_CTL_MOD, EPOLLIN);
        send(c, index);
    }

    // The request goes out whole: it is far smaller than any socket buffer.
    void send(const Connection& c, std::size_t index) {
        const ssize_t n = ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(request_.size())) return;
        const std::string where = "connection " + std::to_string(index);
        if (n < 0) failErrno(where + ": send");
        fail(where + ": short send");
    }

    // Reads what has arrived; true once a whole expected response is in.
    bool receive(Connection& c, std::size_t index) {
        char buffer[4096];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        const std::string where = "connection " + std::to_string(index);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return false;
            failErrno(where + ": recv");
        }
        if (n == 0) fail(where + ": closed by the server");
        if (c.left == 0) fail(where + ": bytes nobody asked for");
        c.input.append(buffer, static_cast<std::size_t>(n));
        const std::size_t headEnd = c.input.find("\r\n\r\n");
        if (headEnd == std::string::npos) return false;
        const std::size_t size = headEnd + 4 + kBody.size();
        if (c.input.size() < size) return false;
        const std::string_view response(c.input);
        if (!headIsExpected(response.substr(0, headEnd + 2)) ||
            response.substr(headEnd + 4, kBody.size()) != kBody) {
            fail(where + ": unexpected response:\n" + c.input);
        }
        if (c.input.size() > size) fail(where + ": bytes after the response");
        c.input.clear();
        return true;
    }

    Options options_;
    std::string request_;
    int epoll_ = -1;
    std::vector<Connection> connections_;
};

}  // namespace

// Returns once a line or the end of standard input has come.
void waitForWord() {
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, kWaitLimitMs) != 1) fail("no word on standard input to go on");
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return;
    }
}

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    Client client(options);
    client.round(1);
    waitForWord();
    client.round(2);
    // The connections stay open until told, so that closing them is not part of what the
    // caller measures.
    waitForWord();
    return 0;
}
