// api-server as a process: start-up on port 8080, the listen failure, start-up with too few file
// descriptors, and accept failures when the process runs out of them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/descriptor_limits.h"
#include "tests/support/descriptors.h"
#include "tests/support/http_client.h"
#include "tests/support/port_watch.h"
#include "tests/support/server_process.h"

namespace {

using testing_support::Descriptors;
using testing_support::descriptorsOf;
using testing_support::json;
using testing_support::kTodoGet;
using testing_support::maskDate;
using testing_support::PortWatch;
using testing_support::RawClient;
using testing_support::ServerProcess;
using testing_support::startUpDescriptors;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 8080;

const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");

TEST(Startup, ServesIPv4AndIPv6OnOneSocket) {
    ::signal(SIGPIPE, SIG_IGN);
    ServerProcess server(API_SERVER_PATH);
    ASSERT_TRUE(server.waitUntilListening(kPort));
    for (const char* address : {"127.0.0.1", "::1"}) {
        // The loop opens a socket of the matching family per address; both must reach the one
        // server on the same port.
        const bool v6 = std::string(address) == "::1";
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Large enough and aligned for either address family; the length passed to connect() is
        // that of the one filled in.
        sockaddr_storage peer{};
        socklen_t length;
        if (v6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(kPort);
            ::inet_pton(AF_INET6, address, &in6.sin6_addr);
            length = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(peer);
            in4.sin_family = AF_INET;
            in4.sin_port = htons(kPort);
            ::inet_pton(AF_INET, address, &in4.sin_addr);
            length = sizeof in4;
        }
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), length), 0) << address;
        // Connection: close makes the server end the connection, which is what ends the receive
        // loop below.
        const std::string request = "GET /todos HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        std::string response;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            response.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << address << ": " << response;
    }
    // One line per request; the readiness probe and the start-up itself write none.
    const std::string log = server.waitForLogLines(2);
    // The whole log must be two stamped lines, one per address, so a stray line fails the match
    // too.
    EXPECT_TRUE(std::regex_match(log, std::regex("([0-9/]{10} [0-9:]{8} /todos\n){2}"))) << log;
}

TEST(Startup, PortInUseGivesOneFatalLineAndStatus1) {
    ServerProcess first(API_SERVER_PATH);
    ASSERT_TRUE(first.waitUntilListening(kPort));
    // Started once the first server is known to listen, so this is the one whose bind fails.
    ServerProcess second(API_SERVER_PATH);
    EXPECT_EQ(second.waitForExit(), 1);
    const std::string log = second.log();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, kStamp)) << log;
    // The search could match anywhere. Position 0 and the exact suffix together allow one stamped
    // line and nothing else.
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(match.suffix().str(), "listen tcp :8080: bind: address already in use\n");
}

TEST(Startup, VanishedLogReaderEndsTheServerBySigpipe) {
    ::signal(SIGPIPE, SIG_IGN);
    ServerProcess server(API_SERVER_PATH, {.brokenStderrIgnoringSigpipe = true});
    ASSERT_TRUE(server.waitUntilListening(kPort));
    RawClient client(kPort);
    // No response is read: writing the log line is expected to end the process, so an answer may
    // not come.
    client.send("GET /todos HTTP/1.1\r\nHost: x\r\n\r\n");  // the handler's log line
    // A status of -1 goes with an end by signal, which the next line names.
    EXPECT_EQ(server.waitForExit(), -1);
    EXPECT_EQ(server.termSignal(), SIGPIPE);
}

TEST(Startup, RunningOutOfDescriptorsDelaysAcceptsAndRecovers) {
    ::signal(SIGPIPE, SIG_IGN);
    // Enough descriptors for the workers' own, and a handful of connections.
    ServerProcess server(API_SERVER_PATH, {.fileLimit = 128});
    ASSERT_TRUE(server.waitUntilListening(kPort));

    std::vector<std::unique_ptr<RawClient>> clients;
    // The clients stay open and send nothing, so they use up descriptors without adding handler
    // lines to the log. 200 attempts exceed the limit of 128, and the loop stops early once the
    // fourth delay is logged.
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<RawClient>(kPort));
        if (server.log().find("retrying in 40ms") != std::string::npos) break;
        std::this_thread::sleep_for(2ms);
    }
    const std::string log = server.waitForLogLines(4, 3s);
    const std::string prefix =
        "http: Accept error: accept tcp [::]:8080: accept: too many open files; retrying in ";
    std::vector<std::string> delays;
    const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        const std::string text = (*it)[1].str();
        // With no request sent yet, a line other than an accept error is a failure.
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        delays.push_back(text.substr(prefix.size()));
    }
    ASSERT_GE(delays.size(), 4u) << log;
    // The delay doubles from 5 ms. More retries may have been logged by now, so the first four are
    // compared.
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 4),
              (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));

    // Free the descriptors: the server accepts the waiting connections and serves again.
    clients.clear();
    // The five seconds allowed for the answer leave room for a retry delay that is still running.
    RawClient after(kPort);
    after.send("GET /todos HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(after.readResponse(false, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
}

