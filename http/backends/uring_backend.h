#pragma once

#include <liburing.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http/backends/waker.h"
#include "http/loop/error.h"
#include "http/loop/event_loop.h"
#include "http/loop/loop_core.h"

namespace http {

// The backend of the Linux loop on io_uring. No operation of the ring waits on the shared
// listening socket: one that waits on a socket keeps it alive, and a listener kept by a ring after
// the process has ended (ring exits are left to the kernel's own threads) would keep its port from
// the next server for milliseconds. What waits instead is a multishot poll on an epoll descriptor
// of the loop's own that watches the listener (epoll keeps nothing alive), and the loop then
// accepts with accept4, at most kAcceptsPerRound a round. (Sockets accepted by the ring's own
// accept met the kernel's missed end of a reset connection, below, far more often: thousands a
// second under clients that reset.) Where the system refuses epoll, a multishot accept of the
// ring waits on the listener itself.
//
// Each connection keeps one multishot receive armed that takes its buffers from one
// provided-buffer ring the connections of this thread share, and sends through the ring, one send
// in flight per connection; the last send before a lingering close carries the shutdown of the
// sending side linked to it, and sockets are closed through the ring. System calls left per round
// are the ring's one enter, an accept4 per connection and the handlers' log writes.
class UringBackend {
  public:
    // Receive buffers of the shared ring: a power of two, each kReceiveBufferSize bytes.
    static constexpr unsigned kReceiveBuffers = 1024;
    static constexpr unsigned kReceiveBufferSize = 2048;
    static constexpr int kAcceptsPerRound = 16;

    // What the ring has in flight for a connection, each a bit, so that the slot fits a smaller
    // allocation. Legal: any combination, but `quiet` and `looked` only with `receiving`, and
    // `starved` only without `receiving`.
    struct IoState {
        bool receiving : 1 = false;     // a multishot receive is armed
        bool cancelling : 1 = false;    // a cancel of it is in flight (and may outlive it)
        bool quiet : 1 = false;         // the receive has completed nothing since the last sweep
        bool looked : 1 = false;        // and the sweep has asked the socket's state since then
        bool sendInFlight : 1 = false;  // a send is in flight
        bool starved : 1 = false;       // in starved_: the receive ended on an empty buffer ring
        bool finInFlight : 1 = false;   // a shutdown of the sending side is linked to a send
        bool finSent : 1 = false;       // the sending side is shut, or its shutdown linked
    };
    using Slot = LoopSlot<IoState>;

    // The kernel can leave a multishot receive armed for good after it delivered bytes and the
    // peer then reset the connection: no completion ever tells of the end. So once a receive
    // that delivered something, or was armed anew, has been quiet for a whole sweep period, the
    // sweep asks the socket's TCP state, once: never again until the receive completes or is
    // armed again, so an idle connection costs no system call. One found ended is cancelled; the
    // receive armed after it finds the end. False where that cannot be asked for.
    static constexpr LoopClock::duration kSweepPeriod = std::chrono::seconds(2);
    [[nodiscard]] bool sweep(Slot& slot);
    // What the sweeps of this process's loops have done so far, for the tests: the sockets they
    // asked the state of, and the ends they found.
    struct SweepCounts {
        std::uint64_t looks;
        std::uint64_t endsFound;
    };
    static SweepCounts sweepCounts() {
        return {looks_.load(std::memory_order_relaxed), endsFound_.load(std::memory_order_relaxed)};
    }

    UringBackend() = default;
    ~UringBackend();
    UringBackend(const UringBackend&) = delete;
    UringBackend& operator=(const UringBackend&) = delete;

    // Fails where the kernel lacks what this loop needs or forbids io_uring, and where the
    // system is short of what it takes (descriptors, memory): the error's code tells which.
    [[nodiscard]] std::optional<Error> open(unsigned receiveBuffers);
    [[nodiscard]] std::optional<Error> begin();
    [[nodiscard]] std::optional<Error> wait(int timeoutMs);

