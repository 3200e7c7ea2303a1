#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/loop/error.h"
#include "http/loop/loop_core.h"
#include "http/test/exact_buffer.h"

namespace http::testing {

// A rule of the loop's contract broken by the core, or a script that asks what no socket could
// do: the step stops there, as the state after it can be anything.
struct ContractBroken : std::logic_error {
    using std::logic_error::logic_error;
};

// What a connection has in flight, as a completion backend keeps it: one receive that stays armed
// across the input it brings, and one send.
struct ScriptedIo {
    bool receiving = false;     // a receive is armed
    bool cancelling = false;    // and asked to end: one last completion of it is due
    bool starved = false;       // the receive ended for want of buffers
    bool sending = false;       // a send is in flight
    std::string_view inFlight;  // its bytes, as the core gave them
    std::string copy;           // and what they were then
    bool forgotten = false;     // the core has closed the connection
};

// A LoopCore backend without sockets, whose world a test writes: what the sockets do is turned
// into the core's events at the next dispatch, in the order written, and every call of the core is
// recorded and held to the rules beside the LoopBackend concept. It is the concept by example:
//   - the receive of a connection stays armed across its input; hold() and forget() ask it to end,
//     and it ends with one last completion (cancelled(), or a terminal one that wins the race),
//     after which it is armed again only if the connection wants input;
//   - a send is taken at once (whole or in part), is in flight until sent() or sendFailed(), finds
//     no room until room() (the readiness way: nothing in flight, onWritable), or fails;
//   - a receive that runs dry (no buffers) ends without bytes and is armed again at the end of the
//     dispatch if the connection wants input then;
//   - no event is ever given for a freed connection (the step fails where one would be), and the
//     core may free a connection only with nothing in flight (closeSocket() checks).
// After every event, at every sweep and before every wait, `check` runs (the tests check the
// core's lists there).
class ScriptedBackend {
  public:
    using Slot = LoopSlot<ScriptedIo>;
    using Check = std::function<void(std::string_view step)>;

    // How a send goes: taken at once whole or in part, in flight, no room, failed.
    enum class Send { whole, part, inFlight, noRoom, fail };

    // --- LoopBackend ---
    [[nodiscard]] std::optional<Error> open(const Check& check) {
        check_ = check;
        return std::nullopt;
    }
    [[nodiscard]] std::optional<Error> begin() {
        note("begin");
        return std::nullopt;
    }
    [[nodiscard]] std::optional<Error> wait(int timeoutMs) {
        waits_.push_back(timeoutMs);
        check_("the end of a round");
        if (!failWait_) return std::nullopt;
        failWait_ = false;
        return Error("the scripted wait fails");
    }

    // The tests hand sockets over through adopt(): nothing is accepted here.
    [[nodiscard]] std::optional<Error> accept(int listenFd) {
        fail("accept without a listener", listenFd);
    }

    template <class Core>
    void dispatch(Core& core) {
        std::deque<Happening> round;
        round.swap(happenings_);
        for (const Happening& happening : round) {
            deliver(happening, core);
            check_(happening.text);
        }
        // Receives that ran dry are armed again now that buffers are back, if still wanted.
        for (Slot* slot : std::exchange(starved_, {})) {
            slot->io.starved = false;
            armIfWanted(*slot);
        }
    }

