/*
 * Runs one program, built with three link arrangements, as a child process and checks its output
 * and how it ends. Each test body runs once per build: the fixture takes the path from the current
 * parameter and hands it to runProcess, and the test compares the captured streams, exit status
 * and terminating signal. The cases cover ordinary runs, a closed stdout and a broken pipe.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunOptions;
using testing_support::runProcess;
using testing_support::StdoutMode;

const std::string expectedOutput =
    "Init 1 from package a\n"
    "Init 2 from package a\n"
    "Init from my program\n"
    "My program\n";

// The same program linked three ways; dynamic initialisation across objects may follow the
// link order, so each one has to print the same bytes.
struct Build {
    // Becomes the last part of the test name, as in
    // Builds/InitOrder.BrokenPipeKillsAtTheFirstLine/aFirst, so it must be unique and hold no
    // spaces or dashes.
    const char* name;
    const char* path;
};

const Build builds[] = {
    {"library", INIT_ORDER_LIBRARY},
    {"mainFirst", INIT_ORDER_MAIN_FIRST},
    {"aFirst", INIT_ORDER_A_FIRST},
};

class InitOrder : public testing::TestWithParam<Build> {
  protected:
    ProcessResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return runProcess(GetParam().path, args, options);
    }
};

TEST_P(InitOrder, PrintsTheFourLinesWhateverItIsGiven) {
    // 22 + 22 + 21 + 11 bytes, newlines included; an accidental edit to the literal stops the test
    // here, before any process starts.
    ASSERT_EQ(expectedOutput.size(), 76u);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string stdinData;
    };
    const Case cases[] = {
        {"no arguments, empty stdin", {}, ""},
        {"extra arguments", {"a", "--help", "", "-1"}, ""},
        {"stdin data", {}, std::string(100000, 'x') + "\n"},
        {"both", {"init"}, "Init from my program\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions options;
        options.stdinData = c.stdinData;
        const ProcessResult result = run(c.args, options);
        EXPECT_EQ(result.out, expectedOutput);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.termSignal, 0);
    }
}

TEST_P(InitOrder, ClosedStdoutLosesTheLinesButNotTheStatus) {
    RunOptions options;
    options.stdoutMode = StdoutMode::closed;
    const ProcessResult result = run({}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.termSignal, 0);
}

TEST_P(InitOrder, BrokenPipeKillsAtTheFirstLine) {
    for (const bool ignoreSigpipe : {false, true}) {
        SCOPED_TRACE(ignoreSigpipe ? "started with SIGPIPE ignored" : "default SIGPIPE");
        RunOptions options;
        options.stdoutMode = StdoutMode::brokenPipe;
        options.ignoreSigpipe = ignoreSigpipe;
        const ProcessResult result = run({}, options);
        // Expected in both passes: an ignored SIGPIPE is inherited across exec, so dying from it
        // in the second pass needs the default action restored in the child.
        EXPECT_EQ(result.termSignal, SIGPIPE);
        // A run ended by a signal has no exit code, and -1 marks that.
        EXPECT_EQ(result.exitStatus, -1);
        EXPECT_EQ(result.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, InitOrder, testing::ValuesIn(builds),
                         [](const testing::TestParamInfo<Build>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace
