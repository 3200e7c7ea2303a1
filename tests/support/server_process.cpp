/*
 * Starts a server program with fork and exec, its standard error normally going to a temporary
 * file, and judges from its exit and that file whether it stayed healthy. The constructor prepares
 * the child's arguments, environment and limits before forking. reapIfEnded records how the child
 * ended, and the waits for listening and for exit poll it between short sleeps. finish, called by
 * a test or else by the destructor, looks for an early end and a sanitizer report before it kills
 * the child.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// How long a server gets after its test to show a fault that the test's last steps set off (a
// close or a reset it has not handled yet).
constexpr auto kSettle = 20ms;
// The most of a report or of a log that a failure message shows.
constexpr std::size_t kShown = 16'000;

// The test's environment with `overrides` ("NAME=value") put in place of or beside its entries.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> entries;
    const auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view current(*entry);
        // Compares names only: an override "A=2" drops an inherited "A=1", so the child never sees
        // two entries for one name.
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const auto& o) { return name(o) == name(current); });
        if (!replaced) entries.emplace_back(current);
    }
    entries.insert(entries.end(), overrides.begin(), overrides.end());
    return entries;
}

// Closes every descriptor from `first` on, in the child between fork and exec.
void closeFrom(int first) {
#if defined(__linux__)
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
    const long open = ::sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (open > 0 ? open : 1024); ++fd) ::close(fd);
}

// Keeps the end of the text, where the last words of a process that died are found.
std::string lastPart(const std::string& text) {
    return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

}  // namespace

ServerProcess::ServerProcess(const std::string& program, Options options) {
    // A writable array, because mkstemp puts the real name in place of the X's.
    char path[] = "/tmp/api-server-log-XXXXXX";
    const int logFd = ::mkstemp(path);
    if (logFd < 0) throw std::runtime_error("mkstemp failed");
    logPath_ = path;
    int brokenPipe[2] = {-1, -1};
    if (options.brokenStderrIgnoringSigpipe) {
        if (::pipe(brokenPipe) != 0) throw std::runtime_error("pipe failed");
        ::close(brokenPipe[0]);
    }
    // Made before the fork: the child of a threaded test may only make async-signal-safe calls.
    const std::vector<std::string> environment = environmentWith(options.environment);
    // These pointers lead into the strings of `environment`, which must stay alive and unchanged
    // until the exec; the null entry ends the list.
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (options.fileLimit > 0) {
        // A soft limit above the hard one would be refused, so the request is capped there.
        files.rlim_cur = std::min(static_cast<rlim_t>(options.fileLimit), files.rlim_max);
    }

#if defined(__linux__)
    cpu_set_t cpus;
    const bool pinned = options.cpus > 0 && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0;
    // Keeps the lowest-numbered CPUs of the test's own set: with CPUs 2, 3 and 6 allowed and
    // options.cpus 2, it keeps 2 and 3 and clears 6.
    for (unsigned cpu = 0, kept = 0; pinned && cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        if (kept < options.cpus) {
            ++kept;
        } else {
            CPU_CLR(cpu, &cpus);
        }
    }
#endif

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // An ignored SIGPIPE stays ignored across exec, so the disposition set here is the one the
    // server starts with. If the exec fails, the child ends with status 127, which reapIfEnded
    // records like any other exit.
    if (pid_ == 0) {
        ::signal(SIGPIPE, options.brokenStderrIgnoringSigpipe ? SIG_IGN : SIG_DFL);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(options.brokenStderrIgnoringSigpipe ? brokenPipe[1] : logFd, STDERR_FILENO);
        // Comes before the limit is lowered: the fallback loop takes its upper bound from the
        // current limit and would miss descriptors above a smaller one.
        closeFrom(STDERR_FILENO + 1);
        if (options.fileLimit > 0) ::setrlimit(RLIMIT_NOFILE, &files);
#if defined(__linux__)
        if (pinned) ::sched_setaffinity(0, sizeof cpus, &cpus);
#endif
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(logFd);
    if (brokenPipe[1] >= 0) ::close(brokenPipe[1]);
}

ServerProcess::~ServerProcess() {
    // finish() returns an empty string on a second call, so trouble a test has already fetched is
    // not reported again here.
    const std::string trouble = finish();
    if (!trouble.empty()) ADD_FAILURE() << trouble;
    ::unlink(logPath_.c_str());
}

bool ServerProcess::reapIfEnded() {
    // A child can be reaped only once, and its pid may then be reused, so later calls answer from
    // the recorded result.
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
    return true;
}

std::string ServerProcess::finish() {
    if (finished_ || pid_ <= 0) return {};
    finished_ = true;
    // A child still running gets a moment to fail; one already reaped has nothing more to show.
    if (!exited_) std::this_thread::sleep_for(kSettle);
    std::string trouble;
    // Runs before the SIGKILL below, so that signal is never taken for the server's own end.
    if (reapIfEnded() && !exitExpected_) {
        trouble = termSignal_ != 0
                      ? "the server was ended by signal " + std::to_string(termSignal_) + " (" +
                            ::strsignal(termSignal_) + ") during the test"
                      : "the server exited with status " + std::to_string(exitStatus_) +
                            " during the test";
    }
    const std::string text = log();
    const std::string report = sanitizerReport(text);
    if (!report.empty()) {
        if (!trouble.empty()) trouble += "; ";
        // A report is cut at its end, since its first lines name the error, while a plain log is
        // cut at its start.
        trouble += "its standard error holds a sanitizer report:\n" + report.substr(0, kShown);
    } else if (!trouble.empty()) {
        trouble += "; its standard error:\n" + lastPart(text);
    }
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
    }
    return trouble;
}

bool ServerProcess::waitUntilListening(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Checked before each connect, so a dead child ends the wait at once and another listener
        // on the port is less likely to be taken for it.
        if (reapIfEnded()) return false;
        if (RawClient(port).connected()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int ServerProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (reapIfEnded()) {
            // Only an end seen here counts as expected. A death by signal also returns -1, as a
            // time-out does; termSignal() tells them apart.
            exitExpected_ = true;
            return exitStatus_;
        }
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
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
        // Counts newlines, so a last line still being written does not count. On time-out the
        // caller gets the shorter log.
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
            Clock::now() >= deadline) {
            return text;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::string sanitizerReport(std::string_view log) {
    // Each marker holds a space, which no request target that a handler logs can hold.
    constexpr std::string_view kMarkers[] = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "ERROR: ThreadSanitizer",  ": runtime error: ",    "ERROR: UndefinedBehaviorSanitizer",
    };
    std::size_t first = std::string_view::npos;
    // npos is the largest value, so a marker that is absent never wins the minimum.
    for (const std::string_view marker : kMarkers) first = std::min(first, log.find(marker));
    if (first == std::string_view::npos) return {};
    // Backs up to the start of the marker's line: in "a\n==1==ERROR: AddressSanitizer" the marker
    // is at 7 and the newline at 1, so the report starts at 2.
    const std::size_t lineStart = log.rfind('\n', first);
    return std::string(log.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1));
}

}  // namespace testing_support
