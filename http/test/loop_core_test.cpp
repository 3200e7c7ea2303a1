// The loop core ground in process over a scripted backend (scripted_backend.h): real connections
// and sessions behind the program's routes, and sockets whose completions come in the order each
// case writes, the rare ones included: after a close, racing a cancel, without buffers, a turn
// and a close in one round, a lingering close that ends in the round that stops, a sweep that
// finds an ended socket. The rounds run on the test's thread, one at a time. After every event,
// every sweep and every round the core's lists are checked: each connection in exactly one list
// and the turn queue holding open ones only, each once; the loop's output buffer empty, so that
// nothing of one connection rides along with the next one served. The backend itself checks that
// a connection is freed only with nothing in flight, that no event reaches a freed one, and the
// core's side of every other rule of the concept.

#include "http/loop/loop_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/protocol/router.h"
#include "http/protocol/session.h"
#include "http/test/scripted_backend.h"
#include "http/test/support/session_driver.h"

namespace http {

// The tests' way into LoopCore, its friend: the steps of the loop's thread, taken one at a time,
// and the invariants of its lists.
struct LoopCoreProbe {
    template <class B>
    static B& backend(LoopCore<B>& core) {
        return core.backend_;
    }
    template <class B>
    static std::optional<Error> begin(LoopCore<B>& core) {
        return core.backend_.begin();
    }
    template <class B>
    static std::optional<Error> round(LoopCore<B>& core) {
        std::optional<Error> failure;
        core.template rounds<true>(failure);
        return failure;
    }
    template <class B>
    static bool stopping(const LoopCore<B>& core) {
        return core.stopping_;
    }
    // What stop() does before it joins the loop's thread.
    template <class B>
    static void requestStop(LoopCore<B>& core) {
        core.inbox_.requestStop();
        core.backend_.wake();
    }
    template <class B>
    static void end(LoopCore<B>& core) {
        core.end();
    }

    // The first invariant the core breaks now, or empty. It touches no freed slot.
    template <class B>
    static std::string broken(LoopCore<B>& core) {
        using Slot = typename B::Slot;
        using Where = typename Slot::Where;
        const B& backend = core.backend_;
        std::set<const Slot*> listed;
        auto walk = [&](const IntrusiveList<Slot>& list, Where where,
                        const char* name) -> std::string {
            const Slot* previous = nullptr;
            for (const Slot* slot = list.first(); slot != nullptr; slot = slot->links.next) {
                const std::string in = std::string(" in the ") + name + " list";
                if (!backend.live(slot)) return "a freed connection" + in;
                if (slot->links.previous != previous) return "links that disagree" + in;
                if (slot->where != where) return "a connection of another list" + in;
                if (!listed.insert(slot).second) return "a connection twice" + in;
                if (where == Where::lingering && previous != nullptr &&
                    previous->lingerUntil > slot->lingerUntil) {
                    return "the lingering closes out of the order of their ends";
                }
                previous = slot;
            }
            return {};
        };
        for (std::string fault : {walk(core.open_, Where::open, "open"),
                                  walk(core.lingering_, Where::lingering, "lingering"),
                                  walk(core.closed_, Where::closed, "closed")}) {
            if (!fault.empty()) return fault;
        }
        if (listed.size() != backend.liveCount()) return "a connection in no list";
        std::set<const Slot*> queued;
        for (const Slot* slot : core.ready_) {
            if (!backend.live(slot)) return "a freed connection in the turn queue";
            if (slot->where != Where::open) return "a connection not open in the turn queue";
            if (!slot->queued || !queued.insert(slot).second) {
                return "a connection in the turn queue twice, or not marked queued";
            }
        }
        for (const Slot* slot : listed) {
            if (slot->queued && !queued.contains(slot)) return "a queued connection not queued";
        }
        if (!core.turns_.empty()) return "turns left over from a round";
        if (!core.services_.outputs.current().empty()) {
            return "bytes in the loop's output buffer between events";
        }
        return {};
    }
};

}  // namespace http

