#include "http/backends/uring_worker.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

namespace {

// Ring memory counts against the user's locked-memory limit (8 MiB by default, for all of the
// user's processes together) where the process may not lock memory, so the rings stay small: a
// full submission queue is submitted early, and completions beyond the queue are kept by the
// kernel (IORING_FEAT_NODROP).
constexpr unsigned kSubmissionEntries = 512;
constexpr unsigned kCompletionEntries = 2048;
constexpr unsigned short kBufferGroup = 0;
// A pooled output buffer that grew past this is freed rather than kept.
constexpr std::size_t kSpareCapacity = 64 * 1024;

// What a completion is for, in the low bits of its user data; the rest is the connection.
enum Tag : std::uintptr_t { kIgnore = 0, kWake = 1, kReceive = 2, kSend = 3 };
constexpr std::uintptr_t kTagMask = 7;

}  // namespace

struct UringWorker::Conn {
    enum class State : std::uint8_t {
        reading,      // serving what arrives
        sending,      // a send is in flight: what arrives is kept, not served
        turnPending,  // the session asked to be served again next round
        lingering,    // the last response is out and the sending side shut: input is dropped
        retiring,     // closed
    };

    explicit Conn(int socket) : fd(socket) {}
    ~Conn() { ::close(fd); }

    int fd;
    State state = State::reading;
    Session::Next next = Session::Next::read;  // what the session asked for with the output
    // Flags as bits: with them the object fits a smaller allocation.
    bool peerEnded : 1 = false;   // the client has closed its sending side
    bool servedEnd : 1 = false;   // the session has been told so
    bool unserved : 1 = false;    // input arrived that the session has not seen
    bool receiving : 1 = false;   // a multishot receive is armed
    bool cancelling : 1 = false;  // and asked to end
    bool sendInFlight : 1 = false;
    bool queued : 1 = false;   // in ready_
    bool starved : 1 = false;  // in starved_
    std::uint32_t sent = 0;
    Session session;
    ByteBuffer input;                  // input the session has not used yet
    std::unique_ptr<std::string> out;  // the output being sent
    ListLinks<Conn> links;             // in open_, lingering_ or retiring_
    Clock::time_point lingerUntil;
};

namespace {

std::uint64_t userData(void* conn, Tag tag) {
    return reinterpret_cast<std::uintptr_t>(conn) | tag;
}

}  // namespace

Result<std::unique_ptr<UringWorker>> UringWorker::create(const Router& router, const Limits& limits,
                                                         FailureSink onFailure, void* context,
                                                         unsigned receiveBuffers) {
    if (receiveBuffers == 0 || receiveBuffers > 32768 ||
        (receiveBuffers & (receiveBuffers - 1)) != 0) {
        return Error("io_uring: receive buffers must be a power of two up to 32768");
    }
    std::unique_ptr<UringWorker> worker(new UringWorker(router, limits, onFailure, context));
    // SINGLE_ISSUER binds the ring to the thread that enables it, the worker's own. Kernels with
    // DEFER_TASKRUN (6.1) also have multishot receive and provided-buffer rings; without it, most
    // of what this loop gains over epoll is lost, so such kernels get Worker.
    io_uring_params params{};
    params.flags = IORING_SETUP_R_DISABLED | IORING_SETUP_SINGLE_ISSUER |
                   IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    if (int error = io_uring_queue_init_params(kSubmissionEntries, &worker->ring_, &params)) {
        return systemError("io_uring_setup", -error);
    }
    worker->ringOpen_ = true;
    if ((params.features & IORING_FEAT_EXT_ARG) == 0) {
        return Error("io_uring: no timed waits");
    }

    // The provided-buffer ring, set up by hand: this liburing has no helper for it.
    const std::size_t ringBytes = std::size_t{receiveBuffers} * sizeof(io_uring_buf);
    void* ring =
        ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring == MAP_FAILED) return systemError("mmap", errno);
    worker->bufferRing_ = static_cast<io_uring_buf_ring*>(ring);
    worker->bufferCount_ = receiveBuffers;
    // Populated now, so that the memory idle connections are measured by stays flat.
    void* buffers =
        ::mmap(nullptr, std::size_t{receiveBuffers} * kReceiveBufferSize, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (buffers == MAP_FAILED) return systemError("mmap", errno);
    worker->buffers_ = static_cast<char*>(buffers);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(ring);
    registration.ring_entries = receiveBuffers;
    registration.bgid = kBufferGroup;
    if (int error = io_uring_register_buf_ring(&worker->ring_, &registration, 0)) {
        return systemError("io_uring_register", -error);
    }
    io_uring_buf_ring_init(worker->bufferRing_);
    for (unsigned id = 0; id < receiveBuffers; ++id) worker->recycleBuffer(id);
    io_uring_buf_ring_advance(worker->bufferRing_, static_cast<int>(worker->buffersReturned_));
    worker->buffersReturned_ = 0;

    // Blocking, so that the ring's read of it waits for a wake-up instead of failing.
    worker->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (worker->wakeFd_ < 0) return systemError("eventfd", errno);
    return worker;
}

