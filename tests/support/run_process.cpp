/*
 * Starts a program with its three standard streams redirected, collects what it writes and reports
 * how it ended. runProcess creates the pipes, forks, and closes the child's ends in the parent;
 * pump then moves data until every pipe is finished, and only after that is the child reaped. As a
 * lasting side effect, the calling process ignores SIGPIPE from then on.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

namespace {

// Close-on-exec keeps the original descriptors out of the new program, while the copies made by
// dup2 stay open. Without it the child would hold the writing end of its own standard input and
// never see end of file there.
void makePipe(int (&fds)[2]) {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

// Reads the child's output pipes and feeds its input until both outputs reach end of file.
void pump(int outFd, int errFd, int inFd, const std::string& input, ProcessResult& result) {
    std::size_t inputSent = 0;
    if (inFd >= 0 && input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        // poll skips entries with a negative descriptor and sets their revents to 0, so finished
        // streams can stay in the array.
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? outFd : errFd) = -1;
            }
        }
        if (inFd >= 0 && fds[2].revents != 0) {
            const ssize_t n = ::write(inFd, input.data() + inputSent, input.size() - inputSent);
            if (n > 0) inputSent += static_cast<std::size_t>(n);
            // A write error means the child no longer reads its input. That is not a failure of
            // the run, so the rest is dropped.
            if (n < 0 || inputSent == input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options) {
    // Stays -1 in closed mode, which pump treats as a stream already finished.
    int outPipe[2] = {-1, -1};
    int errPipe[2];
    int inPipe[2];
    if (options.stdoutMode != StdoutMode::closed) makePipe(outPipe);
    makePipe(errPipe);
    makePipe(inPipe);
    // Done before fork, so no process holds a reading end and the child's first write is certain
    // to find the pipe broken.
    if (options.stdoutMode == StdoutMode::brokenPipe) {
        ::close(outPipe[0]);
        outPipe[0] = -1;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The parent's own SIGPIPE must not kill the test when it writes to a child that has gone.
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
        ::dup2(inPipe[0], STDIN_FILENO);
        if (options.stdoutMode == StdoutMode::closed) {
            ::close(STDOUT_FILENO);
        } else {
            ::dup2(outPipe[1], STDOUT_FILENO);
        }
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent must give up its writing ends, or pump would never see end of file on the
    // outputs.
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(inPipe[0]);

    ProcessResult result;
    // Has to come before waitpid: a child blocked on a full pipe would never exit.
    pump(outPipe[0], errPipe[0], inPipe[1], options.stdinData, result);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    return result;
}

}  // namespace testing_support