namespace {

using namespace std::chrono_literals;
using http::LoopCoreProbe;
using http::testing::ContractBroken;
using http::testing::ScriptedBackend;
using http::testing::SweptBackend;
using Send = ScriptedBackend::Send;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kGetThenClose = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string times(std::size_t count, std::string_view bytes) {
    std::string all;
    for (std::size_t i = 0; i < count; ++i) all += bytes;
    return all;
}

void noFailure(void*, const http::Error& error) {
    ADD_FAILURE() << error.text();
}

// One loop over backend B, opened by the case once it has set the limits. A step that breaks a
// rule throws ContractBroken, which ends the case with the rule's text; the core is left as it is
// then (its lists may run in circles), not ended.
template <class B>
class Loop : public ::testing::Test {
  public:
    Loop() : router_(session_driver::recordWarning) {
        session_driver::addProgramRoutes(router_);
        session_driver::recordCallsIn(handled_);
        limits_.requestsPerTurn = 2;
        limits_.lingeringClose = 1h;
    }

    void TearDown() override {
        if (core_ == nullptr) return;
        if (broken_) {
            [[maybe_unused]] auto* leaked = core_.release();
            return;
        }
        if (!ended_) {
            roundThatStops();
            end();
        }
        EXPECT_EQ(world().liveCount(), 0u) << "connections never freed";
    }

    void openLoop() {
        auto opened = http::LoopCore<B>::open(
            router_, limits_, noFailure, nullptr,
            ScriptedBackend::Check([this](std::string_view step) { checkLists(step); }));
        ASSERT_TRUE(opened.ok());
        core_ = std::move(opened.value());
        guard([&] { ASSERT_FALSE(LoopCoreProbe::begin(core())); });
    }

    http::LoopCore<B>& core() { return static_cast<http::LoopCore<B>&>(*core_); }
    B& world() { return LoopCoreProbe::backend(core()); }

    // The socket is handed over; the next round takes it in.
    void connect(int fd) { core_->adopt(fd); }

    void round() {
        guard([&] {
            if (std::optional<http::Error> failure = LoopCoreProbe::round(core())) {
                throw ContractBroken("the round failed: " + failure->text());
            }
        });
    }
    std::optional<http::Error> failingRound() {
        std::optional<http::Error> failure;
        guard([&] { failure = LoopCoreProbe::round(core()); });
        return failure;
    }
    void roundThatStops() {
        LoopCoreProbe::requestStop(core());
        round();
        ASSERT_TRUE(LoopCoreProbe::stopping(core()));
    }
    // What the loop's thread does after its last round.
    void end() {
        ended_ = true;
        guard([&] { LoopCoreProbe::end(core()); });
    }

    // A new connection that has sent `request` and been answered, in one round.
    void served(int fd, std::string_view request) {
        connect(fd);
        world().arrive(fd, std::string(request));
        round();
    }

    // The answer to `request` on its own, Date values masked, as the session gives it.
    std::string answer(std::string_view request) {
        http::ResponseWriter writer;
        http::SessionServices services{router_, limits_, writer, std::time(nullptr)};
        http::TextBuffer out;
        http::Session session;
        session.serve(request, false, services, out);
        return masked(std::string(out.view()));
    }
    std::string answers(std::size_t count) { return times(count, answer(kGet)); }
    std::string wire(int fd) { return masked(world().wire(fd)); }

    bool asked(std::string_view call) { return world().count(call) != 0; }
    // Whether `first` was asked before `second`, both asked.
    bool before(std::string_view first, std::string_view second) {
        const auto& calls = world().calls();
        const auto a = std::find(calls.begin(), calls.end(), first);
        return a != calls.end() && std::find(a, calls.end(), second) != calls.end();
    }

    std::vector<std::string> handled_;  // the targets that reached the handlers
    http::Router router_;
    http::Limits limits_;

  private:
    void checkLists(std::string_view step) {
        const std::string fault = LoopCoreProbe::broken(core());
        if (!fault.empty()) throw ContractBroken(std::string(step) + ": " + fault);
    }

    static std::string masked(std::string bytes) {
        EXPECT_TRUE(session_driver::maskDates(bytes)) << bytes;
        return bytes;
    }

    template <class F>
    void guard(F step) {
        try {
            step();
        } catch (const ContractBroken&) {
            broken_ = true;
            throw;
        }
    }