    template <class Core>
    void dispatch(Core& core) {
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe* cqe = nullptr;
        bool woken = false;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++seen;
            woken |= dispatchOne(*cqe, core);
        }
        io_uring_cq_advance(&ring_, seen);
        acceptNow(core);
        if (woken) {
            core.onWake();
            if (!armWake()) failure_ = Error("io_uring: no room to wait for new connections");
        }
        if (buffersReturned_ != 0) {
            io_uring_buf_ring_advance(bufferRing_, static_cast<int>(buffersReturned_));
            buffersReturned_ = 0;
        }
        rearmStarved(core);
    }

    [[nodiscard]] std::optional<Error> accept(int listenFd);
    [[nodiscard]] bool watch(Slot& slot) { return receive(slot); }
    [[nodiscard]] bool receive(Slot& slot);
    [[nodiscard]] SendResult send(Slot& slot, std::string_view bytes);
    // Input waits: the multishot receive is cancelled, and armed again once input is wanted.
    [[nodiscard]] bool hold(Slot& slot);
    [[nodiscard]] bool linger(Slot& slot);
    void forget(Slot& slot);
    bool idle(const Slot& slot) const {
        return exited_ || (!slot.io.receiving && !slot.io.sendInFlight && !slot.io.cancelling &&
                           !slot.io.finInFlight);
    }
    void closeSocket(int fd);
    template <class Core>
    bool awaitInFlight(Core& core) {
        if (!waitFor(100)) return false;
        dispatch(core);
        return true;
    }
    void finish();
    void wake() const { waker_.wake(); }

  private:
    // What a completion is for, in the low bits of its user data; the rest is the slot.
    enum Tag : std::uintptr_t {
        kIgnore = 0,
        kWake = 1,
        kReceive = 2,
        kSend = 3,
        kCancel = 4,
        kAccept = 5,
        kShutdown = 6,
        kListenReady = 7,
    };
    static constexpr std::uintptr_t kTagMask = 7;

    // Returns true for the waker's completion.
    template <class Core>
    bool dispatchOne(const io_uring_cqe& cqe, Core& core) {
        const std::uintptr_t tag = cqe.user_data & kTagMask;
        if (tag == kWake) return true;
        if (tag == kAccept) {
            onAccept(cqe, core);
            return false;
        }
        if (tag == kListenReady) {
            onListenReady(cqe);
            return false;
        }
        auto* slot = reinterpret_cast<Slot*>(cqe.user_data & ~kTagMask);
        if (tag == kShutdown) slot->io.finInFlight = false;  // its outcome shows on the socket
        if (tag == kReceive) onReceive(*slot, cqe, core);
        if (tag == kSend) onSend(*slot, cqe.res, core);
        if (tag == kCancel) onCancelled(*slot, core);
        return false;
    }

