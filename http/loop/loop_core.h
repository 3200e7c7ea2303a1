#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "http/loop/accept_source.h"
#include "http/loop/connection.h"
#include "http/loop/error.h"
#include "http/loop/event_loop.h"
#include "http/loop/inbox.h"
#include "http/loop/intrusive_list.h"
#include "http/protocol/limits.h"
#include "http/protocol/response_writer.h"

namespace http {

class Router;

using LoopClock = std::chrono::steady_clock;

// One connection as a loop holds it: the connection, the socket, the backend's own state for it
// (what it has in flight), and where the loop keeps it.
template <class IoState>
struct LoopSlot {
    enum class Where : std::uint8_t { open, lingering, closed };

    explicit LoopSlot(int socket) : fd(socket) {}

    int fd;
    Where where = Where::open;
    bool queued = false;  // in the turn queue
    IoState io;
    ListLinks<LoopSlot> links;  // in the list named by `where`
    LoopClock::time_point lingerUntil;
    Connection connection;
};

// What became of a send a backend was asked for.
struct SendResult {
    enum class Kind : std::uint8_t {
        taken,   // the socket took `bytes` of them now
        later,   // the backend reports the outcome through LoopCore::onSent or onBroken
        failed,  // the connection is broken
    };
    Kind kind;
    std::size_t bytes = 0;
};

template <class B>
class LoopCore;

// What a backend provides: it issues and decodes the system calls of one loop, and nothing else.
// It turns what its sockets do into the core's events (onInput, onPeerEnded, onWritable, onSent,
// onBroken, onWake, onAccepted, onAcceptFailed) during dispatch(), and carries out the actions of
// the connections. Beside each call, the rules the core relies on; http/test/scripted_backend.h
// keeps them all, as an example.
//
// Lifetime: a slot stays valid, closed or not, until the core frees it, which it does only after
// the events of a round (at its end, or at the loop's) and only once idle() has said so; it asks
// nothing of a freed slot. Events of a closed connection (completions that were in flight) may
// still come until then, and the core drops them.
//
// Accepting: after accept(listenFd), each dispatch() may report connected, non-blocking sockets
// through onAccepted(fd), which the core then owns (it watches them or closes them), until one
// accept fails: onAcceptFailed(errno) reports it, and from then on nothing is accepted until the
// core calls accept() again, at once or after a delay. The listening socket is shared by every
// loop of the process, so the backend accepts only while its own loop can serve: a bounded
// number per round, or as the kernel wakes one waiter of several.
template <class B>
concept LoopBackend = requires(B& backend, typename B::Slot& slot, const typename B::Slot& held,
                               std::string_view bytes, int timeoutMs, int fd, LoopCore<B>& core) {
    // On the loop's thread, before the first round (open(), on the thread that makes the loop,
    // comes before: see BackendOpens).
    { backend.begin() } -> std::same_as<std::optional<Error>>;
    // Waits up to timeoutMs (-1: no limit; 0: not at all, as turns are due) for events; an error
    // ends the loop.
    { backend.wait(timeoutMs) } -> std::same_as<std::optional<Error>>;
    // Hands the events that came to the core, each connection's in the order they happened.
    // Within an event the core may ask that connection's actions, close it (forget) and, in
    // onWake, watch and close new ones, but it frees nothing. Input bytes are valid during the
    // call only. onWritable only while the connection is sending() (the backend checks); onSent
    // only for a send that returned `later` and is in flight.
    backend.dispatch(core);
    // Starts (again) to accept connections from the listening socket `fd`; an error ends the
    // loop.
    { backend.accept(fd) } -> std::same_as<std::optional<Error>>;
    // A new connection, before any event of it: take input as receive() does. False where it
    // cannot be served.
    { backend.watch(slot) } -> std::same_as<bool>;
    // The actions, during dispatch (from an event) or after it (turns, timers, the sweep): false
    // where the socket cannot do what is asked, which closes it.
    // receive(): the connection wants input. The core asks each time it comes to want it, not
    // per read: whatever the backend does of itself to read on (read on readiness, arm again a
    // receive that ended) it does only while connection.wantsInput(). What is in flight already
    // may still bring input that is not wanted: the connection keeps it and answers hold.
    { backend.receive(slot) } -> std::same_as<bool>;
    // send(): `bytes`, never empty, is the connection's unsent output; one send per connection
    // at a time. After `later` the bytes stay where they are, unchanged, until the backend has
    // reported onSent or onBroken for them, or says idle().
    { backend.send(slot, bytes) } -> std::same_as<SendResult>;
    // hold(): input came that must wait for output or a turn: take no more until receive() or
    // linger() is asked. It may do nothing where nothing arrives unasked (a backend that reads
    // only while input is wanted), and does nothing when asked again while in effect.
    { backend.hold(slot) } -> std::same_as<bool>;
    // linger(): shut the sending side down and take input (the connection drops it) until the
    // peer ends; the core closes the connection when the lingering time is over.
    { backend.linger(slot) } -> std::same_as<bool>;
    // The core has closed the connection, once, and asks nothing more of it but idle(): end
    // what is in flight for it, start nothing new and keep it in no list of the backend's own,
    // so that idle() becomes true without any further action of the core.
    backend.forget(slot);
    // Asked of each closed connection at the end of every round until true, which promises that
    // nothing in flight refers to the connection and no event of it will come: it is freed then.
    { backend.idle(held) } -> std::same_as<bool>;
    // Closes a socket: of a connection about to be freed, or one no round took in.
    backend.closeSocket(slot.fd);
    // At the end, every connection closed: waits a while for what is in flight to end,
    // dispatching what comes; false when nothing can be waited for.
    { backend.awaitInFlight(core) } -> std::same_as<bool>;
    // Abandons what is still in flight: afterwards every connection is idle.
    backend.finish();
    // From any thread: makes the loop's wait return and dispatch call onWake().
    backend.wake();
};

// The first call, where the loop is made: open(options...) with the options of the backend's own
// loop function. Each backend takes its own, which LoopBackend cannot name: LoopCore::open
// requires this with those it is given.
template <class B, class... Options>
concept BackendOpens = requires(B& backend, const Options&... options) {
    { backend.open(options...) } -> std::same_as<std::optional<Error>>;
};

// A backend whose sockets can end without an event for it: every kSweepPeriod the core shows it
// each open connection, and closes those for which sweep() returns false.
template <class B>
concept SweepingBackend = requires(B& backend, typename B::Slot& slot) {
    { B::kSweepPeriod } -> std::convertible_to<LoopClock::duration>;
    { backend.sweep(slot) } -> std::same_as<bool>;
};

// The loop of one thread over any backend. It is the only owner of its connections: each lives
// in exactly one of its lists (open, lingering, closed), is closed through one path, close(), and
// is freed in one place, freeClosed() at the end of a round, once the backend reports that
// nothing in flight refers to it.
template <class B>
class LoopCore final : public EventLoop {
  public:
    using Slot = typename B::Slot;
    using Where = typename Slot::Where;

