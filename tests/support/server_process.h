#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// The real api-server binary as a child process, its standard error in a temporary file. The
// child gets no descriptor of the test's but its standard input, output and error.
//
// A server must outlive the test it serves: when the object goes, the running test fails if the
// process has ended unless waitForExit() saw it end, or if its standard error holds a sanitizer
// report. Only then is the process killed.
class ServerProcess {
  public:
    struct Options {
        long fileLimit = 0;  // the child's soft RLIMIT_NOFILE (the hard one stays); 0 leaves it
        // Start with SIGPIPE ignored and standard error a pipe whose reader has gone.
        bool brokenStderrIgnoringSigpipe = false;
        // "NAME=value" entries set in the child's environment, over the test's own.
        std::vector<std::string> environment = {};
        // The child runs on at most this many of the test's CPUs (Linux; 0: on all of them).
        unsigned cpus = 0;
    };

    ServerProcess(const std::string& program, Options options);
    explicit ServerProcess(const std::string& program) : ServerProcess(program, Options{}) {}
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until `port` on loopback accepts connections; false if the process ended first.
    bool waitUntilListening(std::uint16_t port, std::chrono::milliseconds limit = 5000ms);
    // Waits for the process to end on its own; returns its exit status, or -1.
    int waitForExit(std::chrono::milliseconds limit = 5000ms);
    // After waitForExit: the signal that ended the process, or 0.
    int termSignal() const { return termSignal_; }
    // Everything the server has written to standard error so far.
    std::string log() const;
    // Waits until the log holds at least `lines` lines; returns the log.
    std::string waitForLogLines(std::size_t lines, std::chrono::milliseconds limit = 5000ms) const;
    pid_t pid() const { return pid_; }

    // The check the destructor makes, once: what is wrong with the server (it ended without
    // waitForExit, or wrote a sanitizer report), with its standard error; empty when nothing is.
    // The process is killed afterwards.
    std::string finish();

  private:
    // Reaps the process if it has ended, recording how; true if it has.
    bool reapIfEnded();

    pid_t pid_ = -1;
    bool exited_ = false;        // reaped
    bool exitExpected_ = false;  // reaped by waitForExit
    bool finished_ = false;
    int exitStatus_ = -1;
    int termSignal_ = 0;
    std::string logPath_;
};

// The sanitizer report in a process's standard error, from its first line on (AddressSanitizer,
// LeakSanitizer, ThreadSanitizer, UndefinedBehaviorSanitizer), or an empty string.
std::string sanitizerReport(std::string_view log);

}  // namespace testing_support