// The CPUs a thread of `pid` may run on, as /proc lists them ("0-1", "3").
std::string cpusOf(pid_t pid, const std::string& thread) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + thread + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Cpus_allowed_list:"))
            return line.substr(line.find_first_not_of(" \t", 18));
    }
    return "";
}

// Each loop runs on a CPU of its own, the i-th of the process's mask; the main thread, which only
// waits, keeps the whole mask.
TEST(Startup, EachLoopIsPinnedToACpuOfItsOwn) {
    ServerProcess server(API_SERVER_PATH, {.cpus = 2});
    ASSERT_TRUE(server.waitUntilListening(kPort)) << server.log();
    // The loops start once the port listens, and the main thread takes each loop's CPU while it
    // starts that loop: looked for until both loops are there and the main thread has its whole
    // mask back.
    std::string mask;
    std::set<int> loops;  // each loop's one CPU
    std::string other;    // a thread on neither the whole mask nor one CPU
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(1ms);
        loops.clear();
        other.clear();
        mask = cpusOf(server.pid(), std::to_string(server.pid()));
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(server.pid()) + "/task", error)) {
            // Threads on the whole mask are the main thread and a sanitizer's own.
            const std::string cpus = cpusOf(server.pid(), task.path().filename());
            if (cpus.empty() || cpus == mask) continue;
            if (cpus.find_first_not_of("0123456789") != std::string::npos) {
                other = cpus;
            } else {
                loops.insert(std::stoi(cpus));
            }
        }
        ASSERT_FALSE(error) << error.message();
    } while ((loops.size() < 2 || !other.empty()) && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(other, "") << "a thread on " << other << ", the process on " << mask;
    ASSERT_EQ(loops.size(), 2u) << "each loop on its own CPU";
    // The two CPUs of the mask, "a-b" or "a,b", each a loop's alone.
    const std::string first = std::to_string(*loops.begin());
    const std::string second = std::to_string(*std::next(loops.begin()));
    EXPECT_TRUE(mask == first + "-" + second || mask == first + "," + second) << mask;
}

// The delays of the accept error lines in `log`, in order ("5ms", "10ms", ...).
std::vector<std::string> acceptRetryDelays(const std::string& log) {
    const std::regex line(
        "[0-9/]{10} [0-9:]{8} http: Accept error: accept tcp \\[::\\]:8080: "
        "accept: too many open files; retrying in ([0-9]+m?s)\n");
    std::vector<std::string> delays;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        delays.push_back((*it)[1].str());
    }
    return delays;
}

// After a connection is accepted, the next shortage starts a new round of back-off at 5 ms: the
// delays are rounds of 5, 10, 20 ... 1000 ms, each beginning anew. One loop, so that one accepter
// writes every line.
TEST(Startup, AcceptBackOffStartsAgainAfterASuccess) {
    ::signal(SIGPIPE, SIG_IGN);
    ServerProcess server(API_SERVER_PATH, {.fileLimit = 64, .cpus = 1});
    ASSERT_TRUE(server.waitUntilListening(kPort));
    const auto countOf = [&](const std::string& delay) {
        const std::vector<std::string> delays = acceptRetryDelays(server.log());
        return std::count(delays.begin(), delays.end(), delay);
    };
    // Connects until the log shows `rounds` rounds begun and one step beyond the first delay.
    const auto shortOfDescriptors = [&](long rounds) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 300 && (countOf("5ms") < rounds || countOf("10ms") < rounds); ++i) {
            clients.push_back(std::make_unique<RawClient>(kPort));
            std::this_thread::sleep_for(2ms);
        }
        return clients;
    };
    const auto servesAgain = [&] {
        RawClient after(kPort);
        after.send("GET /todos HTTP/1.1\r\nHost: x\r\n\r\n");
        return after.readResponse(false, 5s).starts_with("HTTP/1.1 200 OK\r\n");
    };

    shortOfDescriptors(1).clear();  // the clients of the first round leave
    ASSERT_TRUE(servesAgain());     // accepted: the next shortage is a new round
    shortOfDescriptors(2).clear();
    ASSERT_TRUE(servesAgain());

    const std::vector<std::string> delays = acceptRetryDelays(server.log());
    const std::vector<std::string> steps = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                            "160ms", "320ms", "640ms", "1s"};
    ASSERT_FALSE(delays.empty()) << server.log();
    std::size_t step = 0;
    long rounds = 0;
    for (const std::string& delay : delays) {
        if (delay == "5ms") {
            step = 0;
            ++rounds;
        } else {
            step = std::min(step + 1, steps.size() - 1);
        }
        ASSERT_EQ(delay, steps[step]) << server.log();
    }
    EXPECT_GE(rounds, 2) << server.log();
}

// --- start-up with few descriptors ---

const std::string kGetTodos = "GET /todos HTTP/1.1\r\nHost: x\r\n\r\n";

