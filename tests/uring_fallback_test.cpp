// The choice of event loop at start-up: the ring where io_uring works, epoll where a seccomp
// filter refuses io_uring_setup, with the same answer and log either way; and no epoll where the
// ring only lacks descriptors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "base/log.h"
#include "http/backends/uring_backend.h"
#include "http/protocol/limits.h"
#include "http/protocol/router.h"
#include "tests/support/descriptor_limits.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace {

using testing_support::RawClient;
using testing_support::ServerProcess;

constexpr std::uint16_t kPort = 8080;

// The process's io_uring instances, one per worker when the ring serves; none where a sandbox
// keeps its descriptors from being read. A descriptor closed between the listing and its reading
// (a connection the server ends just then, as it does later under load) is passed over.
std::optional<int> ringCount(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return std::nullopt;
    int rings = 0;
    int read = 0;
    for (const auto& entry : entries) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error) continue;
        ++read;
        if (target == "anon_inode:[io_uring]") ++rings;
    }
    if (read == 0) return std::nullopt;
    return rings;
}

struct Case {
    const char* name;
    const char* program;
    bool rings;
};

// Why the server's io_uring loop cannot be set up in this process (a container's seccomp profile,
// kernel.io_uring_disabled, an older kernel), or an empty string where it can: the server makes
// the same attempt at start-up.
std::string ringRefusal() {
    const http::Router router(base::log::println);
    const auto loop = http::openUringLoop(router, http::Limits{}, nullptr, nullptr);
    return loop.ok() ? std::string() : loop.error().text();
}

class Backend : public ::testing::TestWithParam<Case> {};

TEST_P(Backend, ServesTheSameAnswerAndLogLine) {
    if (GetParam().rings) {
        const std::string refusal = ringRefusal();
        if (!refusal.empty()) GTEST_SKIP() << "no io_uring loop here: " << refusal;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The rings' locked memory is the budget of all of this user's processes: servers of tests
    // running beside this one can spend it while this server starts, which then rightly serves
    // on epoll. Another start is tried, so that only a server that never sets up a ring fails.
    constexpr int kStarts = 5;
    for (int start = 1;; ++start) {
        ServerProcess server(GetParam().program);
        ASSERT_TRUE(server.waitUntilListening(kPort)) << server.log();

        RawClient client(kPort);
        client.send("GET /todos HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(testing_support::maskDate(client.readResponse(false)),
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: *\r\n"
                  "Content-Length: 44\r\n\r\n{\"message\": \"GET method for todo requested\"}");
        const std::string log = server.waitForLogLines(1);
        EXPECT_TRUE(log.ends_with(" /todos\n")) << log;
        // The workers exist once one has answered: the socket listens before they start.
        const std::optional<int> rings = ringCount(server.pid());
        if (!rings) GTEST_SKIP() << "the server's descriptors cannot be read here";
        if (*rings > 0 || !GetParam().rings || start == kStarts) {
            EXPECT_EQ(*rings > 0, GetParam().rings) << "in " << start << " starts";
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StartUp, Backend,
                         ::testing::Values(Case{"Ring", RING_API_SERVER_PATH, true},
                                           Case{"SeccompRefusesTheRing", API_SERVER_PATH, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// A ring that cannot be set up for want of descriptors is a shortage, not a kernel without
// io_uring: the server ends with the fatal line instead of serving on epoll. Here epoll is refused
// as well, so that an attempt to fall back would name epoll's failure, not the shortage.
TEST(StartUp, ARingShortOfDescriptorsEndsTheServer) {
    if (testing_support::kTypeChecksNeedDescriptors) {
        GTEST_SKIP() << "UBSan's vptr check ends a process short of descriptors on its own";
    }
    const std::string refusal = ringRefusal();
    if (!refusal.empty()) GTEST_SKIP() << "no io_uring loop here: " << refusal;
    const std::optional<testing_support::Descriptors> needs =
        testing_support::startUpDescriptors(RING_API_SERVER_PATH);
    if (!needs) GTEST_SKIP() << "the server's descriptors cannot be read here";
    testing_support::expectShortStartUpsToEnd(RING_WITHOUT_EPOLL_PATH, *needs);
}

}  // namespace