    // Opens the backend with `options` and makes the loop; it starts with start().
    template <class... Options>
    requires BackendOpens<B, Options...>
    static Result<std::unique_ptr<EventLoop>> open(const Router& router, const Limits& limits,
                                                   FailureSink onFailure, void* context,
                                                   const Options&... options) {
        std::unique_ptr<LoopCore> core(new LoopCore(router, limits, onFailure, context));
        if (std::optional<Error> error = core->backend_.open(options...)) return *error;
        return std::unique_ptr<EventLoop>(std::move(core));
    }

    ~LoopCore() override { stop(); }
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    void start() override {
        thread_ = std::thread([this] {
            if (std::optional<Error> error = run()) onFailure_(failureContext_, *error);
        });
    }
    void startAccepting(AcceptSource& source) override {
        source_ = &source;
        start();
    }

    void stop() override {
        inbox_.requestStop();
        backend_.wake();
        if (thread_.joinable()) thread_.join();
        for (int fd : inbox_.left()) backend_.closeSocket(fd);
        inbox_.left().clear();
    }

    void adopt(int fd) override {
        if (inbox_.put(fd)) backend_.wake();
    }

    // The events, from the backend's dispatch(); those of a closed connection are dropped.
    void onInput(Slot& slot, std::string_view bytes) {
        if (takesEvents(slot)) apply(slot, slot.connection.onReceived(bytes, services_));
    }
    void onPeerEnded(Slot& slot) {
        if (takesEvents(slot)) apply(slot, slot.connection.onPeerEnded(services_));
    }
    // The socket has room again for what a send left over.
    void onWritable(Slot& slot) {
        if (takesEvents(slot)) apply(slot, Connection::Action::send);
    }
    void onSent(Slot& slot, std::size_t count) {
        if (takesEvents(slot)) apply(slot, slot.connection.onSent(count, services_));
    }
    void onBroken(Slot& slot) { close(slot); }
    void onWake() { takeNewConnections(); }
    // A connection this loop accepted.
    void onAccepted(int fd) {
        if (ending_) {
            backend_.closeSocket(fd);
            return;
        }
        source_->onAccepted(pausesBeforeRound_);
        serveNew(fd);
    }
    // The backend has stopped accepting after a failure: accept again at once, after the
    // back-off, or end the loop.
    void onAcceptFailed(int error) {
        if (ending_) return;
        AcceptSource::Retry retry = source_->onFailed(error);
        switch (retry.kind) {
            case AcceptSource::Retry::Kind::now:
                acceptFailure_ = backend_.accept(source_->fd());
                return;
            case AcceptSource::Retry::Kind::at:
                acceptAt_ = retry.when;
                return;
            case AcceptSource::Retry::Kind::never:
                acceptFailure_ = std::move(retry.failure);
                return;
        }
    }

