#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test/captured_stderr.h"

namespace {

using base::testing::CapturedStderr;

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

#if defined(__linux__)
// The write requests to standard error of one thread, answered by the test instead of the
// kernel, so that a request can take fewer bytes than asked or be interrupted, as a pipe or a
// terminal may do: a seccomp filter on that thread hands each request to the test.
class ScriptedStderrWrites {
  public:
    // An answer: how many bytes a request takes (fewer than asked or all), or an interruption.
    static constexpr long kInterrupted = -1;
    static constexpr long kAll = -2;

    struct Outcome {
        std::string taken;               // the bytes the requests took, in order
        std::vector<std::size_t> asked;  // each request's count, in order
    };

    // Runs `work` on a thread whose write requests to standard error get `answers` in turn, and
    // kAll once they run out. Empty where this kernel or sandbox gives no such filter.
    static std::optional<Outcome> run(const std::vector<long>& answers,
                                      const std::function<void()>& work) {
        std::promise<int> listening;
        std::future<int> listener = listening.get_future();
        std::thread thread([&] {
            const int fd = interceptOwnStderrWrites();
            listening.set_value(fd);
            if (fd >= 0) work();
        });
        const int fd = listener.get();
        if (fd < 0) {
            thread.join();
            return std::nullopt;
        }
        Outcome outcome;
        // The thread's end, and with it the filter's, hangs the listener up.
        for (pollfd ready{fd, POLLIN, 0};
             ::poll(&ready, 1, 10'000) > 0 && (ready.revents & POLLIN);) {
            seccomp_notif request{};
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
            const std::size_t asked = request.data.args[2];
            const long answer =
                outcome.asked.size() < answers.size() ? answers[outcome.asked.size()] : kAll;
            outcome.asked.push_back(asked);
            seccomp_notif_resp response{};
            response.id = request.id;
            if (answer == kInterrupted) {
                response.error = -EINTR;
            } else {
                const std::size_t take =
                    answer == kAll ? asked : std::min(asked, static_cast<std::size_t>(answer));
                // Read as the kernel would, not as this thread's memory, which the writer owns.
                std::string bytes(take, '\0');
                iovec local{bytes.data(), take};
                iovec remote{
                    std::bit_cast<void*>(static_cast<std::uintptr_t>(request.data.args[1])), take};
                EXPECT_EQ(::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0),
                          static_cast<ssize_t>(take));
                outcome.taken += bytes;
                response.val = static_cast<std::int64_t>(take);
            }
            ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
        thread.join();
        ::close(fd);
        return outcome;
    }

  private:
    // A filter on the calling thread that hands its write(2) requests to descriptor 2 to the
    // listener it returns; -1 where there is none.
    static int interceptOwnStderrWrites() {
        const auto statement = [](std::uint16_t code, std::uint32_t k) {
            return sock_filter{code, 0, 0, k};
        };
        const auto jumpIfEqual = [](std::uint32_t k, std::uint8_t skipIfNot) {
            return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, skipIfNot, k};
        };
        // The descriptor's low word.
        const auto fdOffset = static_cast<std::uint32_t>(
            offsetof(seccomp_data, args) + (std::endian::native == std::endian::little ? 0 : 4));
        sock_filter filter[] = {
            statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            jumpIfEqual(SYS_write, 3),
            statement(BPF_LD | BPF_W | BPF_ABS, fdOffset),
            jumpIfEqual(STDERR_FILENO, 1),
            statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
        return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                          SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    }
};

// A write request that takes part of a line, or is interrupted, is followed by requests for the
// rest: the line comes out once, whole, nothing lost or doubled.
TEST(LineLogger, ShortOrInterruptedWritesGoOnWithTheRest) {
    struct Case {
        const char* name;
        std::vector<long> answers;
        std::vector<std::size_t> askedFromTheEnd;  // each request's count: the line's size less
    };
    constexpr long kInterrupted = ScriptedStderrWrites::kInterrupted;
    const Case cases[] = {
        {"ShortThenTheRest", {7}, {0, 7}},
        {"ShortOnesOneAfterAnother", {7, 1, 100}, {0, 7, 8, 108}},
        {"InterruptedBeforeAByte", {kInterrupted}, {0, 0}},
        {"InterruptedAfterAShortOne", {7, kInterrupted}, {0, 7, 7}},
    };
    // Bytes that differ from their neighbours, so that a misplaced restart shows.
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>('!' + i % 90);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ScriptedStderrWrites::Outcome> outcome =
            ScriptedStderrWrites::run(c.answers, [&] { base::log::println(text); });
        if (!outcome) GTEST_SKIP() << "no seccomp listener here to answer write requests";
        const std::size_t size = 20 + text.size() + 1;
        ASSERT_EQ(outcome->taken.size(), size) << outcome->taken;
        EXPECT_EQ(outcome->taken.substr(20), text + "\n");
        std::vector<std::size_t> asked;
        for (const std::size_t fromTheEnd : c.askedFromTheEnd) asked.push_back(size - fromTheEnd);
        EXPECT_EQ(outcome->asked, asked);
    }
}
#endif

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