    std::unique_ptr<http::EventLoop> core_;
    bool broken_ = false;
    bool ended_ = false;
};

// Every case over a backend that does not sweep and one that sweeps every round.
template <class B>
using LoopCoreTest = Loop<B>;
using Backends = ::testing::Types<ScriptedBackend, SweptBackend>;
TYPED_TEST_SUITE(LoopCoreTest, Backends);

using LoopCoreWaitTest = Loop<ScriptedBackend>;
using LoopCoreSweepTest = Loop<SweptBackend>;

// The life of a connection: watched with a receive armed, a request in two pieces answered, the
// receive still armed, the peer's end closing it, freed in that round as nothing is in flight.
TYPED_TEST(LoopCoreTest, ServesAConnectionFromItsFirstBytesToItsEnd) {
    this->openLoop();
    this->connect(1);
    this->round();
    ASSERT_TRUE(this->asked("watch 1"));
    EXPECT_TRUE(this->world().io(1).receiving);
    this->world().arrive(1, std::string(kGet.substr(0, 9)));
    this->round();
    EXPECT_EQ(this->world().wire(1), "");
    this->world().arrive(1, std::string(kGet.substr(9)));
    this->round();
    EXPECT_EQ(this->wire(1), this->answers(1));
    EXPECT_TRUE(this->world().io(1).receiving);
    this->world().peerEnds(1);
    this->round();
    EXPECT_TRUE(this->world().freed(1));
    EXPECT_TRUE(this->before("forget 1", "close 1"));
}

// However the socket takes a send (at once, in parts, in flight, after waiting for room), the
// answer goes out once and whole, and the next request of the connection and one of another
// connection served in the same round get theirs, nothing more.
TYPED_TEST(LoopCoreTest, EveryWayASendGoesDeliversTheAnswerOnce) {
    enum class Then { nothing, sent, sentInPart, room };
    struct Case {
        const char* name;
        std::vector<Send> sends;
        Then then;
    };
    const Case cases[] = {
        {"taken whole", {Send::whole}, Then::nothing},
        {"taken in parts", {Send::part, Send::part, Send::part}, Then::nothing},
        {"in flight", {Send::inFlight}, Then::sent},
        {"in flight, then taken in part", {Send::inFlight, Send::part}, Then::sentInPart},
        {"no room, then room", {Send::noRoom}, Then::room},
        {"in part, then no room", {Send::part, Send::noRoom}, Then::room},
    };
    this->openLoop();
    int fd = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int neighbour = fd + 1;
        this->world().plan(fd, c.sends);
        this->served(fd, kGet);
        this->connect(neighbour);
        switch (c.then) {
            case Then::nothing:
                break;
            case Then::sent:
                this->world().sent(fd);
                break;
            case Then::sentInPart:
                this->world().sent(fd, 10);
                break;
            case Then::room:
                this->world().room(fd);
                break;
        }
        this->world().arrive(neighbour, std::string(kGet));
        this->round();
        EXPECT_EQ(this->wire(fd), this->answers(1));
        EXPECT_EQ(this->wire(neighbour), this->answers(1));
        this->world().arrive(fd, std::string(kGet));
        this->round();
        EXPECT_EQ(this->wire(fd), this->answers(2));
        fd += 2;
    }
}

// Input that comes while a send is in flight is kept, and the receive asked to end (hold); the
// end of that receive races the peer's end and a reset. Once the send completes, what was kept
// is served; the receive is armed again (by the core, which asks for it) only if the connection
// wants input then.
TYPED_TEST(LoopCoreTest, InputDuringASendWaitsAndACancelRacesTheEnd) {
    enum class Ends { cancelled, peerEnd, reset };
    struct Case {
        const char* name;
        Ends ends;
        std::size_t answered;
        bool open;
    };
    const Case cases[] = {
        {"cancelled", Ends::cancelled, 2, true},
        {"the peer's end instead", Ends::peerEnd, 2, false},
        {"a reset instead", Ends::reset, 1, false},
    };
    this->openLoop();
    int fd = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->world().plan(fd, {Send::inFlight});
        this->served(fd, kGet);
        this->world().arrive(fd, std::string(kGet));
        this->round();
        EXPECT_TRUE(this->asked("hold " + std::to_string(fd)));
        EXPECT_TRUE(this->world().io(fd).cancelling);
        switch (c.ends) {
            case Ends::cancelled:
                this->world().cancelled(fd);
                break;
            case Ends::peerEnd:
                this->world().peerEnds(fd);
                break;
            case Ends::reset:
                this->world().reset(fd);
                break;
        }
        this->round();
        // The receive has ended, and is not armed again while the answer is still in flight.
        ASSERT_FALSE(this->world().freed(fd));
        EXPECT_FALSE(this->world().io(fd).receiving);
        this->world().sent(fd);
        this->round();
        EXPECT_EQ(this->wire(fd), this->answers(c.answered));
        EXPECT_EQ(this->world().freed(fd), !c.open);
        if (c.open) {
            EXPECT_TRUE(this->world().io(fd).receiving);
        }
        ++fd;
    }
}

