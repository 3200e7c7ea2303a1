// An event loop that cannot go on ends the server as a failed listener does: one fatal line
// naming the failed call, and exit status 1.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/run_process.h"

namespace {

TEST(LoopFailure, EndsTheServerWithTheFatalLineAndStatus1) {
    const testing_support::ProcessResult result =
        testing_support::runProcess(FAILING_WAITS_PATH, {});
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitStatus, 1);
    static const std::regex kLine(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "(epoll_wait|io_uring_enter): input/output error\n");
    EXPECT_TRUE(std::regex_match(result.err, kLine)) << result.err;
}

}  // namespace