  private:
    friend struct LoopCoreProbe;  // the tests' steps and view of the lists

    LoopCore(const Router& router, const Limits& limits, FailureSink onFailure, void* context)
        : limits_(limits),
          onFailure_(onFailure),
          failureContext_(context),
          services_{{router, limits, writer_}, {}} {
        static_assert(LoopBackend<B>);
    }

    // The loop's thread: rounds until a failure or the stop, then the end. The tests take the
    // same steps on their own thread, a round at a time (rounds<true>), over a scripted backend
    // whose events come in the order a test writes, and check the lists between any two events
    // (LoopCoreProbe, in http/test/loop_core_test.cpp): a public step would not show the lists,
    // and a handshake with this thread would add a thread to every order a script writes. The
    // rounds stay one loop in one function: a round as a function of its own, called from the
    // loop, costs a one-request round 14 more instructions (bench/instructions), this one 1.
    [[nodiscard]] std::optional<Error> run() {
        std::optional<Error> failure = backend_.begin();
        if (!failure && source_ != nullptr) failure = backend_.accept(source_->fd());
        rounds(failure);
        end();
        return failure;
    }

    template <bool kOneRound = false>
    void rounds(std::optional<Error>& failure) {
        while (!failure && !stopping_) {
            failure = backend_.wait(ready_.empty() ? msUntilExpiry() : 0);
            if (failure) break;
            nowRead_ = false;
            services_.session.now = std::time(nullptr);  // the round's one read of the time of day
            if (source_ != nullptr) pausesBeforeRound_ = source_->pauses();  // before its accepts
            backend_.dispatch(*this);
            closeExpired();
            if constexpr (SweepingBackend<B>) sweepIfDue();
            runTurns();
            freeClosed();
            resumeAcceptingIfDue();
            if (acceptFailure_) [[unlikely]] {
                failure = std::move(acceptFailure_);
                acceptFailure_.reset();
            }
            if constexpr (kOneRound) break;
        }
    }

    // Closes every connection, and frees each once nothing in flight refers to it.
    void end() {
        ending_ = true;
        closeAll();
        freeClosed();
        const auto deadline = LoopClock::now() + std::chrono::seconds(1);
        while (!closed_.empty() && LoopClock::now() < deadline && backend_.awaitInFlight(*this)) {
            freeClosed();
        }
        backend_.finish();
        freeClosed();
    }

    void takeNewConnections() {
        stopping_ = inbox_.take(adopted_);
        for (int fd : adopted_) serveNew(fd);
        adopted_.clear();
    }

    void serveNew(int fd) {
        auto* slot = new Slot(fd);
        open_.pushBack(*slot);
        checkPlace(*slot);
        // A connection that cannot be watched would never be answered: it is closed at once.
        if (!backend_.watch(*slot)) close(*slot);
    }

    void resumeAcceptingIfDue() {
        if (!acceptAt_ || now() < *acceptAt_) return;
        acceptAt_.reset();
        acceptFailure_ = backend_.accept(source_->fd());
    }

    // Carries out what the connection asked for, and what that leads to.
    void apply(Slot& slot, Connection::Action action) {
        for (;;) {
            switch (action) {
                case Connection::Action::none:
                    return;
                case Connection::Action::receive:
                    if (!backend_.receive(slot)) close(slot);
                    return;
                case Connection::Action::send: {
                    const SendResult result =
                        backend_.send(slot, slot.connection.unsent(services_));
                    if (result.kind == SendResult::Kind::later) {
                        slot.connection.keepUnsent(services_);
                        return;
                    }
                    if (result.kind == SendResult::Kind::failed) {
                        close(slot);
                        return;
                    }
                    action = slot.connection.onSent(result.bytes, services_);
                    continue;
                }
                case Connection::Action::hold:
                    if (!backend_.hold(slot)) close(slot);
                    return;
                case Connection::Action::turn:
                    if (!slot.queued) {
                        slot.queued = true;
                        ready_.push_back(&slot);
                    }
                    return;
                case Connection::Action::linger:
                    if (!backend_.linger(slot)) {
                        close(slot);
                        return;
                    }
                    open_.remove(slot);
                    slot.where = Where::lingering;
                    // Every lingering close lasts the same time: the list is in the order of
                    // expiry.
                    slot.lingerUntil = now() + limits_.lingeringClose;
                    lingering_.pushBack(slot);
                    checkPlace(slot);
                    return;
                case Connection::Action::close:
                    close(slot);
                    return;
            }
        }
    }

