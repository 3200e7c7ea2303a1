#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures standard error in a temporary file for the lifetime of the object.
class CapturedStderr {
  public:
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
    const std::string savedZone = saved ? saved : "";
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
    const std::regex whole(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} thread ([0-7]) ([a-h])\\2{199}");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80);
        EXPECT_EQ(match[2].str()[0], 'a' + (match[1].str()[0] - '0'));
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Standard error on a pipe for the lifetime of the object, first filled so that the next write
// blocks until drain() reads it empty.
class BlockedStderr {
  public:
    BlockedStderr() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_ = ends[0];
        write_ = ends[1];
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(write_, STDERR_FILENO);
        const int flags = ::fcntl(write_, F_GETFL);
        ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        const std::string fill(4096, 'f');
        while (::write(write_, fill.data(), fill.size()) > 0) filled_ += fill.size();
        ::fcntl(write_, F_SETFL, flags);
    }
    ~BlockedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        if (write_ >= 0) ::close(write_);
        if (drainer_.joinable()) drainer_.join();
        ::close(read_);
    }
    // Reads everything from now on, on a thread of its own, until all writers are gone.
    void drain() {
        drainer_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) {
                const std::lock_guard guard(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    // Puts standard error back, and returns what was written after the filling once the reader
    // has read all of it.
    std::string finish() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(write_);
        write_ = -1;
        if (drainer_.joinable()) drainer_.join();
        const std::lock_guard guard(mutex_);
        return text_.substr(std::min(filled_, text_.size()));
    }

  private:
    int read_ = -1;
    int write_ = -1;
    int saved_ = -1;
    std::size_t filled_ = 0;
    std::thread drainer_;
    std::mutex mutex_;
    std::string text_;
};

// The texts of the lines in `written`, each without its stamp ("YYYY/MM/DD HH:MM:SS ").
std::vector<std::string> textsOf(const std::string& written) {
    std::istringstream lines(written);
    std::vector<std::string> texts;
    for (std::string line; std::getline(lines, line);) texts.push_back(line.substr(20));
    return texts;
}

// A thread whose lines are deferred does not wait for another thread's write: its lines are kept
// and written when the scope ends, whole and in order, after the line that held the lock.
TEST(LineLogger, DeferredLinesDoNotWaitForTheLock) {
    BlockedStderr stderrPipe;
    std::atomic<bool> blockedDone{false};
    std::thread blocked([&] {
        base::log::println("held");  // takes the lock and blocks in its write
        blockedDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(blockedDone);

    std::atomic<bool> returned{false};
    std::thread deferring([&] {
        const auto start = std::chrono::steady_clock::now();
        {
            const base::log::DeferWhileLocked defer(std::time(nullptr));
            base::log::println("first");
            base::log::println("second");
            // Both came back at once, though the lock is taken.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_FALSE(blockedDone);
            returned = true;
        }  // the kept lines are written here, once the lock is free
    });
    // Whatever happens, the pipe is drained after a while, so that the test ends.
    for (int i = 0; i < 200 && !returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stderrPipe.drain();
    deferring.join();
    blocked.join();
    EXPECT_EQ(textsOf(stderrPipe.finish()), (std::vector<std::string>{"held", "first", "second"}));
}

// A deferring thread keeps lines only up to its room (64 KiB); with more to say it waits for the
// lock, and then every line goes out whole and in order, long lines and short.
TEST(LineLogger, DeferredLinesBeyondTheRoomWaitForTheLock) {
    struct Case {
        const char* name;
        std::string text;
        int lines;  // together well beyond the room
    };
    const Case cases[] = {{"long lines", std::string(200, 'x'), 1000}, {"short lines", "", 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockedStderr stderrPipe;
        std::thread blocked([] { base::log::println("held"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic<int> logged{0};
        std::thread deferring([&] {
            const base::log::DeferWhileLocked defer(std::time(nullptr));
            for (int i = 0; i < c.lines; ++i) {
                base::log::println(c.text + std::to_string(i));
                ++logged;
            }
        });
        // Its room runs out: it stops short of the last line while the lock stays taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_GT(logged.load(), 0);
        EXPECT_LT(logged.load(), c.lines);
        stderrPipe.drain();
        deferring.join();
        blocked.join();
        std::vector<std::string> expected{"held"};
        for (int i = 0; i < c.lines; ++i) expected.push_back(c.text + std::to_string(i));
        EXPECT_EQ(textsOf(stderrPipe.finish()), expected);
    }
}

// Without a lock to wait for, a deferring thread writes each line at once.
TEST(LineLogger, DeferredLinesGoOutAtOnceWhenTheLockIsFree) {
    CapturedStderr captured;
    const base::log::DeferWhileLocked defer(std::time(nullptr));
    base::log::println("now");
    EXPECT_TRUE(captured.text().ends_with(" now\n")) << captured.text();
}

// A scope's lines carry the second its thread read for them, not the clock's; lines after it the
// clock's again.
TEST(LineLogger, LinesOfADeferringScopeCarryItsSecond) {
    const std::time_t then = 946'684'800;  // 2000-01-01 00:00:00 UTC
    CapturedStderr captured;
    {
        const base::log::DeferWhileLocked defer(then);
        base::log::println("then");
        base::log::println("still then");
    }
    const std::time_t before = std::time(nullptr);
    base::log::println("now");
    const std::time_t after = std::time(nullptr);
    const std::string expected = stampOf(then) + "then\n" + stampOf(then) + "still then\n";
    const std::string text = captured.text();
    EXPECT_TRUE(text == expected + stampOf(before) + "now\n" ||
                text == expected + stampOf(after) + "now\n")
        << text;
}

TEST(LineLoggerDeathTest, FatalWritesItsLineAndExitsWith1) {
    EXPECT_EXIT(base::log::fatal("listen tcp :8080: bind: address already in use"),
                ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :8080: bind: "
                "address already in use\n$");
}

}  // namespace
