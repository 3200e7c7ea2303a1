// The wire fixture's check at the end of every wire test, against stand-in servers (shell
// scripts): a server that ended, or wrote a sanitizer report, fails the test it served.

#include "tests/support/server_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

using testing_support::sanitizerReport;
using testing_support::ServerProcess;
using namespace std::chrono_literals;

// The first line of each sanitizer's report, as the runtimes write it.
constexpr std::string_view kReports[] = {
    "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 at pc 0x1\n",
    "==4242==ERROR: LeakSanitizer: detected memory leaks\n",
    "WARNING: ThreadSanitizer: data race (pid=4242)\n",
    "http/protocol/session.cpp:10:5: runtime error: signed integer overflow\n",
    "==4242==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address 0x000000000000\n",
};

// A log line stands before each report and a stack frame after it. The result must drop the first
// and keep the second, so the report is expected to run from its first line to the end of the
// text.
TEST(SanitizerReport, StartsAtTheReportsFirstLine) {
    const std::string before = "2024/01/02 03:04:05 /todos\n";
    for (const std::string_view report : kReports) {
        SCOPED_TRACE(report);
        const std::string text = std::string(report) + "    #0 0x1 in main\n";
        EXPECT_EQ(sanitizerReport(before + text), text);
    }
}

// Each line comes close to a report without being one: the first target lacks the space that
// follows "ERROR:" in a report, and the second has "%20" where "runtime error:" has a space.
TEST(SanitizerReport, IsNotFoundInLogLines) {
    // Handlers log request targets, which hold no space.
    EXPECT_EQ(sanitizerReport("2024/01/02 03:04:05 /ERROR:AddressSanitizer\n"
                              "2024/01/02 03:04:05 /x:runtime%20error:\n"
                              "2024/01/02 03:04:05 http: Accept error: accept tcp [::]:8080: "
                              "accept: too many open files; retrying in 5ms\n"),
              "");
}

// A stand-in server: a shell script that runs `body`.
class StandIn : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's in place, so directory_ has to be a writable array and holds the
    // real name only after this call.
    void SetUp() override { ASSERT_NE(::mkdtemp(directory_), nullptr); }
    // The script goes first because rmdir removes only an empty directory.
    void TearDown() override {
        ::unlink(script_.c_str());
        ::rmdir(directory_);
    }

    const std::string& script(std::string_view body) {
        script_ = std::string(directory_) + "/server";
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a server can run it.
        std::ofstream(script_) << "#!/bin/sh\n" << body << "\n";
        ::chmod(script_.c_str(), 0700);
        return script_;
    }

  private:
    char directory_[32] = "/tmp/server-process-XXXXXX";
    std::string script_;
};

TEST_F(StandIn, AServerStillRunningAndQuietPasses) {
    ServerProcess server(script("exec sleep 10"));
    EXPECT_EQ(server.finish(), "");
}

// The pauses give each script time to end by itself, so that finish() finds it already gone. The
// second script kills its own shell, which shows that death by a signal is reported by number.
TEST_F(StandIn, AServerThatEndedDuringTheTestFailsIt) {
    ServerProcess exited(script("echo last words >&2; exit 3"));
    std::this_thread::sleep_for(100ms);
    const std::string trouble = exited.finish();
    EXPECT_NE(trouble.find("exited with status 3 during the test"), std::string::npos) << trouble;
    EXPECT_NE(trouble.find("last words"), std::string::npos) << trouble;

    ServerProcess killed(script("kill -SEGV $$"));
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(killed.finish().find("signal 11"), std::string::npos);
}

// Once waitForExit has returned the status, the test has taken note of the end, and finish() no
// longer counts it as trouble.
TEST_F(StandIn, AnEndTheTestWaitedForPasses) {
    ServerProcess server(script("exit 1"));
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(StandIn, AReportFailsTheTestAliveOrNot) {
    for (const std::string_view ending : {"exec sleep 10", "exit 1"}) {
        SCOPED_TRACE(ending);
        ServerProcess server(
            script("printf '%s' '" + std::string(kReports[0]) + "' >&2\n" + std::string(ending)));
        std::this_thread::sleep_for(100ms);
        // Waiting for the exit rules it out as a cause of trouble, so only the report is left to
        // fail the test.
        if (ending == "exit 1") {
            EXPECT_EQ(server.waitForExit(), 1);
        }
        const std::string trouble = server.finish();
        EXPECT_NE(trouble.find("sanitizer report:\n==4242==ERROR: AddressSanitizer"),
                  std::string::npos)
            << trouble;
    }
}

TEST_F(StandIn, TheChildGetsItsLimitEnvironmentAndCpus) {
    ServerProcess server(
        script("echo \"$(ulimit -n) $ZONE_OF_TEST $(nproc)\" >&2; exec sleep 10"),
        {.fileLimit = 77, .environment = {"ZONE_OF_TEST=Asia/Kathmandu"}, .cpus = 1});
#if defined(__linux__)
    // The script writes limit, variable and CPU count on one line, then sleeps so that the server
    // is still alive when the line is read.
    EXPECT_EQ(server.waitForLogLines(1), "77 Asia/Kathmandu 1\n");
#else
    EXPECT_TRUE(server.waitForLogLines(1).starts_with("77 Asia/Kathmandu "));
#endif
}

}  // namespace