    [[nodiscard]] bool watch(Slot& slot) {
        if (slots_.contains(slot.fd) || freed_.contains(slot.fd)) fail("watched twice", slot.fd);
        slots_[slot.fd] = &slot;
        live_.insert(&slot);
        note("watch", slot.fd);
        if (refused("watch", slot)) return false;
        if (!slot.connection.wantsInput()) fail("a new connection that wants no input", slot.fd);
        slot.io.receiving = true;
        return true;
    }
    [[nodiscard]] bool receive(Slot& slot) {
        expectOpen(slot, "receive");
        note("receive", slot.fd);
        if (!slot.connection.wantsInput()) fail("receive asked while no input is wanted", slot.fd);
        if (refused("receive", slot)) return false;
        // An armed receive, even one being cancelled, is not armed twice: the cancelled one is
        // armed again when it ends.
        if (!slot.io.receiving && !slot.io.starved) slot.io.receiving = true;
        return true;
    }
    [[nodiscard]] SendResult send(Slot& slot, std::string_view bytes) {
        expectOpen(slot, "send");
        note("send", slot.fd);
        if (bytes.empty()) fail("an empty send", slot.fd);
        if (slot.io.sending) fail("a second send while one is in flight", slot.fd);
        std::deque<Send>& plans = sends_[slot.fd];
        const Send plan = plans.empty() ? Send::whole : plans.front();
        if (!plans.empty()) plans.pop_front();
        switch (refused("send", slot) ? Send::fail : plan) {
            case Send::whole:
                wire_[slot.fd].append(bytes);
                return {SendResult::Kind::taken, bytes.size()};
            case Send::part: {
                const std::size_t taken = (bytes.size() + 1) / 2;
                wire_[slot.fd].append(bytes.substr(0, taken));
                return {SendResult::Kind::taken, taken};
            }
            case Send::inFlight:
                slot.io.sending = true;
                slot.io.inFlight = bytes;
                slot.io.copy = bytes;
                return {SendResult::Kind::later};
            case Send::noRoom:
                return {SendResult::Kind::later};
            case Send::fail:
                break;
        }
        return {SendResult::Kind::failed};
    }
    // Asks the armed receive to end; with none armed, or one ending already, there is nothing to
    // do.
    [[nodiscard]] bool hold(Slot& slot) {
        expectOpen(slot, "hold");
        note("hold", slot.fd);
        if (refused("hold", slot)) return false;
        if (slot.io.receiving) slot.io.cancelling = true;
        return true;
    }
    [[nodiscard]] bool linger(Slot& slot) {
        expectOpen(slot, "linger");
        note("linger", slot.fd);
        if (refused("linger", slot)) return false;
        if (!slot.connection.wantsInput()) fail("lingering while no input is wanted", slot.fd);
        if (!slot.io.receiving && !slot.io.starved) slot.io.receiving = true;
        return true;
    }
    void forget(Slot& slot) {
        expectLive(slot, "forget");
        if (slot.io.forgotten) fail("closed twice", slot.fd);
        slot.io.forgotten = true;
        note("forget", slot.fd);
        if (slot.io.starved) std::erase(starved_, &slot);
        slot.io.starved = false;
        if (slot.io.receiving) slot.io.cancelling = true;
        // A send in flight is asked to end too: it completes, sent or failed, as the script says.
    }
    bool idle(const Slot& slot) const {
        if (!live_.contains(&slot)) fail("idle() asked of a freed connection");
        if (!slot.io.forgotten) fail("idle() asked of an open connection", slot.fd);
        return finished_ || (!slot.io.receiving && !slot.io.sending);
    }
    void closeSocket(int fd) {
        note("close", fd);
        const auto found = slots_.find(fd);
        if (found == slots_.end()) {
            if (freed_.contains(fd)) fail("a socket closed twice", fd);
            return;  // handed over, never taken in
        }
        const Slot& slot = *found->second;
        if (!slot.io.forgotten) fail("freed while open", fd);
        if (!finished_ && slot.io.receiving) fail("freed while a receive is in flight", fd);
        if (!finished_ && slot.io.sending) fail("freed while a send is in flight", fd);
        live_.erase(found->second);
        slots_.erase(found);
        freed_.insert(fd);
    }
    template <class Core>
    bool awaitInFlight(Core& core) {
        note("await");
        if (happenings_.empty()) return false;
        dispatch(core);
        return true;
    }
    void finish() {
        note("finish");
        finished_ = true;
    }
    void wake() { happenings_.push_back({Happening::Kind::wake, -1, {}, 0, "woken"}); }

