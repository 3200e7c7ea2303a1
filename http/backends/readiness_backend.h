#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "http/backends/poller.h"
#include "http/backends/socket.h"
#include "http/backends/waker.h"
#include "http/loop/error.h"
#include "http/loop/event_loop.h"
#include "http/loop/loop_core.h"

namespace http {

// The backend of the readiness loop: epoll on Linux, kqueue on the BSDs and macOS. Level
// triggered: a connection waits either for input or for room to send, and reads only while it
// wants input, so input that arrives meanwhile stays in the socket. The listening socket is
// registered in every loop's poller exclusively, so that a new connection wakes one waiting loop
// (epoll; kqueue has no such registration and wakes them all, and the others find nothing), and
// a loop takes at most kAcceptsPerRound from it at a time.
class ReadinessBackend {
  public:
    struct IoState {
        Poller::Interest interest = Poller::Interest::read;
    };
    using Slot = LoopSlot<IoState>;

    [[nodiscard]] std::optional<Error> open();
    [[nodiscard]] std::optional<Error> begin() { return std::nullopt; }
    [[nodiscard]] std::optional<Error> wait(int timeoutMs) {
        return poller_->wait(events_, timeoutMs, ready_);
    }

    template <class Core>
    void dispatch(Core& core) {
        for (int i = 0; i < ready_; ++i) {
            const Poller::Event& event = events_[i];
            void* const owner = Poller::owner(event);
            if (owner == nullptr) {
                waker_.drain();
                core.onWake();
                continue;
            }
            if (owner == this) {
                acceptNow(core);
                continue;
            }
            Slot& slot = *static_cast<Slot*>(owner);
            if (Poller::writable(event) && slot.connection.sending()) core.onWritable(slot);
            // Sending may have closed it, or let it read again.
            if (Poller::readable(event) && slot.where != Slot::Where::closed &&
                slot.connection.wantsInput()) {
                receiveNow(slot, core);
            }
        }
    }

    [[nodiscard]] std::optional<Error> accept(int listenFd) {
        listenFd_ = listenFd;
        return poller_->addExclusive(listenFd, this);
    }
    [[nodiscard]] bool watch(Slot& slot) { return !poller_->add(slot.fd, &slot); }
    [[nodiscard]] bool receive(Slot& slot) { return setInterest(slot, Poller::Interest::read); }
    [[nodiscard]] SendResult send(Slot& slot, std::string_view bytes) {
        const ssize_t n = sendWithoutSignal(slot.fd, bytes);
        if (n >= 0) return {SendResult::Kind::taken, static_cast<std::size_t>(n)};
        if (!wouldBlock(errno)) return {SendResult::Kind::failed};
        // Nothing more is read until the client has taken the rest.
        if (!setInterest(slot, Poller::Interest::write)) return {SendResult::Kind::failed};
        return {SendResult::Kind::later};
    }
    // Nothing arrives unasked: input waits in the socket until the connection reads again.
    bool hold(Slot&) { return true; }
    [[nodiscard]] bool linger(Slot& slot);
    void forget(Slot&) {}
    bool idle(const Slot&) const { return true; }  // nothing is ever in flight
    void closeSocket(int fd);
    template <class Core>
    bool awaitInFlight(Core&) {
        return false;
    }
    void finish() {}
    void wake() const { waker_.wake(); }

  private:
    static constexpr std::size_t kReadBufferSize = 64 * 1024;
    static constexpr int kAcceptsPerRound = 16;

    // A failed accept ends the registration until the core asks again. Out of line, so that
    // dispatch() stays small enough to be inlined into the loop's round.
    template <class Core>
    [[gnu::noinline]] void acceptNow(Core& core) {
        int taken = 0;
        if (const int error = acceptWaiting(listenFd_, kAcceptsPerRound, core, taken)) {
            // Cannot fail for a registered socket; where it did, the next registration fails.
            [[maybe_unused]] const std::optional<Error> removed = poller_->remove(listenFd_);
            core.onAcceptFailed(error);
        }
    }

    template <class Core>
    void receiveNow(Slot& slot, Core& core) {
        const ReceiveResult result = receiveInto(slot.fd);
        switch (result.kind) {
            case ReceiveResult::Kind::bytes:
                core.onInput(slot, {readBuffer_.get(), result.bytes});
                return;
            case ReceiveResult::Kind::ended:
                core.onPeerEnded(slot);
                return;
            case ReceiveResult::Kind::none:
                return;
            case ReceiveResult::Kind::broken:
                core.onBroken(slot);
                return;
        }
    }

    struct ReceiveResult {
        enum class Kind : std::uint8_t { bytes, ended, none, broken };
        Kind kind;
        std::size_t bytes = 0;
    };
    ReceiveResult receiveInto(int fd) {
        const ssize_t n = http::receive(fd, readBuffer_.get(), kReadBufferSize);
        if (n > 0) return {ReceiveResult::Kind::bytes, static_cast<std::size_t>(n)};
        if (n == 0) return {ReceiveResult::Kind::ended};
        return {wouldBlock(errno) ? ReceiveResult::Kind::none : ReceiveResult::Kind::broken};
    }
    bool setInterest(Slot& slot, Poller::Interest interest) {
        return slot.io.interest == interest || changeInterest(slot, interest);
    }
    bool changeInterest(Slot& slot, Poller::Interest interest);

    std::optional<Poller> poller_;
    Waker waker_;
    std::unique_ptr<char[]> readBuffer_;
    Poller::Event events_[Poller::kMaxEvents];
    int ready_ = 0;  // events_ filled by the last wait
    int listenFd_ = -1;
};

// The readiness loop: the core over this backend.
Result<std::unique_ptr<EventLoop>> openReadinessLoop(const Router& router, const Limits& limits,
                                                     EventLoop::FailureSink onFailure,
                                                     void* context);

}  // namespace http
