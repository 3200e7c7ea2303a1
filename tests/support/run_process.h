#pragma once

#include <string>
#include <vector>

namespace testing_support {

// What the child's standard output is connected to.
enum class StdoutMode {
    pipe,        // captured
    closed,      // descriptor 1 closed before exec
    brokenPipe,  // a pipe whose reading end is already closed
};

struct RunOptions {
    StdoutMode stdoutMode = StdoutMode::pipe;
    bool ignoreSigpipe = false;  // start the child with SIGPIPE ignored
    std::string stdinData;       // written to the child's standard input, which is then closed
};

struct ProcessResult {
    std::string out;      // standard output (pipe mode only)
    std::string err;      // standard error
    int exitStatus = -1;  // -1 when the child was killed by a signal
    int termSignal = 0;   // the signal that ended the child, or 0
};

// Runs `program` with `args` (argv[1]...) and waits for it to end.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options = {});

}  // namespace testing_support