// A pipeline longer than the turn's budget is served a budget per turn: one in the round its
// input comes, then one per round, without waiting while a turn is due, and another connection
// is served in between.
TYPED_TEST(LoopCoreTest, APipelineIsServedATurnAtATime) {
    this->openLoop();
    this->served(1, times(7, kGet));
    EXPECT_EQ(this->wire(1), this->answers(4));
    this->served(2, kGet);
    EXPECT_EQ(this->world().waits().back(), 0);
    EXPECT_EQ(this->wire(1), this->answers(6));
    EXPECT_EQ(this->wire(2), this->answers(1));
    this->round();
    EXPECT_EQ(this->wire(1), this->answers(7));
    this->round();
    EXPECT_EQ(this->wire(1), this->answers(7));
}

// A connection with a turn due that is closed in the same round, before its turn, gets no turn
// (and leaves the turn queue); one whose peer ends then is served to the end of its pipeline.
TYPED_TEST(LoopCoreTest, ATurnAndACloseInOneRound) {
    this->openLoop();
    this->served(1, times(9, kGet));
    this->served(2, times(5, kGet));
    EXPECT_EQ(this->wire(1), this->answers(6));
    EXPECT_EQ(this->wire(2), this->answers(4));
    this->world().reset(1);
    this->world().peerEnds(2);
    this->round();
    EXPECT_TRUE(this->world().freed(1));
    EXPECT_EQ(this->wire(1), this->answers(6));
    EXPECT_EQ(this->wire(2), this->answers(5));
    EXPECT_TRUE(this->world().freed(2));
}

// A lingering close whose time is over is closed by its timer while its receive is armed; what
// was in flight then still completes (input, the peer's end, a reset that closes it a second
// time, the cancellation): the core drops it, sends nothing more, closes once, and frees the
// connection only after that last completion.
TYPED_TEST(LoopCoreTest, LateCompletionsOfAClosedConnectionAreDropped) {
    enum class Late { input, peerEnd, reset, cancelled };
    const std::pair<const char*, Late> cases[] = {{"input", Late::input},
                                                  {"the peer's end", Late::peerEnd},
                                                  {"a reset", Late::reset},
                                                  {"the cancellation", Late::cancelled}};
    this->limits_.lingeringClose = 1ms;
    this->openLoop();
    int fd = 1;
    for (const auto& [name, late] : cases) {
        SCOPED_TRACE(name);
        const std::string forget = "forget " + std::to_string(fd);
        this->served(fd, kGetThenClose);
        ASSERT_TRUE(this->asked("linger " + std::to_string(fd)));
        ASSERT_FALSE(this->asked(forget));
        std::this_thread::sleep_for(3ms);
        this->round();
        ASSERT_TRUE(this->asked(forget));
        EXPECT_FALSE(this->world().freed(fd)) << "freed with its receive in flight";
        switch (late) {
            case Late::input:
                this->world().arrive(fd, std::string(kGet));
                this->world().cancelled(fd);
                break;
            case Late::peerEnd:
                this->world().peerEnds(fd);
                break;
            case Late::reset:
                this->world().reset(fd);
                break;
            case Late::cancelled:
                this->world().cancelled(fd);
                break;
        }
        this->round();
        EXPECT_TRUE(this->world().freed(fd));
        EXPECT_EQ(this->wire(fd), this->answer(kGetThenClose));
        EXPECT_EQ(this->world().count(forget), 1u);
        ++fd;
    }
}