UringWorker::UringWorker(const Router& router, const Limits& limits, FailureSink onFailure,
                         void* context)
    : limits_(limits),
      onFailure_(onFailure),
      failureContext_(context),
      services_{router, limits, writer_},
      output_(std::make_unique<std::string>()) {}

UringWorker::~UringWorker() {
    stop();
    if (ringOpen_) io_uring_queue_exit(&ring_);
    if (buffers_ != nullptr) ::munmap(buffers_, std::size_t{bufferCount_} * kReceiveBufferSize);
    if (bufferRing_ != nullptr) ::munmap(bufferRing_, bufferCount_ * sizeof(io_uring_buf));
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void UringWorker::start() {
    thread_ = std::thread([this] {
        if (std::optional<Error> error = run()) onFailure_(failureContext_, *error);
    });
}

void UringWorker::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

void UringWorker::adopt(int fd) {
    if (inbox_.put(fd)) wake();
}

void UringWorker::stop() {
    inbox_.requestStop();
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : inbox_.left()) ::close(fd);
    inbox_.left().clear();
}

std::optional<Error> UringWorker::run() {
    // This liburing declares io_uring_enable_rings() but does not export it.
    if (int error = io_uring_register(static_cast<unsigned>(ring_.ring_fd),
                                      IORING_REGISTER_ENABLE_RINGS, nullptr, 0)) {
        destroyAll();
        return systemError("io_uring_register", -error);
    }
    // Spares the kernel a descriptor look-up on every enter.
    io_uring_register_ring_fd(&ring_);
    armWake();

    std::optional<Error> failure;
    bool stopping = false;
    while (!stopping && !failure) {
        int result = 0;
        if (!ready_.empty()) {
            result = io_uring_submit_and_get_events(&ring_);
        } else {
            const int wait = msUntilNextExpiry();
            __kernel_timespec limit{wait / 1000, (wait % 1000) * 1'000'000LL};
            io_uring_cqe* first = nullptr;
            result = io_uring_submit_and_wait_timeout(&ring_, &first, 1,
                                                      wait >= 0 ? &limit : nullptr, nullptr);
        }
        if (result < 0 && result != -ETIME && result != -EINTR && result != -EAGAIN &&
            result != -EBUSY) {
            failure = systemError("io_uring_enter", -result);
            break;
        }

        const Clock::time_point now = Clock::now();
        while (!lingering_.empty() && lingering_.first()->lingerUntil <= now) {
            close(*lingering_.first());
        }
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe* cqe = nullptr;
        bool woken = false;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++seen;
            if ((cqe->user_data & kTagMask) == kWake) {
                woken = true;
                continue;
            }
            dispatch(*cqe);
        }
        io_uring_cq_advance(&ring_, seen);
        if (woken) {
            stopping = !takeNewConnections();
            if (stopping) break;
            armWake();
        }
        if (buffersReturned_ != 0) {
            io_uring_buf_ring_advance(bufferRing_, static_cast<int>(buffersReturned_));
            buffersReturned_ = 0;
        }
        rearmStarved();
        runTurns();
        freeRetired();
    }
    destroyAll();
    return failure;
}

io_uring_sqe* UringWorker::sqe() {
    io_uring_sqe* entry = io_uring_get_sqe(&ring_);
    while (entry == nullptr) {
        io_uring_submit(&ring_);
        entry = io_uring_get_sqe(&ring_);
    }
    return entry;
}