    // --- what the sockets do, delivered at the next dispatch in this order ---
    void arrive(int fd, std::string bytes) {
        happen(Happening::Kind::input, fd, "input", std::move(bytes));
    }
    void peerEnds(int fd) { happen(Happening::Kind::end, fd, "end"); }
    void reset(int fd) { happen(Happening::Kind::reset, fd, "reset"); }
    void runsDry(int fd) { happen(Happening::Kind::dry, fd, "no buffers"); }
    void cancelled(int fd) { happen(Happening::Kind::cancelled, fd, "cancelled"); }
    // The send in flight completes with `count` bytes taken; 0: all.
    void sent(int fd, std::size_t count = 0) {
        happen(Happening::Kind::sent, fd, "sent", {}, count);
    }
    void sendFailed(int fd) { happen(Happening::Kind::sendFailed, fd, "send failed"); }
    void room(int fd) { happen(Happening::Kind::room, fd, "room"); }

    // How the next sends of `fd` go; the ones after them are taken whole.
    void plan(int fd, const std::vector<Send>& sends) {
        sends_[fd].assign(sends.begin(), sends.end());
    }
    // `call` ("watch", "receive", "send", "hold", "linger") fails for `fd` from now on.
    void refuse(int fd, std::string_view call) {
        refused_.insert(std::string(call) + " " + std::to_string(fd));
    }
    void failNextWait() { failWait_ = true; }

    // --- what the core did ---
    // In order: "watch 5", "receive 5", "send 5", "hold 5", "linger 5", "sweep 5", "forget 5",
    // "close 5"; "begin", "await", "finish".
    const std::vector<std::string>& calls() const { return calls_; }
    std::size_t count(std::string_view call) const {
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }
    const std::vector<int>& waits() const { return waits_; }
    // The bytes the connection's socket took, in order.
    const std::string& wire(int fd) { return wire_[fd]; }
    bool freed(int fd) const { return freed_.contains(fd); }
    // What the connection has in flight, while it lives.
    const ScriptedIo& io(int fd) const {
        const auto found = slots_.find(fd);
        if (found == slots_.end()) fail("script: no such connection", fd);
        return found->second->io;
    }
    bool live(const void* slot) const { return live_.contains(static_cast<const Slot*>(slot)); }
    std::size_t liveCount() const { return live_.size(); }

  protected:
    void expectLive(const Slot& slot, const char* call) const {
        if (!live_.contains(&slot)) fail(std::string(call) + " asked of a freed connection");
    }
    // The actions and the sweep: only for a connection the core has not closed.
    void expectOpen(const Slot& slot, const char* call) const {
        expectLive(slot, call);
        if (slot.io.forgotten) fail(std::string(call) + " asked after the close", slot.fd);
    }
    [[noreturn]] static void fail(const std::string& what, int fd = -1) {
        throw ContractBroken(fd < 0 ? what : what + " (connection " + std::to_string(fd) + ")");
    }
    bool refused(const char* call, const Slot& slot) const {
        return refused_.contains(std::string(call) + " " + std::to_string(slot.fd));
    }
    void checkNow(std::string_view step) const { check_(step); }
    void note(const char* call, int fd = -1) {
        calls_.push_back(fd < 0 ? std::string(call) : std::string(call) + " " + std::to_string(fd));
    }

  private:
    struct Happening {
        enum class Kind { wake, input, end, reset, dry, cancelled, sent, sendFailed, room };
        Kind kind;
        int fd;
        std::string bytes;
        std::size_t count;
        std::string text;  // for the failure's message
    };

    void happen(Happening::Kind kind, int fd, const char* what, std::string bytes = {},
                std::size_t count = 0) {
        happenings_.push_back(
            {kind, fd, std::move(bytes), count, std::string(what) + " " + std::to_string(fd)});
    }

    // The receive that ended is armed again by the backend itself: only while input is wanted,
    // as the core does not ask again.
    void armIfWanted(Slot& slot) {
        if (slot.io.forgotten || !slot.connection.wantsInput()) return;
        slot.io.receiving = true;
    }

