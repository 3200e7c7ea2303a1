// Whether this kernel loses the end of connections that send bytes and then reset, under a ring
// set up as the server's io_uring loop sets up its own: connections accepted by another thread
// and handed over, one multishot receive each from a shared provided-buffer ring, the ring
// single-issuer with deferred task running. No HTTP.
//
//   lost_end_repro [CONNECTIONS [oneshot]]
//
// Prints "lost L of N": L connections whose receive was still armed, with no completion telling
// of the end, a second after the last client reset, while their sockets had ended. A kernel that
// needs the io_uring loop's sweep loses some in 100,000, the fewer the busier the machine (with
// `oneshot`, one-shot receives, none). Exits with status 1 where one was lost, 2 where the ring
// cannot be set up.

#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr unsigned kBuffers = 1024;
constexpr unsigned kBufferSize = 2048;
constexpr int kClients = 1;
constexpr __u64 kWakeTag = ~__u64{0};

struct Handoff {
    std::mutex lock;
    std::vector<int> fds;
    int event = -1;
};

void acceptAll(int listener, Handoff& handoff, const std::atomic<bool>& done) {
    while (!done.load()) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        {
            const std::lock_guard<std::mutex> guard(handoff.lock);
            handoff.fds.push_back(fd);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(handoff.event, &one, sizeof one);
    }
}

// Each connection sends three bytes, then resets (SO_LINGER 0).
void resetAfterBytes(sockaddr_in address, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            [[maybe_unused]] const ssize_t sent = ::send(fd, "abc", 3, MSG_NOSIGNAL);
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
    }
}

bool hasEnded(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT;
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const bool oneShot = argc > 2 && std::strcmp(argv[2], "oneshot") == 0;

    io_uring ring{};
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                   IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
    params.cq_entries = 2048;
    if (const int error = io_uring_queue_init_params(512, &ring, &params)) {
        std::fprintf(stderr, "io_uring_setup: %s\n", std::strerror(-error));
        return 2;
    }
    const std::size_t ringBytes = kBuffers * sizeof(io_uring_buf);
    void* mapped =
        ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::vector<char> buffers(std::size_t{kBuffers} * kBufferSize);
    auto* bufferRing = static_cast<io_uring_buf_ring*>(mapped);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(mapped);
    registration.ring_entries = kBuffers;
    registration.bgid = 0;
    if (mapped == MAP_FAILED || io_uring_register_buf_ring(&ring, &registration, 0) != 0) {
        std::fprintf(stderr, "no provided-buffer ring\n");
        return 2;
    }
    io_uring_buf_ring_init(bufferRing);
    const auto giveBack = [&](unsigned id, int offset) {
        io_uring_buf_ring_add(bufferRing, &buffers[std::size_t{id} * kBufferSize], kBufferSize,
                              static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBuffers),
                              offset);
    };
    for (unsigned id = 0; id < kBuffers; ++id) giveBack(id, static_cast<int>(id));
    io_uring_buf_ring_advance(bufferRing, kBuffers);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 2;
    }

    Handoff handoff;
    handoff.event = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> done{false};
    std::thread acceptor(acceptAll, listener, std::ref(handoff), std::cref(done));
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(resetAfterBytes, address, connections / kClients);
    }
    std::atomic<int> clientsLeft{kClients};
    std::thread watcher([&] {
        for (std::thread& client : clients) client.join();
        clientsLeft = 0;
    });

    std::uint64_t wakeCount = 0;
    // Submits a full queue to make room.
    const auto nextEntry = [&] {
        io_uring_sqe* entry = io_uring_get_sqe(&ring);
        if (entry == nullptr) {
            io_uring_submit(&ring);
            entry = io_uring_get_sqe(&ring);
        }
        if (entry == nullptr) std::abort();
        return entry;
    };
    const auto armWake = [&] {
        io_uring_sqe* entry = nextEntry();
        io_uring_prep_read(entry, handoff.event, &wakeCount, sizeof wakeCount, 0);
        io_uring_sqe_set_data64(entry, kWakeTag);
    };
    const auto arm = [&](int fd) {
        io_uring_sqe* entry = nextEntry();
        if (oneShot) {
            io_uring_prep_recv(entry, fd, nullptr, 0, 0);
        } else {
            io_uring_prep_recv_multishot(entry, fd, nullptr, 0, 0);
        }
        entry->flags |= IOSQE_BUFFER_SELECT;
        entry->buf_group = 0;
        io_uring_sqe_set_data64(entry, static_cast<__u64>(fd));
    };
    armWake();

    std::unordered_set<int> armed;  // connections whose receive has not ended
    auto quietSince = std::chrono::steady_clock::now();
    for (;;) {
        __kernel_timespec limit{0, 100'000'000};
        io_uring_cqe* first = nullptr;
        io_uring_submit_and_wait_timeout(&ring, &first, 1, &limit, nullptr);
        unsigned head = 0;
        unsigned seen = 0;
        int returned = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring, head, cqe) {
            ++seen;
            if (cqe->user_data == kWakeTag) {
                std::vector<int> fds;
                {
                    const std::lock_guard<std::mutex> guard(handoff.lock);
                    fds.swap(handoff.fds);
                }
                for (const int fd : fds) {
                    armed.insert(fd);
                    arm(fd);
                }
                armWake();
                continue;
            }
            const int fd = static_cast<int>(cqe->user_data);
            if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
                giveBack(cqe->flags >> IORING_CQE_BUFFER_SHIFT, returned++);
            }
            if ((cqe->flags & IORING_CQE_F_MORE) != 0) continue;
            if (cqe->res > 0 || cqe->res == -ENOBUFS) {
                arm(fd);  // a one-shot receive that delivered, or one out of buffers
            } else {
                armed.erase(fd);
                ::close(fd);
            }
        }
        io_uring_cq_advance(&ring, seen);
        if (returned != 0) io_uring_buf_ring_advance(bufferRing, returned);
        const auto now = std::chrono::steady_clock::now();
        if (seen != 0 || clientsLeft.load() != 0) quietSince = now;
        if (now - quietSince > std::chrono::seconds(1)) break;
    }

    int lost = 0;
    for (const int fd : armed) lost += hasEnded(fd) ? 1 : 0;
    std::printf("lost %d of %d (%s receives)\n", lost, connections / kClients * kClients,
                oneShot ? "one-shot" : "multishot");
    watcher.join();
    done = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    return lost == 0 ? 0 : 1;
}