void UringWorker::armWake() {
    io_uring_sqe* entry = sqe();
    io_uring_prep_read(entry, wakeFd_, &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(entry, kWake);
}

bool UringWorker::takeNewConnections() {
    const bool stopping = inbox_.take(adopted_);
    for (int fd : adopted_) {
        auto* conn = new Conn(fd);
        open_.pushBack(*conn);
        armReceive(*conn);
    }
    adopted_.clear();
    return !stopping;
}

int UringWorker::msUntilNextExpiry() {
    if (lingering_.empty()) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(lingering_.first()->lingerUntil -
                                                                   Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

void UringWorker::dispatch(const io_uring_cqe& cqe) {
    auto* conn = reinterpret_cast<Conn*>(cqe.user_data & ~kTagMask);
    switch (cqe.user_data & kTagMask) {
        case kReceive:
            onReceive(*conn, cqe);
            return;
        case kSend:
            onSent(*conn, cqe.res);
            return;
        default:
            return;  // cancellations
    }
}

void UringWorker::onReceive(Conn& conn, const io_uring_cqe& cqe) {
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) conn.receiving = conn.cancelling = false;
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
        const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        if (cqe.res > 0) {
            onReceived(conn, {buffers_ + std::size_t{id} * kReceiveBufferSize,
                              static_cast<std::size_t>(cqe.res)});
        }
        recycleBuffer(id);  // the bytes were served or copied
    }
    if (cqe.res == -ENOBUFS) {
        // The ring ran dry: the bytes stay in the socket until buffers are back.
        if (!conn.starved && conn.state != Conn::State::retiring) {
            conn.starved = true;
            starved_.push_back(&conn);
        }
        return;
    }
    if (cqe.res == 0 || (cqe.res < 0 && cqe.res != -ECANCELED)) {
        if (cqe.res < 0 || conn.state == Conn::State::lingering) {
            close(conn);  // a reset, or the lingering close has seen the end
            return;
        }
        conn.peerEnded = true;
        if (conn.state == Conn::State::reading) resume(conn);
        return;
    }
    keepReceiving(conn);
}

void UringWorker::onReceived(Conn& conn, std::string_view bytes) {
    switch (conn.state) {
        case Conn::State::reading:
            if (conn.input.empty()) {
                serve(conn, bytes, false);
            } else {
                conn.input.append(bytes);
                serve(conn, conn.input.view(), true);
            }
            return;
        case Conn::State::sending:
        case Conn::State::turnPending:
            // Nothing is served while output is unsent or a turn is due: keep what came and take
            // no more until then, so that a client that does not read is held back by the socket.
            conn.input.append(bytes);
            conn.unserved = true;
            pauseReceiving(conn);
            return;
        case Conn::State::lingering:
        case Conn::State::retiring:
            return;  // dropped
    }
}

void UringWorker::serve(Conn& conn, std::string_view input, bool stored) {
    conn.unserved = false;
    conn.servedEnd = conn.peerEnded;
    const Session::Step step = conn.session.serve(input, conn.peerEnded, services_, *output_);
    conn.next = step.next;
    if (conn.next == Session::Next::close) {
        conn.input.release();
    } else if (stored) {
        conn.input.consume(step.used);
    } else if (step.used < input.size()) {
        conn.input.append(input.substr(step.used));
    }
    sendOutput(conn);
}

void UringWorker::sendOutput(Conn& conn) {
    if (output_->empty()) {
        afterOutput(conn);
        return;
    }
    conn.out = std::move(output_);
    if (spare_.empty()) {
        output_ = std::make_unique<std::string>();
    } else {
        output_ = std::move(spare_.back());
        spare_.pop_back();
    }
    conn.sent = 0;
    conn.state = Conn::State::sending;
    submitSend(conn);
}

void UringWorker::submitSend(Conn& conn) {
    io_uring_sqe* entry = sqe();
    const std::string& out = *conn.out;
    io_uring_prep_send(entry, conn.fd, out.data() + conn.sent, out.size() - conn.sent,
                       MSG_NOSIGNAL);
    io_uring_sqe_set_data64(entry, userData(&conn, kSend));
    conn.sendInFlight = true;
}

void UringWorker::onSent(Conn& conn, int result) {
    conn.sendInFlight = false;
    if (conn.state == Conn::State::retiring) return;
    if (result < 0) {
        close(conn);
        return;
    }
    conn.sent += static_cast<std::uint32_t>(result);
    if (conn.sent < conn.out->size()) {
        submitSend(conn);  // the rest, still one send in flight
        return;
    }
    conn.out->clear();
    if (conn.out->capacity() <= kSpareCapacity) spare_.push_back(std::move(conn.out));
    conn.out.reset();
    afterOutput(conn);
}

void UringWorker::afterOutput(Conn& conn) {
    switch (conn.next) {
        case Session::Next::read:
            resume(conn);
            return;
        case Session::Next::serveAgain:
            conn.state = Conn::State::turnPending;
            if (!conn.queued) {
                conn.queued = true;
                ready_.push_back(&conn);
            }
            return;
        case Session::Next::close:
            break;
    }
    if (conn.peerEnded) {
        close(conn);  // nothing more can arrive to be dropped
        return;
    }
    // Closing a socket with unread input resets the connection and can destroy the response in
    // flight: end the sending side, then drop the client's input for a while before closing.
    ::shutdown(conn.fd, SHUT_WR);
    conn.state = Conn::State::lingering;
    open_.remove(conn);
    conn.lingerUntil = Clock::now() + limits_.lingeringClose;
    lingering_.pushBack(conn);
    keepReceiving(conn);
}

// The connection reads again: first what arrived while it could not.
void UringWorker::resume(Conn& conn) {
    conn.state = Conn::State::reading;
    if (conn.unserved || (conn.peerEnded && !conn.servedEnd)) {
        serve(conn, conn.input.view(), true);
        return;
    }
    if (conn.peerEnded) {
        close(conn);  // the session was told of the end and still waits: nothing can come
        return;
    }
    keepReceiving(conn);
}

void UringWorker::keepReceiving(Conn& conn) {
    const bool wanted = conn.state == Conn::State::reading || conn.state == Conn::State::lingering;
    if (wanted && !conn.receiving && !conn.starved && !conn.peerEnded) armReceive(conn);
}

void UringWorker::armReceive(Conn& conn) {
    io_uring_sqe* entry = sqe();
    io_uring_prep_recv_multishot(entry, conn.fd, nullptr, 0, 0);
    entry->flags |= IOSQE_BUFFER_SELECT;
    entry->buf_group = kBufferGroup;
    io_uring_sqe_set_data64(entry, userData(&conn, kReceive));
    conn.receiving = true;
}

void UringWorker::pauseReceiving(Conn& conn) {
    if (!conn.receiving || conn.cancelling) return;
    conn.cancelling = true;
    // Ends the multishot receive with -ECANCELED; resume() arms a new one.
    io_uring_sqe* entry = sqe();
    io_uring_prep_cancel64(entry, userData(&conn, kReceive), 0);
    io_uring_sqe_set_data64(entry, kIgnore);
}

void UringWorker::recycleBuffer(unsigned id) {
    io_uring_buf_ring_add(bufferRing_, buffers_ + std::size_t{id} * kReceiveBufferSize,
                          kReceiveBufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(bufferCount_),
                          static_cast<int>(buffersReturned_++));
}

void UringWorker::rearmStarved() {
    if (starved_.empty()) return;
    for (Conn* conn : starved_) {
        conn->starved = false;
        keepReceiving(*conn);
    }
    starved_.clear();
}

void UringWorker::runTurns() {
    if (ready_.empty()) return;
    turns_.swap(ready_);
    for (Conn* conn : turns_) {
        if (conn->state == Conn::State::retiring) continue;
        conn->queued = false;
        conn->state = Conn::State::reading;
        serve(*conn, conn->input.view(), true);
    }
    turns_.clear();
}

void UringWorker::close(Conn& conn) {
    switch (conn.state) {
        case Conn::State::retiring:
            return;
        case Conn::State::lingering:
            lingering_.remove(conn);
            break;
        default:
            open_.remove(conn);
            break;
    }
    if (conn.queued) std::erase(ready_, &conn);
    if (conn.starved) std::erase(starved_, &conn);
    conn.queued = conn.starved = false;
    conn.state = Conn::State::retiring;
    if (conn.receiving || conn.sendInFlight) {
        io_uring_sqe* entry = sqe();
        io_uring_prep_cancel_fd(entry, conn.fd, IORING_ASYNC_CANCEL_ALL);
        io_uring_sqe_set_data64(entry, kIgnore);
    }
    retiring_.pushBack(conn);
}

void UringWorker::freeRetired() {
    Conn* conn = retiring_.first();
    while (conn != nullptr) {
        Conn* following = conn->links.next;
        if (!conn->receiving && !conn->sendInFlight) {
            retiring_.remove(*conn);
            delete conn;  // closes the socket
        }
        conn = following;
    }
}

// Every operation is cancelled and its end awaited, so that each socket is closed when this
// returns (a request still in the ring would keep it open); the ring goes before what remains.
void UringWorker::destroyAll() {
    if (ringOpen_) {
        for (IntrusiveList<Conn>* list : {&open_, &lingering_}) {
            while (!list->empty()) close(*list->first());
        }
        freeRetired();
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (!retiring_.empty() && Clock::now() < deadline) {
            __kernel_timespec limit{0, 100'000'000};
            io_uring_cqe* first = nullptr;
            const int result = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &limit, nullptr);
            if (result < 0 && result != -ETIME && result != -EINTR) break;
            unsigned head = 0;
            unsigned seen = 0;
            io_uring_cqe* cqe = nullptr;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                ++seen;
                dispatch(*cqe);
            }
            io_uring_cq_advance(&ring_, seen);
            freeRetired();
        }
        io_uring_queue_exit(&ring_);
        ringOpen_ = false;
    }
    for (IntrusiveList<Conn>* list : {&open_, &lingering_, &retiring_}) {
        while (Conn* conn = list->first()) {
            list->remove(*conn);
            delete conn;
        }
    }
    ready_.clear();
    starved_.clear();
}

}  // namespace http
