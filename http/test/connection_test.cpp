// The connection between its session and its socket, ground in process: each scenario's bytes
// split at every offset, the events of the loop interleaved at random (input arriving, partial
// sends, turns, the client's end, a neighbour served in between), both as a readiness loop
// drives it (input only when wanted) and as a completion loop does (input whenever a receive is
// armed). Every way must give the bytes and the end of the same scenario fed whole.

#include "http/loop/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/router.h"
#include "http/test/support/session_driver.h"

namespace {

using Action = http::Connection::Action;

enum class End { waiting, lingering, closed };

const char* name(End end) {
    switch (end) {
        case End::waiting:
            return "waiting";
        case End::lingering:
            return "lingering";
        case End::closed:
            return "closed";
    }
    return "?";
}

struct Outcome {
    std::string output;  // Date values masked
    std::vector<std::string> calls;
    End end = End::waiting;
    std::string fault;  // the first broken rule of the connection's contract
};

// How the loop delivers input: a readiness loop reads only while the connection wants input; a
// completion loop keeps its receive armed across events, and a hold takes one more piece in
// flight before the cancellation lands.
enum class Mode { readiness, completion };

struct Options {
    Mode mode = Mode::readiness;
    std::vector<std::size_t> cuts;  // where pieces end; the input's size last
    bool halfClose = false;
    unsigned seed = 0;  // 0: every event at once, whole sends
};

class Driver {
  public:
    explicit Driver(const http::Limits& limits)
        : limits_(limits), router_(session_driver::recordWarning) {
        session_driver::addProgramRoutes(router_);
    }

    Outcome drive(std::string_view input, const Options& options) {
        Outcome run;
        calls_ = &run.calls;
        session_driver::recordCallsIn(run.calls);
        std::mt19937 random(options.seed);
        auto chance = [&](unsigned in) { return options.seed != 0 && random() % in == 0; };

        http::Connection connection;
        Action pending = Action::receive;  // what the connection last asked for
        bool armed = true;                 // a completion loop's receive
        bool cancelling = false;
        std::size_t piece = 0;
        std::size_t from = 0;
        bool endDelivered = false;
        std::size_t heldBytes = 0;  // taken in since input was last wanted

        // A send may complete at once, in part or whole, as a readiness loop's does; one that
        // does not leaves the output with the connection until the socket takes it.
        auto take = [&](Action action) {
            while (action == Action::send && (options.seed == 0 || chance(2))) {
                const std::string_view unsent = connection.unsent(services_);
                if (unsent.empty()) fail(run, "sends nothing");
                const std::size_t count =
                    chance(2) ? random() % (unsent.size() + 1) : unsent.size();
                run.output.append(unsent.substr(0, count));
                action = connection.onSent(count, services_);
            }
            if (action == Action::none) return;
            if (action == Action::hold) {
                if (pending != Action::send && pending != Action::turn) {
                    fail(run, "held while neither sending nor waiting for a turn");
                }
                if (armed) cancelling = true;
                return;
            }
            if (action == Action::send) {
                if (connection.unsent(services_).empty()) fail(run, "sends nothing");
                connection.keepUnsent(services_);
            }
            if (action == Action::receive || action == Action::linger) armed = true;
            pending = action;
        };

        for (unsigned steps = 0; pending != Action::close && steps < 100'000; ++steps) {
            if (!run.fault.empty()) break;
            const bool inputLeft = piece < options.cuts.size();
            const bool wanted = connection.wantsInput();
            if (wanted) heldBytes = 0;
            const bool canDeliver = options.mode == Mode::readiness ? wanted : armed;
            const bool endLeft = options.halfClose && !inputLeft && !endDelivered;

            // The events that may come now, one chosen at random (the first, without a seed).
            std::vector<int> enabled;
            if (pending == Action::send) enabled.push_back(0);
            if (pending == Action::turn) enabled.push_back(1);
            if (canDeliver && inputLeft) enabled.push_back(2);
            if (canDeliver && endLeft) enabled.push_back(3);
            if (enabled.empty()) break;
            const int event =
                options.seed == 0 ? enabled.front() : enabled[random() % enabled.size()];
            if (chance(3)) serveNeighbour();

            switch (event) {
                case 0: {
                    const std::string_view unsent = connection.unsent(services_);
                    const std::size_t count =
                        chance(2) ? random() % (unsent.size() + 1) : unsent.size();
                    run.output.append(unsent.substr(0, count));
                    take(connection.onSent(count, services_));
                    break;
                }
                case 1:
                    take(connection.onTurn(services_));
                    break;
                case 2: {
                    const std::size_t to = options.cuts[piece++];
                    if (!wanted) heldBytes += to - from;
                    take(connection.onReceived(input.substr(from, to - from), services_));
                    from = to;
                    break;
                }
                case 3:
                    endDelivered = true;
                    take(connection.onPeerEnded(services_));
                    break;
            }
            // A cancelled receive lets one more piece through, then ends; armed again only if
            // input is wanted by then.
            if (cancelling && event == 2) {
                cancelling = false;
                armed = connection.wantsInput();
            }
            if (heldBytes > 2 * maxPiece(options.cuts)) fail(run, "takes input while it waits");
        }
        run.end = pending == Action::close    ? End::closed
                  : pending == Action::linger ? End::lingering
                                              : End::waiting;
        if (!session_driver::maskDates(run.output)) fail(run, "a Date line holds no IMF-fixdate");
        return run;
    }