// A connection closed with a send in flight keeps the send's bytes where they were, unchanged
// while other connections are served, until the send completes, sent, in part or failed (which
// reports it broken: a second close), and is freed only then.
TYPED_TEST(LoopCoreTest, ACloseWhileASendIsInFlight) {
    enum class Late { sent, sentInPart, failed };
    struct Case {
        const char* name;
        Late late;
        std::size_t wireBytes;  // taken of the answer, in part
    };
    const Case cases[] = {{"sent", Late::sent, 0},
                          {"sent in part", Late::sentInPart, 10},
                          {"failed", Late::failed, 0}};
    this->openLoop();
    int fd = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int other = fd + 1;
        this->world().plan(fd, {Send::inFlight});
        this->served(fd, kGet);
        this->world().reset(fd);
        this->round();
        ASSERT_TRUE(this->asked("forget " + std::to_string(fd)));
        EXPECT_FALSE(this->world().freed(fd)) << "freed with its send in flight";
        this->served(other, times(3, kGet));
        switch (c.late) {
            case Late::sent:
                this->world().sent(fd);
                break;
            case Late::sentInPart:
                this->world().sent(fd, c.wireBytes);
                break;
            case Late::failed:
                this->world().sendFailed(fd);
                break;
        }
        this->round();
        EXPECT_TRUE(this->world().freed(fd));
        switch (c.late) {
            case Late::sent:
                EXPECT_EQ(this->wire(fd), this->answers(1));
                break;
            case Late::sentInPart:
                EXPECT_EQ(this->world().wire(fd).size(), c.wireBytes);
                break;
            case Late::failed:
                EXPECT_EQ(this->world().wire(fd), "");
                break;
        }
        EXPECT_EQ(this->wire(other), this->answers(3));
        fd += 2;
    }
}

// A socket that cannot do what is asked (watch, receive, send, hold, linger) closes its
// connection at once: nothing more is asked of it, and nothing of its answer stays in the loop's
// buffer; it is freed once what it had in flight has ended.
TYPED_TEST(LoopCoreTest, AnActionThatFailsClosesTheConnection) {
    struct Case {
        std::string call;
        std::string_view request;  // empty: none
        bool answered;
    };
    const Case cases[] = {{"watch", "", false},
                          {"receive", kGet, true},
                          {"send", kGet, false},
                          {"hold", kGet, true},
                          {"linger", kGetThenClose, true}};
    this->openLoop();
    int fd = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string forget = "forget " + std::to_string(fd);
        this->world().refuse(fd, c.call);
        if (c.call == "hold") this->world().plan(fd, {Send::inFlight});
        this->connect(fd);
        if (!c.request.empty()) this->world().arrive(fd, std::string(c.request));
        if (c.call == "hold") this->world().arrive(fd, std::string(kGet));  // during the send
        this->round();
        ASSERT_TRUE(this->asked(forget));
        EXPECT_TRUE(this->before(c.call + " " + std::to_string(fd), forget));
        if (c.call == "hold") this->world().sent(fd);
        if (!this->world().freed(fd)) this->world().cancelled(fd);
        this->round();
        EXPECT_TRUE(this->world().freed(fd));
        EXPECT_EQ(this->world().count(forget), 1u);
        EXPECT_EQ(this->wire(fd), c.answered ? this->answer(c.request) : "");
        ++fd;
    }
}

// A receive that runs dry (the buffers all taken) ends without bytes: the backend arms it again
// once buffers are back if the connection wants input then, and otherwise the core asks for it
// when the connection does.
TYPED_TEST(LoopCoreTest, AReceiveThatRunsDryIsArmedAgainOnlyWhenInputIsWanted) {
    this->openLoop();
    this->connect(1);
    this->world().arrive(1, std::string(kGet.substr(0, 9)));
    this->world().runsDry(1);
    this->round();
    EXPECT_TRUE(this->world().io(1).receiving);
    this->world().arrive(1, std::string(kGet.substr(9)));
    this->round();
    EXPECT_EQ(this->wire(1), this->answers(1));

    this->world().plan(2, {Send::inFlight});
    this->served(2, kGet);
    this->world().arrive(2, std::string(kGet));
    this->world().runsDry(2);  // in place of the cancellation the hold asked for
    this->round();
    EXPECT_FALSE(this->world().io(2).receiving);
    this->world().sent(2);
    this->round();
    EXPECT_EQ(this->wire(2), this->answers(2));
    EXPECT_TRUE(this->world().io(2).receiving);
}