// With too few descriptors for everything it needs to serve, the server ends before its port
// ever accepts a connection, with one fatal line that names the shortage, and status 1.
TEST(Startup, TooFewDescriptorsEndItBeforeThePortAccepts) {
    if (testing_support::kTypeChecksNeedDescriptors) {
        GTEST_SKIP() << "UBSan's vptr check ends a process short of descriptors on its own";
    }
    const std::optional<Descriptors> needs = startUpDescriptors(API_SERVER_PATH);
    if (!needs) GTEST_SKIP() << "the server's descriptors cannot be read here";
    testing_support::expectShortStartUpsToEnd(API_SERVER_PATH, *needs);
}

// Once the port accepts, the server holds every descriptor it will hold for itself, so that what
// a limit leaves is room for clients: a client that stays idle does not keep the next one from
// being served.
TEST(Startup, OnceThePortAcceptsItsDescriptorsAreFinal) {
    const std::optional<Descriptors> needs = startUpDescriptors(API_SERVER_PATH);
    if (!needs) GTEST_SKIP() << "the server's descriptors cannot be read here";
    std::atomic<pid_t> pid{-1};
    std::optional<Descriptors> atFirstAccept;
    // The watch's first connection stays open, idle, to the end of the test.
    PortWatch watch(kPort, [&] {
        while (pid.load() < 0) std::this_thread::yield();
        atFirstAccept = descriptorsOf(pid.load());
    });
    // Room for the idle client, the next one and two more: a process with no descriptor free
    // fails every accept, whether or not a connection waits, and the sanitizer build's type
    // checks may want two for a moment (kTypeChecksNeedDescriptors).
    ServerProcess server(API_SERVER_PATH,
                         {.fileLimit = needs->highest + 5, .cpus = testing_support::kStartUpCpus});
    pid = server.pid();
    ASSERT_TRUE(watch.waitForAccept()) << server.log();
    ASSERT_TRUE(atFirstAccept.has_value());

    RawClient next(kPort);
    next.send(kGetTodos);
    EXPECT_EQ(maskDate(next.readResponse(false, 1s)), json("200 OK", kTodoGet));
    const std::optional<Descriptors> serving = descriptorsOf(server.pid());
    ASSERT_TRUE(serving.has_value());
    EXPECT_EQ(atFirstAccept->own, serving->own)
        << "at the first accept, and once serving: the port accepted before start-up was over";
    const std::string log = server.waitForLogLines(1);
    EXPECT_TRUE(std::regex_match(log, std::regex("[0-9/]{10} [0-9:]{8} /todos\n"))) << log;
}

// The local time zone is read at start-up: a line logged when no descriptor is left to read it
// with is stamped in local time all the same.
TEST(Startup, TheTimeZoneIsReadAtStartUp) {
    // Five hours and 45 minutes ahead of UTC all year: no stamp in UTC passes for it.
    const std::string zone = "Asia/Kathmandu";
    constexpr long kAheadOfUtc = (5 * 60 + 45) * 60;
    ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/" + zone))
        << "no time zone data: scripts/deps.sh test installs it (tzdata)";
    const std::optional<Descriptors> needs = startUpDescriptors(API_SERVER_PATH);
    if (!needs) GTEST_SKIP() << "the server's descriptors cannot be read here";
    ServerProcess server(API_SERVER_PATH, {.fileLimit = needs->highest + 4,
                                           .environment = {"TZ=" + zone},
                                           .cpus = testing_support::kStartUpCpus});
    ASSERT_TRUE(server.waitUntilListening(kPort)) << server.log();
    // The readiness probe's connection is gone first, so that its descriptor is not freed later.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (std::optional<Descriptors> held = descriptorsOf(server.pid());
         !held || held->connections != 0; held = descriptorsOf(server.pid())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probe's connection stayed";
        std::this_thread::sleep_for(1ms);
    }
    // Idle clients until no descriptor is left: the next accept fails, and that is logged.
    std::vector<std::unique_ptr<RawClient>> idle;
    while (server.waitForLogLines(1, 20ms).empty()) {
        ASSERT_LT(idle.size(), 64u) << "the server took every client without running out";
        idle.push_back(std::make_unique<RawClient>(kPort));
    }
    // And a request's line, while still none is free.
    idle.front()->send(kGetTodos);
    EXPECT_EQ(maskDate(idle.front()->readResponse()), json("200 OK", kTodoGet));
    const std::string log = server.waitForLogLines(2);
    const std::time_t now = std::time(nullptr);
    ASSERT_NE(log.find(" /todos\n"), std::string::npos) << log;
    for (std::size_t line = 0; line < log.size(); line = log.find('\n', line) + 1) {
        std::tm stamp{};
        ASSERT_NE(::strptime(log.c_str() + line, "%Y/%m/%d %H:%M:%S", &stamp), nullptr) << log;
        const long ahead = static_cast<long>(::timegm(&stamp) - now);
        EXPECT_TRUE(ahead > kAheadOfUtc - 5 && ahead <= kAheadOfUtc)
            << "a line is stamped " << ahead << " s ahead of UTC, " << zone << " is " << kAheadOfUtc
            << ": " << log.substr(line, log.find('\n', line) - line);
    }
}

}  // namespace