    static void armedReceive(const Slot& slot, const Happening& happening) {
        if (!slot.io.receiving) fail("script: " + happening.text + " without a receive armed");
    }

    template <class Core>
    void deliver(const Happening& happening, Core& core) {
        if (happening.kind == Happening::Kind::wake) {
            core.onWake();
            return;
        }
        const auto found = slots_.find(happening.fd);
        if (found == slots_.end()) {
            // The core freed it with this in flight, or the script has it come from nowhere.
            fail((freed_.contains(happening.fd) ? "an event reaches a freed connection: "
                                                : "script: no such connection: ") +
                 happening.text);
        }
        Slot& slot = *found->second;
        ScriptedIo& io = slot.io;
        switch (happening.kind) {
            case Happening::Kind::wake:
                break;
            case Happening::Kind::input: {
                armedReceive(slot, happening);
                // Freed after the call: a connection that kept the view would read freed memory.
                const ExactBuffer bytes(happening.bytes);
                core.onInput(slot, bytes.view());
                break;
            }
            case Happening::Kind::end:
                armedReceive(slot, happening);
                io.receiving = io.cancelling = false;
                core.onPeerEnded(slot);
                break;
            case Happening::Kind::reset:
                armedReceive(slot, happening);
                io.receiving = io.cancelling = false;
                core.onBroken(slot);
                break;
            case Happening::Kind::dry:
                armedReceive(slot, happening);
                io.receiving = io.cancelling = false;
                if (!io.forgotten) {
                    io.starved = true;
                    starved_.push_back(&slot);
                }
                break;
            case Happening::Kind::cancelled:
                if (!io.cancelling) fail("script: " + happening.text + " without a cancel asked");
                io.receiving = io.cancelling = false;
                armIfWanted(slot);
                break;
            case Happening::Kind::sent: {
                if (!io.sending) fail("script: " + happening.text + " without a send in flight");
                if (io.inFlight != io.copy) fail("the bytes of a send in flight changed", slot.fd);
                const std::size_t count =
                    happening.count == 0 ? io.inFlight.size() : happening.count;
                wire_[slot.fd].append(io.inFlight.substr(0, count));
                io.sending = false;
                core.onSent(slot, count);
                break;
            }
            case Happening::Kind::sendFailed:
                if (!io.sending) fail("script: " + happening.text + " without a send in flight");
                io.sending = false;
                core.onBroken(slot);
                break;
            case Happening::Kind::room:
                // The readiness way: the backend checks that the connection is still sending.
                if (!io.forgotten && slot.connection.sending()) core.onWritable(slot);
                break;
        }
    }

    Check check_;
    std::deque<Happening> happenings_;
    std::map<int, Slot*> slots_;  // the live connections by socket
    std::set<const Slot*> live_;  // and their slots, looked up without touching them
    std::set<int> freed_;
    std::vector<Slot*> starved_;  // each at most once (ScriptedIo::starved), none closed
    std::map<int, std::deque<Send>> sends_;
    std::set<std::string> refused_;
    bool failWait_ = false;
    bool finished_ = false;
    std::vector<std::string> calls_;
    std::vector<int> waits_;
    std::map<int, std::string> wire_;
};

// The same over sockets that can end unseen: the core shows it every open connection in every
// round (a period of zero), and a socket ended with endUnseen() is found there.
class SweptBackend : public ScriptedBackend {
  public:
    static constexpr LoopClock::duration kSweepPeriod{0};

    [[nodiscard]] bool sweep(Slot& slot) {
        expectOpen(slot, "sweep");
        if (slot.where != Slot::Where::open) fail("a connection not open swept", slot.fd);
        checkNow("a sweep");
        note("sweep", slot.fd);
        return !ended_.contains(slot.fd);
    }

    // The socket has ended, and no event says so.
    void endUnseen(int fd) { ended_.insert(fd); }

  private:
    std::set<int> ended_;
};

}  // namespace http::testing