// The round that stops also ends a lingering close by its timer: it is closed there, before the
// end closes the others (idle, in a send, with a turn due, holding input), and each is closed
// once and freed once, whether what they have in flight completes before the end gives up on it
// or is abandoned (finish()).
template <class B>
void stopWithEveryKindOfConnection(Loop<B>& loop, bool completes) {
    loop.limits_.lingeringClose = 1ms;
    loop.openLoop();
    loop.served(1, kGetThenClose);
    loop.connect(2);
    loop.world().plan(3, {Send::inFlight});
    loop.served(3, kGet);
    loop.world().plan(5, {Send::inFlight});
    loop.served(5, kGet);
    loop.world().arrive(5, std::string(kGet));
    loop.served(4, times(9, kGet));  // a turn due at the end
    std::this_thread::sleep_for(3ms);
    loop.roundThatStops();
    EXPECT_TRUE(loop.asked("forget 1"));
    EXPECT_FALSE(loop.asked("forget 2"));
    EXPECT_FALSE(loop.world().freed(1));
    if (completes) {
        for (const int fd : {1, 2, 3, 4, 5}) loop.world().cancelled(fd);
        loop.world().sent(3);
        loop.world().sent(5);
    }
    loop.end();
    for (const int fd : {1, 2, 3, 4, 5}) {
        EXPECT_TRUE(loop.world().freed(fd)) << fd;
        EXPECT_EQ(loop.world().count("forget " + std::to_string(fd)), 1u) << fd;
        EXPECT_EQ(loop.world().count("close " + std::to_string(fd)), 1u) << fd;
    }
    EXPECT_EQ(loop.before("close 5", "finish"), completes);
}

TYPED_TEST(LoopCoreTest, ALingeringCloseEndsInTheRoundThatStops) {
    stopWithEveryKindOfConnection(*this, true);
}

TYPED_TEST(LoopCoreTest, TheEndAbandonsWhatNeverCompletes) {
    stopWithEveryKindOfConnection(*this, false);
}

// A wait that fails ends the loop: every connection is closed and freed, as at a stop.
TYPED_TEST(LoopCoreTest, AFailedWaitEndsTheLoop) {
    this->openLoop();
    this->served(1, kGetThenClose);
    this->connect(2);
    this->round();
    this->world().failNextWait();
    ASSERT_TRUE(this->failingRound());
    this->end();
    EXPECT_TRUE(this->world().freed(1));
    EXPECT_TRUE(this->world().freed(2));
}

// The wait lasts as long as nothing is due: without limit while connections are idle, not at
// all while a turn is due, until the end of the first lingering close.
TEST_F(LoopCoreWaitTest, WaitsOnlyAsLongAsNothingIsDue) {
    openLoop();
    round();
    EXPECT_EQ(world().waits().back(), -1);
    connect(1);
    round();
    round();
    EXPECT_EQ(world().waits().back(), -1);
    served(2, times(5, kGet));
    round();
    EXPECT_EQ(world().waits().back(), 0);
    served(3, kGetThenClose);
    round();
    const int ms = world().waits().back();
    EXPECT_LE(ms, 3'600'000);
    EXPECT_GT(ms, 3'590'000);
}

// A socket that ended without an event is found by the sweep, which sees every open connection
// once a round (not the lingering ones), goes on past the one it closes, and takes it out of the
// turn queue; its receive, cancelled, then ends with the reset the socket had (a second close).
TEST_F(LoopCoreSweepTest, ASweepClosesASocketThatEndedUnseen) {
    openLoop();
    served(1, kGet);
    served(2, times(9, kGet));  // a turn due in every round below
    served(3, kGet);
    served(4, kGetThenClose);  // lingering
    world().endUnseen(2);
    const std::size_t from = world().calls().size();
    round();
    const std::vector<std::string> calls(
        world().calls().begin() + static_cast<std::ptrdiff_t>(from), world().calls().end());
    const std::vector<std::string> expected = {"sweep 1", "sweep 2", "forget 2", "sweep 3"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(wire(2), answers(8));
    EXPECT_FALSE(world().freed(2));
    world().reset(2);
    round();
    EXPECT_TRUE(world().freed(2));
    EXPECT_EQ(world().count("sweep 4"), 0u);
}

}  // namespace
