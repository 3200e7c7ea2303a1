/*
 * Turns a ":PORT" string into a listening, non-blocking TCP socket owned by a Listener. open()
 * parses the port and runs the socket steps for IPv6 first, then once more for IPv4 if dual-stack
 * is what failed. The steps report failure through a name and errno, which open() joins into one
 * error text. The descriptor belongs to open() until a Listener takes it over, and that object
 * closes it.
 */
#include "http/server/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "http/backends/socket.h"

#if defined(__APPLE__) || defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace http {

int maxListenBacklog() {
    long configured = 0;
#if defined(__linux__)
    std::ifstream file("/proc/sys/net/core/somaxconn");
    if (!(file >> configured)) configured = 0;
#elif defined(__APPLE__) || defined(__FreeBSD__)
    int value = 0;
    size_t size = sizeof value;
    if (::sysctlbyname("kern.ipc.somaxconn", &value, &size, nullptr, 0) == 0) configured = value;
#endif
    // Zero stands for a limit that could not be read, so both cases end in the same default.
    if (configured <= 0) return 128;
    return configured > 65'535 ? 65'535 : static_cast<int>(configured);
}

namespace {

// F_SETFL replaces all status flags, hence the read first to keep those already set.
bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Opens, configures, binds and starts listening; on failure returns the failing step's name and
// leaves errno set. `noDualStack` tells that IPv6 with IPv4-mapped addresses is unavailable.
const char* openSocket(int family, std::uint16_t port, int& fd, bool& noDualStack) {
    // `fd` is an output even when a later step fails: the caller has to close it if it is not
    // negative.
    fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        noDualStack = family == AF_INET6 && errno == EAFNOSUPPORT;
        return "socket";
    }
    if (!setNonBlocking(fd)) return "setnonblock";
    const int on = 1, off = 0;
    // Switching IPV6_V6ONLY off lets the one socket take IPv4 clients too; it must happen before
    // bind().
    if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        noDualStack = true;
        return "setsockopt";
    }
    // Set before bind(), so that a restarted server can take its port again while old connections
    // linger in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return "setsockopt";
    setConnectionOptions(fd);  // for the accepted sockets to inherit

    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_any;
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_ANY);
        in4.sin_port = htons(port);
        length = sizeof in4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return "bind";
    if (::listen(fd, maxListenBacklog()) != 0) return "listen";
    return nullptr;
}

// Asks the socket itself, because for port 0 the system picks the number during bind().
std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

}  // namespace

Result<Listener> Listener::open(std::string_view address) {
    unsigned port = 0;
    // An address without the leading colon, such as "localhost:80", yields no digits and is
    // rejected below.
    const std::string_view digits = address.starts_with(':') ? address.substr(1) : "";
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The end check refuses trailing characters: ":80x" parses as 80 but stops before the "x".
    // ":65536" parses whole and fails the range check.
    if (digits.empty() || status != std::errc{} || end != digits.data() + digits.size() ||
        port > 65'535) {
        return Error("listen tcp " + std::string(address) + ": address " + std::string(address) +
                     ": missing or invalid port");
    }

    int fd = -1;
    int family = AF_INET6;
    bool noDualStack = false;
    const char* failedStep = openSocket(family, static_cast<std::uint16_t>(port), fd, noDualStack);
    // Only missing dual-stack support leads to a second try; a port already in use, for example,
    // is reported as it is.
    if (failedStep != nullptr && noDualStack) {
        if (fd >= 0) ::close(fd);
        family = AF_INET;
        failedStep = openSocket(family, static_cast<std::uint16_t>(port), fd, noDualStack);
    }
    if (failedStep != nullptr) {
        // close() may change errno, so the failing step's value is kept first.
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        return Error("listen tcp " + std::string(address) + ": " + failedStep + ": " +
                     systemErrorText(saved));
    }
    Listener listener;
    listener.fd_ = fd;
    listener.port_ = boundPort(fd);
    listener.localAddress_ =
        (family == AF_INET6 ? "[::]:" : "0.0.0.0:") + std::to_string(listener.port_);
    return listener;
}

// The source gives up its descriptor, otherwise both destructors would close the same number.
Listener::Listener(Listener&& other) noexcept
    : fd_(other.fd_), port_(other.port_), localAddress_(std::move(other.localAddress_)) {
    other.fd_ = -1;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace http
