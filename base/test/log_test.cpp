/*
 * Runs the line logger with descriptor 2 pointed at a temporary file, then reads that file back.
 * The cases cover the line format, a change of time zone and whole lines under contention. fatal
 * ends its process, so it runs in the child of a death test. Expected stamps come from strftime,
 * not from the logger's own digit code.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures standard error in a temporary file for the lifetime of the object.
class CapturedStderr {
  public:
    // Redirects the descriptor and not the stderr stream, because the logger writes to
    // STDERR_FILENO directly. The duplicate in saved_ lets the destructor put the original back.
    CapturedStderr() {
        char path[] = "/tmp/log-test-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~CapturedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        // Opened by path, since fd_ shares its file offset with descriptor 2 and stands at the end
        // after a write.
        std::ifstream file(path_);
        std::stringstream all;
        all << file.rdbuf();
        return all.str();
    }

  private:
    int fd_;
    int saved_;
    std::string path_;
};

std::string stampOf(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return text;
}

TEST(LineLogger, PrefixesLocalDateAndTimeAndEndsTheLine) {
    struct Case {
        std::string text;
        std::string written;
    };
    // An empty text does not end with a newline, so it still yields a line holding just the stamp.
    // An inner newline passes through, and what follows it gets no stamp of its own.
    const Case cases[] = {{"/todos?page=2", "/todos?page=2\n"},
                          {"already ends\n", "already ends\n"},
                          {"", "\n"},
                          {"two\nlines", "two\nlines\n"}};
    for (const Case& c : cases) {
        CapturedStderr captured;
        const std::time_t before = std::time(nullptr);
        base::log::println(c.text);
        const std::time_t after = std::time(nullptr);
        const std::string line = captured.text();
        // The second may tick over between the clock reads; the stamp matches one of them.
        EXPECT_TRUE(line == stampOf(before) + c.written || line == stampOf(after) + c.written)
            << line;
    }
}

TEST(LineLogger, FollowsTheTimeZone) {
    const char* saved = std::getenv("TZ");
    // Copied before setenv can invalidate the pointer; afterwards the pointer serves just to tell
    // an unset TZ from an empty one.
    const std::string savedZone = saved ? saved : "";
    // A POSIX offset is what must be added to local time to reach UTC, so XYZ-13 runs thirteen
    // hours ahead: 12:00 UTC is stamped 01:00 of the next day.
    for (const char* zone : {"UTC0", "XYZ-13"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        // A new second forces the stamp to be formatted again in the new zone.
        const std::time_t start = std::time(nullptr);
        while (std::time(nullptr) == start)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        CapturedStderr captured;
        const std::time_t now = std::time(nullptr);
        base::log::println("x");
        const std::string line = captured.text();
        // Allows for the second changing between the clock read and the logger's own.
        EXPECT_TRUE(line == stampOf(now) + "x\n" || line == stampOf(now + 1) + "x\n")
            << zone << ": " << line;
    }
    if (saved) {
        ::setenv("TZ", savedZone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(LineLogger, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8, kLines = 2000;
    CapturedStderr captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string text =
                "thread " + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) base::log::println(text);
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::istringstream lines(captured.text());
    // The back-reference demands 199 more copies of the captured letter, so a piece of another
    // thread's line inside this one breaks the match.
    const std::regex whole(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} thread ([0-7]) ([a-h])\\2{199}");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80);
        // Ties number to letter: thread 3 must carry 'd', which is 'a' + 3.
        EXPECT_EQ(match[2].str()[0], 'a' + (match[1].str()[0] - '0'));
    }
    // 8 times 2000 gives 16000; a lost line would lower the count.
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(LineLoggerDeathTest, FatalWritesItsLineAndExitsWith1) {
    EXPECT_EXIT(base::log::fatal("listen tcp :8080: bind: address already in use"),
                ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :8080: bind: "
                "address already in use\n$");
}

}  // namespace
