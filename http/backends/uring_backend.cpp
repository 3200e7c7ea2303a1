#include "http/backends/uring_backend.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http/backends/socket.h"

namespace http {

namespace {

// Ring memory counts against the user's locked-memory limit (8 MiB by default, for all of the
// user's processes together) where the process may not lock memory, so the rings stay small: a
// full submission queue is submitted early, and completions beyond the queue are kept by the
// kernel (IORING_FEAT_NODROP).
constexpr unsigned kSubmissionEntries = 512;
constexpr unsigned kCompletionEntries = 2048;
constexpr unsigned short kBufferGroup = 0;

std::uint64_t userData(void* slot, std::uintptr_t tag) {
    return reinterpret_cast<std::uintptr_t>(slot) | tag;
}

// Whether the connection has ended: reset, or closed by the peer.
bool hasEnded(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT;
}

}  // namespace

std::atomic<std::uint64_t> UringBackend::looks_{0};
std::atomic<std::uint64_t> UringBackend::endsFound_{0};

std::optional<Error> UringBackend::open(unsigned receiveBuffers) {
    if (receiveBuffers == 0 || receiveBuffers > 32768 ||
        (receiveBuffers & (receiveBuffers - 1)) != 0) {
        return Error("io_uring: receive buffers must be a power of two up to 32768");
    }
    // SINGLE_ISSUER binds the ring to the thread that enables it, the loop's own. Kernels with
    // DEFER_TASKRUN (6.1) also have multishot receive and provided-buffer rings; without it, most
    // of what this loop gains over epoll is lost, so such kernels get the readiness loop.
    io_uring_params params{};
    params.flags = IORING_SETUP_R_DISABLED | IORING_SETUP_SINGLE_ISSUER |
                   IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    if (int error = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params)) {
        return systemError("io_uring_setup", -error);
    }
    ringOpen_ = true;
    if ((params.features & IORING_FEAT_EXT_ARG) == 0) return Error("io_uring: no timed waits");

    // The provided-buffer ring, set up by hand: this liburing has no helper for it.
    const std::size_t ringBytes = std::size_t{receiveBuffers} * sizeof(io_uring_buf);
    void* ring =
        ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring == MAP_FAILED) return systemError("mmap", errno);
    bufferRing_ = static_cast<io_uring_buf_ring*>(ring);
    bufferCount_ = receiveBuffers;
    // Populated now, so that the memory idle connections are measured by stays flat.
    void* buffers =
        ::mmap(nullptr, std::size_t{receiveBuffers} * kReceiveBufferSize, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (buffers == MAP_FAILED) return systemError("mmap", errno);
    buffers_ = static_cast<char*>(buffers);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(ring);
    registration.ring_entries = receiveBuffers;
    registration.bgid = kBufferGroup;
    if (int error = io_uring_register_buf_ring(&ring_, &registration, 0)) {
        return systemError("io_uring_register", -error);
    }
    io_uring_buf_ring_init(bufferRing_);
    for (unsigned id = 0; id < receiveBuffers; ++id) recycleBuffer(id);
    io_uring_buf_ring_advance(bufferRing_, static_cast<int>(buffersReturned_));
    buffersReturned_ = 0;

    listenPoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // A shortage ends start-up; a refusal leaves the multishot accept.
    if (listenPoll_ < 0 && (errno == EMFILE || errno == ENFILE)) {
        return systemError("epoll_create1", errno);
    }
    // Blocking, so that the ring's read of it waits for a wake-up instead of failing.
    return waker_.open(Waker::Mode::blocking);
}

UringBackend::~UringBackend() {
    finish();
    if (listenPoll_ >= 0) ::close(listenPoll_);
    if (buffers_ != nullptr) ::munmap(buffers_, std::size_t{bufferCount_} * kReceiveBufferSize);
    if (bufferRing_ != nullptr) ::munmap(bufferRing_, bufferCount_ * sizeof(io_uring_buf));
}

std::optional<Error> UringBackend::begin() {
    // This liburing declares io_uring_enable_rings() but does not export it.
    if (int error = io_uring_register(static_cast<unsigned>(ring_.ring_fd),
                                      IORING_REGISTER_ENABLE_RINGS, nullptr, 0)) {
        return systemError("io_uring_register", -error);
    }
    // Spares the kernel a descriptor look-up on every enter; without it the ring works as well.
    [[maybe_unused]] const int registered = io_uring_register_ring_fd(&ring_);
    if (!armWake()) return Error("io_uring: no room to wait for new connections");
    return std::nullopt;
}

