/*
 * Measures the descriptors a server holds once it serves, then starts it again under limits below
 * that number. Both steps use the same number of CPUs, so that the measured need fits the later
 * runs. Each of those runs is watched from before the server starts, and ends either in a fatal
 * exit or in a comparison of the descriptors held at the first accept with those held a little
 * later.
 */
#include "tests/support/descriptor_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/port_watch.h"
#include "tests/support/server_process.h"

namespace testing_support {

namespace {

constexpr std::uint16_t kPort = 8080;
using Clock = std::chrono::steady_clock;

}  // namespace

std::optional<Descriptors> startUpDescriptors(const std::string& program) {
    ServerProcess server(program, {.cpus = kStartUpCpus});
    if (!server.waitUntilListening(kPort)) {
        ADD_FAILURE() << "the server did not start: " << server.log();
        return std::nullopt;
    }
    // The client is still connected when the descriptors are read, but its socket on the server's
    // side counts among the connections and so does not raise the measured need.
    RawClient client(kPort);
    client.send("GET /todos HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(maskDate(client.readResponse()), json("200 OK", kTodoGet));
    return descriptorsOf(server.pid());
}

void expectShortStartUpsToEnd(const std::string& program, const Descriptors& needs) {
    // Numbers start at 0, so a highest descriptor of 20 needs a limit of 21.
    const long needed = needs.highest + 1;
    std::set<long> limits;
    for (long limit = 4; limit < 8; ++limit) limits.insert(limit);
    // With 21 needed, the limits are 4 to 7, then 12, then 17 to 20. The set drops repeats where
    // the ranges meet.
    limits.insert((4 + needed) / 2);
    for (long limit = needed - 4; limit < needed; ++limit) limits.insert(limit);
    const std::regex fatal(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]*: too many open files\n");
    for (const long limit : limits) {
        // A small need pushes the ranges past their bounds: with 7 needed, the limits 3 and 7 are
        // skipped.
        if (limit < 4 || limit >= needed) continue;
        SCOPED_TRACE(::testing::Message() << "at most " << limit << " descriptors of " << needed);
        // The watch may call back before the server's constructor has returned, so the callback
        // spins until the pid is stored here.
        std::atomic<pid_t> pid{-1};
        std::optional<Descriptors> atAccept;
        PortWatch watch(kPort, [&] {
            while (pid.load() < 0) std::this_thread::yield();
            atAccept = descriptorsOf(pid.load());
        });
        ServerProcess server(program, {.fileLimit = limit, .cpus = kStartUpCpus});
        pid = server.pid();
        const auto deadline = Clock::now() + 5s;
        int status = -1;
        while ((status = server.waitForExit(1ms)) < 0 && server.termSignal() == 0 &&
               !watch.accepted() && Clock::now() < deadline) {
        }
        if (status < 0 && server.termSignal() == 0 && watch.accepted()) {
            // Serving, unless it fails after all: then the port opened too soon.
            std::this_thread::sleep_for(200ms);
            ASSERT_EQ(server.waitForExit(1ms), -1) << "the port accepted before start-up failed";
            const std::optional<Descriptors> serving = descriptorsOf(server.pid());
            ASSERT_TRUE(atAccept && serving);
            EXPECT_EQ(atAccept->own, serving->own) << "the port accepted before start-up was over";
            std::printf(
                "at most %ld descriptors: the server runs loops other than those measured\n",
                limit);
            continue;
        }
        // A server killed by a signal, or neither ended nor accepting after five seconds, also
        // gets here, with a status below 0 that fails this check.
        EXPECT_EQ(status, 1);
        watch.stop();
        EXPECT_FALSE(watch.accepted()) << "the port accepted before start-up failed";
        EXPECT_TRUE(std::regex_match(server.log(), fatal)) << server.log();
    }
}

}  // namespace testing_support
