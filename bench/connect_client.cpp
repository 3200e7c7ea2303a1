// Opens one connection per request to a loopback server, from several threads with blocking
// sockets, for a bounded time: each thread connects, sends one GET /todos, reads and checks the
// whole response, and ends the connection as MODE says, then starts the next.
//
//   connect_client PORT THREADS SECONDS MODE
//
// MODE: close (the client closes), reset (the client closes with SO_LINGER 0, so an RST goes
// instead of a FIN), server-close (the request carries "Connection: close", and the client waits
// for the server's FIN before it closes).
// Thread i connects from 127.0.0.(1 + i % 16): a connection the client closes stays in TIME_WAIT on
// the client's side, and one source address alone would soon have no port to reuse.
// Prints "C connections, E errors, S s" and, on standard error, the first error; exits 1 when
// there was one. Every socket has a 5 s timeout, so a server that does not answer (or does not
// close) ends the thread's run as an error, never a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBody = R"({"message": "GET method for todo requested"})";
constexpr int kTimeoutSeconds = 5;
constexpr unsigned kSources = 16;

enum class Ending { kClientCloses, kClientResets, kServerCloses };

struct Options {
    int port = 0;
    int threads = 0;
    double seconds = 0;
    Ending ending = Ending::kClientCloses;
};

[[noreturn]] void usage(const std::string& what) {
    std::fprintf(stderr,
                 "connect_client: %s\nusage: connect_client PORT THREADS SECONDS "
                 "close|reset|server-close\n",
                 what.c_str());
    std::exit(2);
}

long parseCount(std::string_view text, const char* what) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0) {
        usage(std::string("bad ") + what + ": " + std::string(text));
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    if (argc != 5) usage("four arguments expected");
    Options options;
    options.port = static_cast<int>(std::min(parseCount(argv[1], "port"), 65535L));
    options.threads = static_cast<int>(std::min(parseCount(argv[2], "thread count"), 4096L));
    char* end = nullptr;
    options.seconds = std::strtod(argv[3], &end);
    if (*end != '\0' || !(options.seconds > 0) || options.seconds > 3600) {
        usage(std::string("bad time: ") + argv[3]);
    }
    const std::string_view mode(argv[4]);
    if (mode == "close") {
        options.ending = Ending::kClientCloses;
    } else if (mode == "reset") {
        options.ending = Ending::kClientResets;
    } else if (mode == "server-close") {
        options.ending = Ending::kServerCloses;
    } else {
        usage("bad mode: " + std::string(mode));
    }
    return options;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// The body's length from a whole head that starts with a 200 status, or npos.
std::size_t contentLength(std::string_view head) {
    constexpr std::string_view kStatus = "HTTP/1.1 200 OK\r\n";
    if (!head.starts_with(kStatus)) return std::string_view::npos;
    std::size_t at = kStatus.size();
    while (at < head.size()) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at) break;
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::string_view::npos;
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (!equalsIgnoringCase(line.substr(0, colon), "content-length")) continue;
        std::size_t length = 0;
        const auto [stop, error] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc{} || stop != value.data() + value.size()) break;
        return length;
    }
    return std::string_view::npos;
}

// What the threads share: the count of connections made and the first error.
class Tally {
  public:
    void add(std::size_t connections) { connections_ += connections; }

    void error(const std::string& what) {
        const std::lock_guard lock(mutex_);
        if (errors_++ == 0) first_ = what;
    }

    std::size_t connections() const { return connections_; }
    std::size_t errors() const {
        const std::lock_guard lock(mutex_);
        return errors_;
    }
    std::string first() const {
        const std::lock_guard lock(mutex_);
        return first_;
    }

  private:
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::size_t errors_ = 0;
    std::string first_;
};

class Connector {
  public:
    Connector(const Options& options, Tally& tally) : options_(options), tally_(tally) {
        request_ = "GET /todos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options.port) +
                   (options.ending == Ending::kServerCloses ? "\r\nConnection: close" : "") +
                   "\r\n\r\n";
        server_.sin_family = AF_INET;
        server_.sin_port = htons(static_cast<std::uint16_t>(options.port));
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    // Makes connections from source address `source` until the deadline or the first error.
    void run(Clock::time_point deadline, unsigned source) const {
        std::size_t made = 0;
        while (Clock::now() < deadline) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                tally_.error(std::string("socket: ") + std::strerror(errno));
                break;
            }
            const std::string problem = exchange(fd, source);
            if (problem.empty() && options_.ending == Ending::kClientResets) {
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(fd);
            if (!problem.empty()) {
                tally_.error(problem);
                break;
            }
            ++made;
        }
        tally_.add(made);
    }

  private:
    // One request and its checked response on a new socket; empty, or what went wrong.
    std::string exchange(int fd, unsigned source) const {
        const timeval timeout{kTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // The port is chosen at connect, for the whole address pair, not at bind.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + source % kSources);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            return std::string("bind: ") + std::strerror(errno);
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
            return std::string("connect: ") + std::strerror(errno);
        }
        const ssize_t sent = ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(request_.size())) {
            return sent < 0 ? std::string("send: ") + std::strerror(errno) : "short send";
        }
        std::string input;
        std::size_t whole = std::string::npos;  // the response's size, once its head is in
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::string("recv: ") + std::strerror(errno);
            }
            if (n == 0) break;
            input.append(buffer, static_cast<std::size_t>(n));
            if (whole == std::string::npos) {
                const std::size_t headEnd = input.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                const std::size_t length =
                    contentLength(std::string_view(input).substr(0, headEnd + 2));
                if (length != kBody.size()) return "unexpected head:\n" + input.substr(0, headEnd);
                whole = headEnd + 4 + length;
            }
            if (input.size() > whole) return "bytes after the response";
            // With the server closing, the response is not done until its FIN has come.
            if (input.size() == whole && options_.ending != Ending::kServerCloses) break;
        }
        if (whole == std::string::npos || input.size() < whole) {
            return "closed by the server before the whole response";
        }
        if (std::string_view(input).substr(whole - kBody.size()) != kBody) {
            return "unexpected body: " + input.substr(whole - kBody.size());
        }
        return {};
    }

    const Options& options_;
    Tally& tally_;
    std::string request_;
    sockaddr_in server_{};
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    Tally tally;
    Connector connector(options, tally);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(options.threads));
    for (unsigned i = 0; i < static_cast<unsigned>(options.threads); ++i) {
        threads.emplace_back([&connector, deadline, i] { connector.run(deadline, i); });
    }
    for (std::thread& thread : threads) thread.join();
    const std::chrono::duration<double> took = Clock::now() - start;
    std::printf("%zu connections, %zu errors, %.3f s\n", tally.connections(), tally.errors(),
                took.count());
    if (tally.errors() == 0) return 0;
    std::fprintf(stderr, "connect_client: %s\n", tally.first().c_str());
    return 1;
}