std::optional<Error> UringBackend::wait(int timeoutMs) {
    if (failure_) return failure_;
    if (acceptDue_ && accepting_) timeoutMs = 0;
    __kernel_timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000LL};
    io_uring_cqe* first = nullptr;
    const int result = timeoutMs == 0
                           ? io_uring_submit_and_get_events(&ring_)
                           : io_uring_submit_and_wait_timeout(
                                 &ring_, &first, 1, timeoutMs > 0 ? &limit : nullptr, nullptr);
    if (result < 0 && result != -ETIME && result != -EINTR && result != -EAGAIN &&
        result != -EBUSY) {
        return systemError("io_uring_enter", -result);
    }
    return std::nullopt;
}

bool UringBackend::waitFor(int timeoutMs) {
    __kernel_timespec limit{0, timeoutMs * 1'000'000LL};
    io_uring_cqe* first = nullptr;
    const int result = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &limit, nullptr);
    return result >= 0 || result == -ETIME || result == -EINTR;
}

// A full submission queue is submitted to make room; where even that fails, there is none, and
// the caller gives up what it wanted to start.
io_uring_sqe* UringBackend::sqe() {
    if (io_uring_sqe* entry = io_uring_get_sqe(&ring_)) return entry;
    if (io_uring_submit(&ring_) < 0) return nullptr;
    return io_uring_get_sqe(&ring_);
}

bool UringBackend::armWake() {
    io_uring_sqe* entry = sqe();
    if (entry == nullptr) return false;
    io_uring_prep_read(entry, waker_.fd(), &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(entry, kWake);
    return true;
}

std::optional<Error> UringBackend::accept(int listenFd) {
    listenFd_ = listenFd;
    if (!listenWatched_ && listenPoll_ >= 0) {
        // Edge-triggered: each new connection wakes the ring's poll. Level-triggered, the poll of
        // the epoll descriptor stopped completing under load, with connections left waiting.
        // The loop takes all that wait (acceptDue_), so an edge is never missed.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        if (::epoll_ctl(listenPoll_, EPOLL_CTL_ADD, listenFd, &event) != 0) {
            return systemError("epoll_ctl", errno);
        }
        if (!armListenPoll()) return Error("io_uring: no room to accept connections");
        listenWatched_ = true;
    }
    accepting_ = true;
    if (listenPoll_ >= 0) {
        acceptDue_ = true;  // for those already waiting
    } else {
        armAccept();
    }
    return std::nullopt;
}

bool UringBackend::armListenPoll() {
    io_uring_sqe* entry = sqe();
    if (entry == nullptr) return false;
    io_uring_prep_poll_multishot(entry, listenPoll_, POLLIN);
    io_uring_sqe_set_data64(entry, kListenReady);
    return true;
}

// A connection waits (or did, and another loop took it): accept at the end of this dispatch. The
// poll stays armed; where it ended, it is armed again.
void UringBackend::onListenReady(const io_uring_cqe& cqe) {
    if ((cqe.flags & IORING_CQE_F_MORE) == 0 && !armListenPoll()) {
        failure_ = Error("io_uring: no room to accept connections");
    }
    acceptDue_ = true;
}

