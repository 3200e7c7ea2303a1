/*
 * Talks to a server over a plain TCP socket and builds the responses that tests expect from it.
 * Receiving goes through readMore, which appends to buffer_ and records in ending_ how the
 * connection ended; the reading methods then take their bytes from buffer_, so what follows one
 * response is kept for the next read. Each time limit becomes one deadline for the whole call, not
 * a fresh wait for every chunk. Expected texts carry a masked date, so a real response has to pass
 * through maskDate before it is compared with them.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

namespace testing_support {

using Clock = std::chrono::steady_clock;

#if defined(MSG_NOSIGNAL)
// Makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE, which would end
// the test program.
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // the tests ignore SIGPIPE
#endif

RawClient::RawClient(std::uint16_t port, const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd_);
        // A client that could not connect stays usable as an object: its reads return nothing and
        // its destructor closes nothing.
        fd_ = -1;
        return;
    }
    // Without this, a small piece of a request could be held back until the piece before it was
    // acknowledged.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Blocks until the kernel has taken all bytes. An error ends it silently, so a test learns of a
// lost connection from its next read.
void RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kNoSignal);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int RawClient::sendNow(std::string_view bytes) {
    for (;;) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kNoSignal | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == ECONNRESET || errno == EPIPE) ending_ = Ending::reset;
            return errno;
        }
        // A partial send also gives EAGAIN: if 10 of 20 bytes were taken, those 10 are on their
        // way and the caller is not told how many.
        return static_cast<std::size_t>(n) == bytes.size() ? 0 : EAGAIN;
    }
}

bool RawClient::sendWithin(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kNoSignal | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // After a return of 0 errno is stale, so that case is tested before errno is looked at.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Responses are read while waiting for room, because a server blocked on writing them
        // might never read the rest of the request. Once the connection has ended, POLLIN would be
        // ready at every poll and make this loop spin, so it is left out.
        pollfd watched{fd_,
                       static_cast<short>(ending_ != Ending::none ? POLLOUT : POLLOUT | POLLIN), 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        if ((watched.revents & POLLIN) != 0) readMore(deadline);
    }
    return true;
}

void RawClient::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

// Adds at most one chunk to buffer_ and returns true only if it did. After false, ending_ tells an
// ended connection from a deadline that passed, for which it stays none.
bool RawClient::readMore(Clock::time_point deadline) {
    if (ending_ != Ending::none || fd_ < 0) return false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd_, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ending_ = n == 0 ? Ending::clean : Ending::reset;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

// On a timeout or an early end it returns an empty string and leaves the partial bytes in buffer_.
std::string RawClient::readResponse(bool headRequest, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(deadline)) return {};
    }
    headEnd += 4;
    std::size_t bodySize = 0;
    static const std::regex lengthLine("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase);
    std::smatch match;
    const std::string head = buffer_.substr(0, headEnd);
    // Without a Content-Length, or for a HEAD request, the response ends at the blank line. With a
    // head of 100 bytes and a length of 25, the first 125 bytes are taken.
    if (!headRequest && std::regex_search(head, match, lengthLine)) {
        bodySize = std::stoul(match[1].str());
    }
    while (buffer_.size() < headEnd + bodySize) {
        if (!readMore(deadline)) return {};
    }
    std::string response = buffer_.substr(0, headEnd + bodySize);
    buffer_.erase(0, headEnd + bodySize);
    return response;
}

std::string RawClient::readUntilClosed(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (readMore(deadline)) {
    }
    std::string all = std::move(buffer_);
    buffer_.clear();
    return all;
}

// Unread bytes give none even when the connection has ended, so a test must read the responses it
// expects before it asks.
Ending RawClient::closedWithin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (readMore(deadline)) {
    }
    return buffer_.empty() ? ending_ : Ending::none;
}

// May return more than size, since whole chunks are taken, or less if the end or the deadline
// comes first.
std::string RawClient::readAtLeast(std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (buffer_.size() < size && readMore(deadline)) {
    }
    std::string all = std::move(buffer_);
    buffer_.clear();
    return all;
}

void RawClient::reset() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes close send an RST instead of a FIN.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
}

std::ostream& operator<<(std::ostream& out, Ending ending) {
    switch (ending) {
        case Ending::none:
            return out << "no end";
        case Ending::clean:
            return out << "a clean end (FIN)";
        case Ending::reset:
            return out << "a reset (RST)";
    }
    return out;
}

// Only a well-formed date is masked, so a malformed one stays in place and fails the comparison.
std::string maskDate(std::string response) {
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "GMT\r\n");
    return std::regex_replace(response, date, "\r\nDate: *\r\n");
}

// An empty body stands for the status text itself, so "400 Bad Request" appears both in the status
// line and as the body.
std::string rawError(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(body.empty() ? status : body);
}

// The comparison is exact, so the order of the header lines matters as much as their values. An
// empty connection leaves that header out.
std::string json(std::string_view status, std::string_view body, std::string_view version,
                 std::string_view connection) {
    std::string response = std::string(version) + " " + std::string(status) +
                           "\r\nContent-Type: application/json\r\nDate: *\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
    if (!connection.empty()) response += "Connection: " + std::string(connection) + "\r\n";
    return response + "\r\n" + std::string(body);
}

}  // namespace testing_support
