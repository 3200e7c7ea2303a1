#include "tests/support/descriptor_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>

#include "tests/support/http_client.h"
#include "tests/support/port_watch.h"
#include "tests/support/server_process.h"

namespace testing_support {

namespace {

constexpr std::uint16_t kPort = 8080;

}  // namespace

std::optional<Descriptors> startUpDescriptors(const std::string& program) {
    ServerProcess server(program);
    if (!server.waitUntilListening(kPort)) {
        ADD_FAILURE() << "the server did not start: " << server.log();
        return std::nullopt;
    }
    RawClient client(kPort);
    client.send("GET /todos HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(maskDate(client.readResponse()), json("200 OK", kTodoGet));
    return descriptorsOf(server.pid());
}

void expectShortStartUpsToEnd(const std::string& program, long needed) {
    std::set<long> limits;
    for (long limit = 4; limit < 8; ++limit) limits.insert(limit);
    limits.insert((4 + needed) / 2);
    for (long limit = needed - 4; limit < needed; ++limit) limits.insert(limit);
    const std::regex fatal(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]*: too many open files\n");
    for (const long limit : limits) {
        if (limit < 4 || limit >= needed) continue;
        SCOPED_TRACE(::testing::Message() << "at most " << limit << " descriptors of " << needed);
        PortWatch watch(kPort);
        ServerProcess server(program, {.fileLimit = limit});
        EXPECT_EQ(server.waitForExit(), 1);
        watch.stop();
        EXPECT_FALSE(watch.accepted()) << "the port accepted before start-up failed";
        EXPECT_TRUE(std::regex_match(server.log(), fatal)) << server.log();
    }
}

}  // namespace testing_support