    // The time of this round, read when first needed: a round without lingering closes needs
    // none.
    LoopClock::time_point now() {
        if (!nowRead_) {
            now_ = LoopClock::now();
            nowRead_ = true;
        }
        return now_;
    }

    // Until the first lingering close ends, accepting resumes, or the next sweep is due; -1: no
    // limit.
    int msUntilExpiry() {
        std::optional<LoopClock::time_point> until = acceptAt_;
        if (!lingering_.empty()) {
            until = std::min(until.value_or(lingering_.first()->lingerUntil),
                             lingering_.first()->lingerUntil);
        }
        if constexpr (SweepingBackend<B>) {
            if (!open_.empty()) until = std::min(until.value_or(nextSweep_), nextSweep_);
        }
        if (!until) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*until - now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
    }

    // Shows the backend each open connection once per sweep period, while there are any.
    void sweepIfDue() {
        if (open_.empty() || now() < nextSweep_) return;
        nextSweep_ = now() + B::kSweepPeriod;
        for (Slot* slot = open_.first(); slot != nullptr;) {
            Slot* following = slot->links.next;  // close() takes it off the list
            if (!backend_.sweep(*slot)) close(*slot);
            slot = following;
        }
    }

    void closeExpired() {
        while (!lingering_.empty() && lingering_.first()->lingerUntil <= now()) {
            close(*lingering_.first());
        }
    }

    // A connection closed before its turn is skipped, and freed only after the turns.
    void runTurns() {
        if (ready_.empty()) return;
        turns_.swap(ready_);
        for (Slot* slot : turns_) {
            if (!takesEvents(*slot)) continue;
            slot->queued = false;
            apply(*slot, slot->connection.onTurn(services_));
        }
        turns_.clear();
    }

    // The one way out of a connection; a second call does nothing.
    void close(Slot& slot) {
        switch (slot.where) {
            case Where::open:
                open_.remove(slot);
                break;
            case Where::lingering:
                lingering_.remove(slot);
                break;
            case Where::closed:
                return;
        }
        if (slot.queued) std::erase(ready_, &slot);
        slot.queued = false;
        slot.where = Where::closed;
        closed_.pushBack(slot);
        slot.connection.onClosed(services_);
        checkPlace(slot);
        backend_.forget(slot);
    }

    static bool takesEvents(const Slot& slot) {
        if (slot.where == Where::closed) return false;
        checkPlace(slot);  // a move the core missed shows at the next event
        return true;
    }

    // Where a slot moves, its list and its connection's state agree: open while the connection
    // reads, sends or waits for its turn, lingering and closed with it. Checked in debug builds.
    static void checkPlace([[maybe_unused]] const Slot& slot) {
#ifndef NDEBUG
        using State = Connection::State;
        const State state = slot.connection.state();
        const bool agree = slot.where == Where::closed ? state == State::closed
                           : slot.where == Where::lingering
                               ? state == State::lingering
                               : state != State::lingering && state != State::closed;
        if (agree) return;
        const char* const lists[] = {"open", "lingering", "closed"};
        std::fprintf(stderr, "http::LoopCore: a connection %s in the %s list\n",
                     Connection::name(state), lists[static_cast<std::size_t>(slot.where)]);
        std::abort();
#endif
    }

    void closeAll() {
        while (!open_.empty()) close(*open_.first());
        while (!lingering_.empty()) close(*lingering_.first());
    }

    void freeClosed() {
        Slot* slot = closed_.first();
        while (slot != nullptr) {
            Slot* following = slot->links.next;
            if (backend_.idle(*slot)) {
                closed_.remove(*slot);
                backend_.closeSocket(slot->fd);
                delete slot;
            }
            slot = following;
        }
    }

    B backend_;
    const Limits& limits_;
    std::thread thread_;
    FailureSink onFailure_;
    void* failureContext_;
    Inbox inbox_;
    AcceptSource* source_ = nullptr;                 // where this loop accepts, if it does
    std::optional<LoopClock::time_point> acceptAt_;  // when accepting resumes after a shortage
    std::optional<Error> acceptFailure_;             // what ends the loop after this round
    unsigned pausesBeforeRound_ = 0;  // the accept back-off's pauses begun before this round
    bool ending_ = false;             // the loop's rounds are over: nothing more is taken in

    ResponseWriter writer_;
    ConnectionServices services_;

    LoopClock::time_point now_;
    bool nowRead_ = false;             // now_ is this round's
    LoopClock::time_point nextSweep_;  // of a SweepingBackend
    bool stopping_ = false;
    std::vector<int> adopted_;
    IntrusiveList<Slot> open_;
    IntrusiveList<Slot> lingering_;
    IntrusiveList<Slot> closed_;
    // Each connection at most once (Slot::queued), all alive until the end of the round.
    std::vector<Slot*> ready_;
    std::vector<Slot*> turns_;
};

}  // namespace http
