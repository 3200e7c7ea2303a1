#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace testing_support {

using namespace std::chrono_literals;

// The real api-server binary as a child process, its standard error in a temporary file.
class ServerProcess {
  public:
    struct Options {
        long fileLimit = 0;  // RLIMIT_NOFILE for the child; 0 leaves it
        // Start with SIGPIPE ignored and standard error a pipe whose reader has gone.
        bool brokenStderrIgnoringSigpipe = false;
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

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int termSignal_ = 0;
    std::string logPath_;
};

}  // namespace testing_support