void UringBackend::armAccept() {
    io_uring_sqe* entry = sqe();
    if (entry == nullptr) {
        failure_ = Error("io_uring: no room to accept connections");
        return;
    }
    io_uring_prep_multishot_accept(entry, listenFd_, nullptr, nullptr,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    io_uring_sqe_set_data64(entry, kAccept);
}

bool UringBackend::receive(Slot& slot) {
    return keepReceiving(slot);
}

bool UringBackend::keepReceiving(Slot& slot) {
    if (!slot.connection.wantsInput() || slot.io.receiving || slot.io.starved) return true;
    io_uring_sqe* entry = sqe();
    if (entry == nullptr) return false;
    io_uring_prep_recv_multishot(entry, slot.fd, nullptr, 0, 0);
    entry->flags |= IOSQE_BUFFER_SELECT;
    entry->buf_group = kBufferGroup;
    io_uring_sqe_set_data64(entry, userData(&slot, kReceive));
    slot.io.receiving = true;
    slot.io.quiet = slot.io.looked = false;
    return true;
}

SendResult UringBackend::send(Slot& slot, std::string_view bytes) {
    // Where the connection ends after this output, the client is to find the answer and the end
    // of the sending side together. The ring would run that shutdown on a worker thread of the
    // kernel (it never completes one without blocking), which cost a quarter of the connections
    // per second of clients that ask the server to close: so the last answer is sent, and the
    // side shut, by two calls at once where the socket takes it whole.
    const bool last = slot.connection.endsAfterOutput();
    if (last) {
        const ssize_t n = sendWithoutSignal(slot.fd, bytes);
        if (n == static_cast<ssize_t>(bytes.size()) && shutdownSending(slot.fd)) {
            slot.io.finSent = true;
            return {SendResult::Kind::taken, bytes.size()};
        }
        if (n >= 0) return {SendResult::Kind::taken, static_cast<std::size_t>(n)};
        if (!wouldBlock(errno)) return {SendResult::Kind::failed};
    }
    // What the socket did not take goes through the ring, with the shutdown linked to a send that
    // takes every byte (MSG_WAITALL): a send that takes fewer or fails cancels it, and the rest
    // is sent, and the side shut, as without it.
    if (last && io_uring_sq_space_left(&ring_) < 2 && io_uring_submit(&ring_) < 0) {
        return {SendResult::Kind::failed};
    }
    io_uring_sqe* entry = sqe();
    if (entry == nullptr) return {SendResult::Kind::failed};
    // The bytes are the connection's own until the completion: they stay where they are.
    io_uring_prep_send(entry, slot.fd, bytes.data(), bytes.size(),
                       last ? MSG_NOSIGNAL | MSG_WAITALL : MSG_NOSIGNAL);
    io_uring_sqe_set_data64(entry, userData(&slot, kSend));
    slot.io.sendInFlight = true;
    slot.io.finSent = false;
    if (last && !slot.io.finInFlight) {
        if (io_uring_sqe* shutdown = io_uring_get_sqe(&ring_)) {
            entry->flags |= IOSQE_IO_LINK;
            io_uring_prep_shutdown(shutdown, slot.fd, SHUT_WR);
            io_uring_sqe_set_data64(shutdown, userData(&slot, kShutdown));
            slot.io.finInFlight = slot.io.finSent = true;
        }
    }
    return {SendResult::Kind::later};
}

bool UringBackend::hold(Slot& slot) {
    if (!slot.io.receiving || slot.io.cancelling) return true;
    // Ends the multishot receive with -ECANCELED; keepReceiving() arms a new one when input is
    // wanted again.
    io_uring_sqe* entry = sqe();
    if (entry == nullptr) return false;
    io_uring_prep_cancel64(entry, userData(&slot, kReceive), 0);
    io_uring_sqe_set_data64(entry, userData(&slot, kCancel));
    slot.io.cancelling = true;
    return true;
}

bool UringBackend::sweep(Slot& slot) {
    const bool quietSinceLast = slot.io.quiet;
    slot.io.quiet = slot.io.receiving && !slot.io.cancelling;
    if (!quietSinceLast || !slot.io.quiet || slot.io.looked) return true;
    slot.io.looked = true;
    looks_.fetch_add(1, std::memory_order_relaxed);
    if (!hasEnded(slot.fd)) return true;
    endsFound_.fetch_add(1, std::memory_order_relaxed);
    return hold(slot);
}

// Lingering follows a send that took all it was given, so a shutdown linked to it has run.
bool UringBackend::linger(Slot& slot) {
    return (slot.io.finSent || shutdownSending(slot.fd)) && keepReceiving(slot);
}

void UringBackend::starve(Slot& slot) {
    if (slot.io.starved || slot.where == Slot::Where::closed) return;
    slot.io.starved = true;
    starved_.push_back(&slot);
}

void UringBackend::forget(Slot& slot) {
    if (slot.io.starved) std::erase(starved_, &slot);
    slot.io.starved = false;
    if (!slot.io.receiving && !slot.io.sendInFlight) return;
    if (io_uring_sqe* entry = sqe()) {
        io_uring_prep_cancel_fd(entry, slot.fd, IORING_ASYNC_CANCEL_ALL);
        io_uring_sqe_set_data64(entry, kIgnore);
        return;
    }
    // Without room for the cancellation, a socket shut both ways ends what is in flight on it.
    [[maybe_unused]] const int ignored = ::shutdown(slot.fd, SHUT_RDWR);
}

// Through the ring while it runs: the loop's next enter closes it, with no call of its own.
void UringBackend::closeSocket(int fd) {
    if (ringOpen_) {
        if (io_uring_sqe* entry = sqe()) {
            io_uring_prep_close(entry, fd);
            entry->flags |= IOSQE_CQE_SKIP_SUCCESS;
            io_uring_sqe_set_data64(entry, kIgnore);
            return;
        }
    }
    ::close(fd);
}

void UringBackend::recycleBuffer(unsigned id) {
    io_uring_buf_ring_add(bufferRing_, bufferOf(id), kReceiveBufferSize,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(bufferCount_),
                          static_cast<int>(buffersReturned_++));
}

// Exiting the ring cancels and waits for all it has in flight, so afterwards no operation refers
// to a connection or to a buffer.
void UringBackend::finish() {
    if (!ringOpen_) return;
    [[maybe_unused]] const int submitted = io_uring_submit(&ring_);  // closes among them
    io_uring_queue_exit(&ring_);
    ringOpen_ = false;
    exited_ = true;
}

Result<std::unique_ptr<EventLoop>> openUringLoop(const Router& router, const Limits& limits,
                                                 EventLoop::FailureSink onFailure, void* context,
                                                 unsigned receiveBuffers) {
    return LoopCore<UringBackend>::open(router, limits, onFailure, context, receiveBuffers);
}

}  // namespace http
