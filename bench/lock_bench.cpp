// The cost of the log lock under contention: THREADS threads each write LINES log-sized lines to
// a file, one write per line under the lock, with some request-like work between lines, once
// with the spin-then-wait lock and once with std::mutex. Pin it with taskset to the CPU count
// under study.
//   lock_bench FILE THREADS [LINES]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/spin_then_wait_lock.h"

namespace {

constexpr char kLine[] = "2026/12/20 21:30:00 /todos\n";

// Roughly the work a worker does between two log lines, without touching shared state.
void requestWork() {
    volatile unsigned sink = 0;
    for (unsigned i = 0; i < 2000; ++i) sink = sink + i;
}

template <typename Lock>
double linesPerSecond(int fd, int threads, int lines) {
    Lock lock;
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < lines; ++i) {
                requestWork();
                std::lock_guard guard(lock);
                [[maybe_unused]] const ssize_t n = ::write(fd, kLine, sizeof kLine - 1);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return threads * lines / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE THREADS [LINES]\n", argv[0]);
        return 2;
    }
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const int threads = std::atoi(argv[2]);
    const int lines = argc > 3 ? std::atoi(argv[3]) : 200'000;
    // Alternate the two, three rounds each, so that drift of the machine hits both alike.
    for (int round = 0; round < 3; ++round) {
        const double spin = linesPerSecond<base::SpinThenWaitLock>(fd, threads, lines);
        const double plain = linesPerSecond<std::mutex>(fd, threads, lines);
        std::printf(
            "threads %d round %d: spin-then-wait %.0f lines/s, std::mutex %.0f lines/s, ratio "
            "%.2f\n",
            threads, round, spin, plain, spin / plain);
    }
    ::close(fd);
}
