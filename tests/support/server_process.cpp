/*
 * Runs a server binary as a child process for the length of a test and gives access to its log,
 * exit status and ending signal. The constructor returns right after fork, so a test calls
 * waitUntilListening before it connects. exited_ records that the child has been reaped, and the
 * destructor kills and reaps it otherwise, then deletes the log file.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

namespace testing_support {

using Clock = std::chrono::steady_clock;

ServerProcess::ServerProcess(const std::string& program, Options options) {
    // A writable array, because mkstemp replaces the X characters with the name it chose.
    char path[] = "/tmp/api-server-log-XXXXXX";
    const int logFd = ::mkstemp(path);
    if (logFd < 0) throw std::runtime_error("mkstemp failed");
    logPath_ = path;
    int brokenPipe[2] = {-1, -1};
    if (options.brokenStderrIgnoringSigpipe) {
        if (::pipe(brokenPipe) != 0) throw std::runtime_error("pipe failed");
        ::close(brokenPipe[0]);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::signal(SIGPIPE, options.brokenStderrIgnoringSigpipe ? SIG_IGN : SIG_DFL);
        // Set in the child, so the test process keeps its own limit. Soft and hard limits are
        // equal, which stops an unprivileged server from raising it again.
        if (options.fileLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileLimit),
                               static_cast<rlim_t>(options.fileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(options.brokenStderrIgnoringSigpipe ? brokenPipe[1] : logFd, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(logFd);
    if (brokenPipe[1] >= 0) ::close(brokenPipe[1]);
}

ServerProcess::~ServerProcess() {
    // Once reaped, the process id may belong to another process, so it must not be signalled any
    // more.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(logPath_.c_str());
}

bool ServerProcess::waitUntilListening(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        // Checked before connecting, so a server that fails at startup ends the wait at once
        // instead of using up the limit.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return false;
        }
        // The probe is a real connection, closed again immediately; the server sees a client that
        // sends nothing.
        if (RawClient(port).connected()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int ServerProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Time-out and death by signal both return -1; termSignal() is nonzero only for the second.
    return -1;
}

std::string ServerProcess::log() const {
    std::ifstream file(logPath_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ServerProcess::waitForLogLines(std::size_t lines,
                                           std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::string text = log();
        // Counts newlines, so a last line still being written does not count. At the deadline the
        // log is returned as it stands, and the caller must check its contents.
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
            Clock::now() >= deadline) {
            return text;
        }
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace testing_support