    template <class Core>
    void onReceive(Slot& slot, const io_uring_cqe& cqe, Core& core) {
        slot.io.quiet = slot.io.looked = false;
        if ((cqe.flags & IORING_CQE_F_MORE) == 0) slot.io.receiving = false;
        if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
            const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
            if (cqe.res > 0) core.onInput(slot, {bufferOf(id), static_cast<std::size_t>(cqe.res)});
            recycleBuffer(id);  // the bytes were served or copied
        }
        if (cqe.res == -ENOBUFS) {
            starve(slot);  // the bytes stay in the socket until buffers are back
        } else if (cqe.res == 0) {
            core.onPeerEnded(slot);
        } else if (cqe.res < 0 && cqe.res != -ECANCELED) {
            core.onBroken(slot);
        } else if (slot.where != Slot::Where::closed && !keepReceiving(slot)) {
            core.onBroken(slot);
        }
    }

    // The multishot accept, where epoll is refused: armed again where it ended. A failure stops
    // accepting until the core calls accept() again.
    template <class Core>
    void onAccept(const io_uring_cqe& cqe, Core& core) {
        if (!accepting_) return;
        if (cqe.res < 0) {
            accepting_ = false;
            core.onAcceptFailed(-cqe.res);
            return;
        }
        core.onAccepted(cqe.res);
        if ((cqe.flags & IORING_CQE_F_MORE) == 0) armAccept();
    }
    void onListenReady(const io_uring_cqe& cqe);
    // Takes what waits on the listener; where kAcceptsPerRound were taken, the rest are taken
    // next round, as no poll completes for them.
    template <class Core>
    void acceptNow(Core& core) {
        if (!acceptDue_ || !accepting_) return;
        int taken = 0;
        const int error = acceptWaiting(listenFd_, kAcceptsPerRound, core, taken);
        acceptDue_ = error == 0 && taken == kAcceptsPerRound;
        if (error != 0) {
            accepting_ = false;
            core.onAcceptFailed(error);
        }
    }

    // The cancel's own completion, which always comes, whether it ended the receive or found it
    // ended: only now may hold() cancel again, so a receive armed while it was in flight, for a
    // connection that holds its input again, is cancelled now; and one the cancel missed is
    // looked at again by the sweep.
    template <class Core>
    void onCancelled(Slot& slot, Core& core) {
        slot.io.cancelling = false;
        if (slot.where == Slot::Where::closed) return;
        slot.io.looked = false;
        if (slot.io.receiving && !slot.connection.wantsInput() && !hold(slot)) core.onBroken(slot);
    }

    template <class Core>
    void onSend(Slot& slot, int result, Core& core) {
        slot.io.sendInFlight = false;
        if (result < 0) {
            core.onBroken(slot);
        } else {
            core.onSent(slot, static_cast<std::size_t>(result));
        }
    }

    char* bufferOf(unsigned id) const { return buffers_ + std::size_t{id} * kReceiveBufferSize; }
    io_uring_sqe* sqe();
    [[nodiscard]] bool waitFor(int timeoutMs);
    [[nodiscard]] bool armWake();
    [[nodiscard]] bool armListenPoll();
    // Where the ring has no room, the loop ends.
    void armAccept();
    // Arms the receive if the connection wants input and has none armed; false without room.
    [[nodiscard]] bool keepReceiving(Slot& slot);
    void starve(Slot& slot);
    void recycleBuffer(unsigned id);
    // Receives that found the buffer ring empty are armed again once buffers are back.
    template <class Core>
    void rearmStarved(Core& core) {
        if (starved_.empty()) return;
        rearming_.swap(starved_);
        for (Slot* slot : rearming_) {
            slot->io.starved = false;
            if (!keepReceiving(*slot)) core.onBroken(*slot);
        }
        rearming_.clear();
    }

    io_uring ring_{};
    bool ringOpen_ = false;
    bool exited_ = false;  // finish() has ended the ring and all it had in flight
    unsigned bufferCount_ = 0;
    io_uring_buf_ring* bufferRing_ = nullptr;
    char* buffers_ = nullptr;
    unsigned buffersReturned_ = 0;  // added to the ring since its tail last moved
    Waker waker_;
    std::uint64_t wakeCount_ = 0;
    int listenFd_ = -1;
    int listenPoll_ = -1;         // the epoll descriptor that watches the listener, if any
    bool listenWatched_ = false;  // the listener is in listenPoll_, and the ring polls that
    bool accepting_ = false;      // connections are taken, until an accept fails
    bool acceptDue_ = false;      // connections may wait on the listener: accept this round
    std::vector<Slot*> starved_;  // each at most once (IoState::starved), none closed
    std::vector<Slot*> rearming_;
    std::optional<Error> failure_;  // what ends the loop at its next wait
    static std::atomic<std::uint64_t> looks_;
    static std::atomic<std::uint64_t> endsFound_;
};

// The io_uring loop: the core over this backend.
Result<std::unique_ptr<EventLoop>> openUringLoop(
    const Router& router, const Limits& limits, EventLoop::FailureSink onFailure, void* context,
    unsigned receiveBuffers = UringBackend::kReceiveBuffers);

}  // namespace http
