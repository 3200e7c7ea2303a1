// The accept errors every loop shares: which failures are retried at once, after the back-off or
// never, the accept-error lines and delays, and the one pause the loops share.

#include "http/loop/accept_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test/captured_stderr.h"

namespace {

using namespace std::chrono_literals;
using Kind = http::AcceptSource::Retry::Kind;
using Clock = http::AcceptSource::Clock;

// The fake clock the sources of these tests read.
Clock::time_point fakeNow;
Clock::time_point readFakeClock() {
    return fakeNow;
}

// Captures standard error, where the accept-error lines go.
class CapturedStderr : public base::testing::CapturedStderr {
  public:
    // The texts of the lines written so far, without their time stamps.
    std::vector<std::string> lines() const {
        std::istringstream all(text());
        std::vector<std::string> texts;
        for (std::string line; std::getline(all, line);) {
            texts.push_back(line.size() > 20 ? line.substr(20) : line);
        }
        return texts;
    }
};

const std::string kShortageLine =
    "http: Accept error: accept tcp [::]:8080: accept: too many open files; retrying in ";

class AcceptSourceTest : public ::testing::Test {
  protected:
    void SetUp() override { fakeNow = Clock::time_point{} + 1h; }

    http::AcceptSource source_{3, "[::]:8080", readFakeClock};
};

TEST_F(AcceptSourceTest, EachFailureIsRetriedAtOnceAfterTheBackOffOrNever) {
    struct Case {
        int error;
        Kind kind;
        const char* failure;  // of a listener that cannot go on
    };
    const Case cases[] = {
        {EINTR, Kind::now, ""},
        {ECONNABORTED, Kind::now, ""},
        {EPROTO, Kind::now, ""},
        {ENETUNREACH, Kind::now, ""},
        {EMFILE, Kind::at, ""},
        {ENFILE, Kind::at, ""},
        {ENOBUFS, Kind::at, ""},
        {ENOMEM, Kind::at, ""},
        {ETIMEDOUT, Kind::at, ""},
        {EBADF, Kind::never, "accept tcp [::]:8080: accept: bad file descriptor"},
        {EINVAL, Kind::never, "accept tcp [::]:8080: accept: invalid argument"},
        {ENOTSOCK, Kind::never, "accept tcp [::]:8080: accept: socket operation on non-socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        http::AcceptSource source(3, "[::]:8080", readFakeClock);
        const CapturedStderr log;
        const http::AcceptSource::Retry retry = source.onFailed(c.error);
        EXPECT_EQ(retry.kind, c.kind);
        EXPECT_EQ(retry.failure ? retry.failure->text() : "", c.failure);
        if (c.kind == Kind::at) {
            EXPECT_EQ(retry.when, fakeNow + 5ms);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.lines()[0].ends_with("; retrying in 5ms")) << log.lines()[0];
        } else {
            EXPECT_TRUE(log.lines().empty());  // the fatal line is the server's, once
        }
    }
}

// Failure after failure, each once the pause before it is over: the delay doubles up to 1 s.
TEST_F(AcceptSourceTest, TheDelayDoublesUpToOneSecond) {
    const CapturedStderr log;
    const std::vector<std::string> delays = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s",   "1s"};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        const http::AcceptSource::Retry retry = source_.onFailed(EMFILE);
        ASSERT_EQ(retry.kind, Kind::at);
        fakeNow = retry.when;
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), delays.size());
    for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(lines[i], kShortageLine + delays[i]);
}

// The loops share one pause: a failure during it waits for its end without a line, and an
// accept made before the pause began (by another loop, reported during the pause or after it)
// does not end the back-off; one made after the pause does.
TEST_F(AcceptSourceTest, TheLoopsShareOnePauseAndASuccessAfterItStartsAgain) {
    const CapturedStderr log;
    const unsigned beforeThePause = source_.pauses();
    const Clock::time_point first = source_.onFailed(EMFILE).when;
    fakeNow += 2ms;
    const http::AcceptSource::Retry joined = source_.onFailed(ENFILE);
    EXPECT_EQ(joined.kind, Kind::at);
    EXPECT_EQ(joined.when, first);
    source_.onAccepted(beforeThePause);
    source_.onAccepted(source_.pauses());  // made during the pause
    fakeNow = first;
    source_.onAccepted(beforeThePause);  // reported late
    EXPECT_EQ(source_.onFailed(EMFILE).when, first + 10ms);
    fakeNow = first + 10ms;
    source_.onAccepted(source_.pauses());
    EXPECT_EQ(source_.onFailed(EMFILE).when, first + 15ms);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kShortageLine + "5ms", kShortageLine + "10ms",
                                                     kShortageLine + "5ms"}));
}

}  // namespace
