// The listener as the loops accept from it: an accepted connection carries the connection
// options without a call of its own where the system copies them from the listener.

#include "http/server/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/backends/socket.h"

namespace {

int option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

TEST(Listener, AnAcceptedConnectionCarriesTheConnectionOptions) {
    http::Result<http::Listener> listener = http::Listener::open(":0");
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.value().port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pollfd waiting{listener.value().fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    const int accepted = http::acceptConnection(listener.value().fd());
    ASSERT_GE(accepted, 0);

    EXPECT_NE(option(accepted, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(accepted, SOL_SOCKET, SO_KEEPALIVE), 0);
#if defined(TCP_KEEPIDLE)
    EXPECT_EQ(option(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 15);
#endif
#if defined(TCP_KEEPINTVL)
    EXPECT_EQ(option(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 15);
#endif
    EXPECT_NE(::fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
    // The client's end has none of them: they are the server's.
    EXPECT_EQ(option(client, SOL_SOCKET, SO_KEEPALIVE), 0);
    ::close(accepted);
    ::close(client);
}

}  // namespace