  private:
    static void fail(Outcome& run, const char* rule) {
        if (run.fault.empty()) run.fault = rule;
    }

    static std::size_t maxPiece(const std::vector<std::size_t>& cuts) {
        std::size_t largest = 0;
        std::size_t from = 0;
        for (const std::size_t to : cuts) {
            largest = std::max(largest, to - from);
            from = to;
        }
        return largest;
    }

    // Another connection served with the same services, as on a busy thread: nothing of one
    // may be left in what they share.
    void serveNeighbour() {
        static constexpr std::string_view kRequest =
            "POST /todos?n HTTP/1.1\r\nHost: n\r\nContent-Length: 2\r\n\r\nnn";
        std::vector<std::string> ignored;
        session_driver::recordCallsIn(ignored);
        http::Connection neighbour;
        Action action = neighbour.onReceived(kRequest, services_);
        while (action == Action::send)
            action = neighbour.onSent(neighbour.unsent(services_).size(), services_);
        session_driver::recordCallsIn(*calls_);
    }

    http::Limits limits_;
    http::Router router_;
    http::ResponseWriter writer_;
    http::ConnectionServices services_{{router_, limits_, writer_}, {}};
    std::vector<std::string>* calls_ = nullptr;  // the running drive's
};

struct Scenario {
    const char* name;
    std::string input;
    bool halfClose;
    End end;  // when fed whole
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

std::string repeat(std::string_view text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

const Scenario kScenarios[] = {
    {"KeepAlivePipelined",
     "GET /todos HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", false,
     End::waiting},
    {"MoreThanATurn", repeat("GET /a HTTP/1.1\r\nHost: a\r\n\r\n", 7), false, End::waiting},
    {"BodyThenNext",
     "POST /todos HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\nHost: "
     "a\r\n\r\n",
     false, End::waiting},
    {"ChunkedBody",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
     "GET /todos HTTP/1.1\r\nHost: a\r\n\r\n",
     false, End::waiting},
    {"CloseThenMoreInput",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET /todos HTTP/1.1\r\nHost: a\r\n\r\n",
     false, End::lingering},
    {"CloseThenPeerEnds", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nrest", true,
     End::closed},
    {"Http10", "GET /todos HTTP/1.0\r\n\r\n", false, End::lingering},
    {"HeadErrorLingers", "GET / HTTP/1.1\r\nHost a\r\n\r\nGET / HTTP/1.1\r\n", false,
     End::lingering},
    {"BodyTooLargeToDrain", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc", false,
     End::lingering},
    {"PeerEndsAfterPipeline", repeat("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 5), true, End::closed},
    {"PeerEndsMidHead", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HT", true, End::closed},
    {"PeerEndsMidBody", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nabc", true,
     End::closed},
};

class ConnectionGrind : public ::testing::TestWithParam<Scenario> {
  protected:
    Outcome drive(const Options& options) { return driver_.drive(GetParam().input, options); }

    Driver driver_{session_driver::kSmallLimits};
};

void expectSame(const Outcome& got, const Outcome& whole, const std::string& how) {
    ASSERT_EQ(got.fault, "") << how;
    ASSERT_EQ(got.output, whole.output) << how;
    ASSERT_EQ(got.calls, whole.calls) << how;
    ASSERT_STREQ(name(got.end), name(whole.end)) << how;
}

TEST_P(ConnectionGrind, EverySplitAndInterleavingGivesTheSameExchange) {
    const Scenario& scenario = GetParam();
    const std::size_t size = scenario.input.size();
    const Outcome whole = drive({Mode::readiness, {size}, scenario.halfClose, 0});
    ASSERT_EQ(whole.fault, "");
    ASSERT_STREQ(name(whole.end), name(scenario.end)) << whole.output;
    ASSERT_FALSE(whole.output.empty());

    for (const Mode mode : {Mode::readiness, Mode::completion}) {
        const char* modeName = mode == Mode::readiness ? "readiness" : "completion";
        for (std::size_t cut = 1; cut < size; ++cut) {
            for (unsigned seed = 0; seed < 8; ++seed) {
                const Outcome got = drive({mode, {cut, size}, scenario.halfClose, seed});
                expectSame(got, whole,
                           std::string(modeName) + " split at " + std::to_string(cut) + ", seed " +
                               std::to_string(seed));
            }
        }
        // Byte by byte, as a trickling client sends.
        std::vector<std::size_t> bytes;
        for (std::size_t at = 1; at <= size; ++at) bytes.push_back(at);
        for (unsigned seed = 0; seed < 16; ++seed) {
            expectSame(drive({mode, bytes, scenario.halfClose, seed}), whole,
                       std::string(modeName) + " byte by byte, seed " + std::to_string(seed));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ConnectionGrind, ::testing::ValuesIn(kScenarios),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

// A send that fails at once ends the connection while its output is still in the loop's buffer:
// nothing of it may reach the next connection served.
TEST(Connection, ClosedWithItsOutputInTheLoopsBufferLeavesNothingThere) {
    http::Router router(session_driver::recordWarning);
    session_driver::addProgramRoutes(router);
    std::vector<std::string> calls;
    session_driver::recordCallsIn(calls);
    const http::Limits limits;
    http::ResponseWriter writer;
    http::ConnectionServices services{{router, limits, writer}, {}};
    const std::string_view request = "GET /todos HTTP/1.1\r\nHost: a\r\n\r\n";

    http::Connection broken;
    ASSERT_EQ(broken.onReceived(request, services), Action::send);
    broken.onClosed(services);

    http::Connection next;
    ASSERT_EQ(next.onReceived(request, services), Action::send);
    std::string answer(next.unsent(services));
    ASSERT_TRUE(session_driver::maskDates(answer));
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: *\r\n"
              "Content-Length: 44\r\n\r\n{\"message\": \"GET method for todo requested\"}");
}

// The connection's table, enforced: each state brought about as a loop brings it, then every
// event delivered that the state does not take.
namespace http {
void PrintTo(Connection::State state, std::ostream* out) {
    *out << Connection::name(state);
}
}  // namespace http

namespace {

using State = http::Connection::State;
using Event = http::Connection::Event;

constexpr std::string_view kKeepAlive = "GET /todos HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr std::string_view kClosing = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// One loop's services, and the events as a loop delivers them: a send that does not complete at
// once leaves its output with the connection, so that the loop's buffer is free between events.
class Loop {
  public:
    Loop() : router_(session_driver::recordWarning) {
        session_driver::addProgramRoutes(router_);
        session_driver::recordCallsIn(calls_);
    }

    Action deliver(http::Connection& connection, Event event, std::string_view bytes = kKeepAlive) {
        Action action = Action::none;
        switch (event) {
            case Event::received:
                action = connection.onReceived(bytes, services_);
                break;
            case Event::peerEnded:
                action = connection.onPeerEnded(services_);
                break;
            case Event::sent:
                action = connection.onSent(connection.unsent(services_).size(), services_);
                break;
            case Event::turn:
                action = connection.onTurn(services_);
                break;
        }
        if (action == Action::send) connection.keepUnsent(services_);
        return action;
    }

    const http::TextBuffer& shared() { return services_.outputs.current(); }
    http::ConnectionServices& services() { return services_; }

  private:
    http::Limits limits_ = session_driver::kSmallLimits;  // three requests a turn
    http::Router router_;
    http::ResponseWriter writer_;
    http::ConnectionServices services_{{router_, limits_, writer_}, {}};
    std::vector<std::string> calls_;
};

struct Step {
    Event event;
    std::string_view bytes;
    Action answer;
};

// A state as the loop finds it between events, the way there, and the events it takes.
struct Place {
    const char* name;
    State state;
    std::vector<Step> way;
    std::vector<Event> takes;
    bool peerEnded;
};

const std::string kMoreThanATurn = repeat(kKeepAlive, 4);

const Place kPlaces[] = {
    {"reading", State::reading, {}, {Event::received, Event::peerEnded}, false},
    {"sending",
     State::sending,
     {{Event::received, kKeepAlive, Action::send}},
     {Event::sent, Event::received, Event::peerEnded},
     false},
    {"sendingAfterTheEnd",
     State::sending,
     {{Event::received, kKeepAlive, Action::send}, {Event::peerEnded, {}, Action::none}},
     {Event::sent},
     true},
    {"turnPending",
     State::turnPending,
     {{Event::received, kMoreThanATurn, Action::send}, {Event::sent, {}, Action::turn}},
     {Event::turn, Event::received, Event::peerEnded},
     false},
    {"turnPendingAfterTheEnd",
     State::turnPending,
     {{Event::received, kMoreThanATurn, Action::send},
      {Event::sent, {}, Action::turn},
      {Event::peerEnded, {}, Action::none}},
     {Event::turn},
     true},
    {"lingering",
     State::lingering,
     {{Event::received, kClosing, Action::send}, {Event::sent, {}, Action::linger}},
     {Event::received, Event::peerEnded},
     false},
    {"closed",
     State::closed,
     {{Event::received, kClosing, Action::send},
      {Event::sent, {}, Action::linger},
      {Event::peerEnded, {}, Action::close}},
     {},
     false},
};

constexpr Event kEvents[] = {Event::received, Event::peerEnded, Event::sent, Event::turn};

void bring(Loop& loop, http::Connection& connection, const Place& place) {
    for (const Step& step : place.way) {
        ASSERT_EQ(loop.deliver(connection, step.event, step.bytes), step.answer)
            << "on the way, " << http::Connection::name(step.event);
    }
    ASSERT_STREQ(http::Connection::name(connection.state()), http::Connection::name(place.state));
    ASSERT_TRUE(loop.shared().empty());
}

TEST(ConnectionTable, AnEventOutsideTheTableIsAFault) {
#ifndef NDEBUG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    for (const Place& place : kPlaces) {
        for (const Event event : kEvents) {
            if (std::find(place.takes.begin(), place.takes.end(), event) != place.takes.end()) {
                continue;
            }
            SCOPED_TRACE(std::string(place.name) + ", " + http::Connection::name(event));
            Loop loop;
            http::Connection connection;
            bring(loop, connection, place);
            if (HasFatalFailure()) return;
#ifndef NDEBUG
            // Debug and sanitizer builds stop at once, naming the state and the event.
            const std::string message = std::string("event ") + http::Connection::name(event) +
                                        " is outside the table in state " +
                                        http::Connection::name(place.state) +
                                        (place.peerEnded ? " after the client's end" : "");
            EXPECT_DEATH(loop.deliver(connection, event), message);
#else
            // A release build closes the connection, with nothing of it in the loop's buffer.
            EXPECT_EQ(loop.deliver(connection, event), Action::close);
            EXPECT_TRUE(loop.shared().empty()) << loop.shared().view();
            EXPECT_EQ(connection.state(), State::closed);
            EXPECT_EQ(connection.heldInput(), 0u);
            connection.onClosed(loop.services());  // as the loop then closes it
            EXPECT_TRUE(loop.shared().empty());
#endif
        }
    }
}

// Bytes that arrive while a closing answer is sending are never served, and nothing holds them
// once the connection lingers or is closed; nor what waits behind a keep-alive answer once
// the loop closes the connection.
struct HeldInput {
    const char* name;
    std::string_view answered;  // the request whose answer is sending
    bool loopCloses;            // the loop closes it while sending, else the send completes
    Action after;
    State state;
};

void PrintTo(const HeldInput& held, std::ostream* out) {
    *out << held.name;
}

class ConnectionHeldInput : public ::testing::TestWithParam<HeldInput> {};

TEST_P(ConnectionHeldInput, IsReleasedWhenTheConnectionLingersOrCloses) {
    const HeldInput& held = GetParam();
    Loop loop;
    http::Connection connection;
    ASSERT_EQ(loop.deliver(connection, Event::received, held.answered), Action::send);
    ASSERT_EQ(loop.deliver(connection, Event::received, kKeepAlive), Action::hold);
    ASSERT_EQ(connection.heldInput(), kKeepAlive.size());
    if (held.loopCloses) {
        connection.onClosed(loop.services());
    } else {
        ASSERT_EQ(loop.deliver(connection, Event::sent), held.after);
    }
    EXPECT_EQ(connection.state(), held.state);
    EXPECT_EQ(connection.heldInput(), 0u);
    EXPECT_TRUE(loop.shared().empty());
}

const HeldInput kHeldInputs[] = {
    {"ClosingAnswerSentThenLingers", kClosing, false, Action::linger, State::lingering},
    {"ClosingAnswerClosedByTheLoop", kClosing, true, Action::none, State::closed},
    {"KeepAliveAnswerClosedByTheLoop", kKeepAlive, true, Action::none, State::closed},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionHeldInput, ::testing::ValuesIn(kHeldInputs),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
