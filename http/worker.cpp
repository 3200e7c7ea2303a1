/*
 * Runs the event loop of one thread and the connections it owns. Other threads hand over
 * descriptors or ask for the stop through a mutex-guarded inbox, and a pipe wakes the poller. A
 * round handles due timers, then poller events, then the turns marked ready, and last frees closed
 * connections. Closing and freeing are separate steps because a timer or an event may still name a
 * connection that is closed. stop() joins the thread before it clears up what the loop held.
 */
#include "http/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include "http/connection.h"

namespace http {

namespace {

// The same delay for every timer keeps closeTimers_ in due order, so runDueTimers() need only look
// at the front.
constexpr auto kLingeringClose = std::chrono::milliseconds(500);

// Non-blocking matters at both pipe ends: the drain loop in takeNewConnections() ends when a read
// finds nothing, and a full pipe cannot hold up adopt() or stop().
void makeNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Worker::Worker(const Router& router)
    : router_(router), readBuffer_(std::make_unique<char[]>(kReadBufferSize)) {
    if (::pipe(wakePipe_) != 0) std::abort();
    makeNonBlocking(wakePipe_[0]);
    makeNonBlocking(wakePipe_[1]);
    // The null owner is how run() tells the wake pipe from a connection.
    poller_.add(wakePipe_[0], nullptr);
    output_.reserve(kReadBufferSize);
}

Worker::~Worker() {
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

void Worker::start() {
    thread_ = std::thread([this] { run(); });
}

void Worker::adopt(int fd) {
    bool wake = false;
    {
        std::lock_guard lock(inboxMutex_);
        inbox_.push_back(fd);
        wake = !wakePending_;
        wakePending_ = true;
    }
    // One wake-up per batch: connections accepted meanwhile ride along with it.
    if (wake) {
        const char signal = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakePipe_[1], &signal, 1);
    }
}

void Worker::stop() {
    {
        std::lock_guard lock(inboxMutex_);
        stopping_ = true;
    }
    // Written whatever wakePending_ says, so the stop does not depend on an earlier wake-up.
    const char signal = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakePipe_[1], &signal, 1);
    if (thread_.joinable()) thread_.join();

    // A timer may hold a connection that is closed already; the open ones go through destroy().
    for (const CloseTimer& timer : closeTimers_) {
        if (timer.connection->closed_) {
            delete timer.connection;
        } else {
            timer.connection->inTimer_ = false;
        }
    }
    closeTimers_.clear();
    while (first_ != nullptr) destroy(*first_);
    ready_.clear();
    for (Connection* connection : graveyard_) delete connection;
    graveyard_.clear();
    // These were adopted but not yet taken by the loop, so no Connection exists to close them.
    for (int fd : inbox_) ::close(fd);
    inbox_.clear();
}

void Worker::scheduleClose(Connection& connection) {
    // Tells the end of a round to leave this connection to its timer entry, which still points at
    // it.
    connection.inTimer_ = true;
    closeTimers_.push_back({Clock::now() + kLingeringClose, &connection});
}

void Worker::markReady(Connection& connection) { ready_.push_back(&connection); }

void Worker::destroy(Connection& connection) {
    // A second call does nothing, so the descriptor is not closed twice and the list is not
    // unlinked twice.
    if (connection.closed_) return;
    connection.closed_ = true;
    ::close(connection.fd_);
    if (connection.previous_ != nullptr) connection.previous_->next_ = connection.next_;
    if (connection.next_ != nullptr) connection.next_->previous_ = connection.previous_;
    if (first_ == &connection) first_ = connection.next_;
    // Freed at the end of this round, when no event of the round can still name it.
    graveyard_.push_back(&connection);
}

void Worker::run() {
    Poller::Event events[Poller::kMaxEvents];
    for (;;) {
        const int timeout = runDueTimers();
        // With turns waiting the poller is only polled, so they are not held up until the next
        // event or timer.
        const int count = poller_.wait(events, ready_.empty() ? timeout : 0);
        for (int i = 0; i < count; ++i) {
            if (events[i].owner == nullptr) {
                if (!takeNewConnections()) return;
                continue;
            }
            auto* connection = static_cast<Connection*>(events[i].owner);
            // An earlier step of this round may have closed it; the object is still there because
            // the graveyard is emptied last.
            if (connection->closed_) continue;
            if (events[i].writable && connection->writing_) {
                connection->onWritable(*this);
            } else if (events[i].readable && !connection->writing_) {
                connection->onReadable(*this);
            }
        }
        runReadyTurns();
        for (Connection* connection : graveyard_) {
            if (!connection->inTimer_) delete connection;
        }
        graveyard_.clear();
    }
}

bool Worker::takeNewConnections() {
    char drained[64];
    // Drained before the inbox is swapped. The other way round, a byte written for a descriptor
    // pushed after the swap could be swallowed here, leaving that descriptor waiting with no
    // wake-up.
    while (::read(wakePipe_[0], drained, sizeof drained) > 0) {
    }
    bool stopping = false;
    {
        std::lock_guard lock(inboxMutex_);
        adopted_.swap(inbox_);
        // Cleared under the same lock as the swap, so the next adopt() writes a new byte.
        wakePending_ = false;
        stopping = stopping_;
    }
    for (int fd : adopted_) {
        auto* connection = new Connection(fd);
        connection->next_ = first_;
        if (first_ != nullptr) first_->previous_ = connection;
        first_ = connection;
        poller_.add(fd, connection);
    }
    adopted_.clear();
    // Descriptors taken along with a stop request are still linked in above, where stop() finds
    // them through first_.
    return !stopping;
}

int Worker::runDueTimers() {
    if (closeTimers_.empty()) return -1;
    const Clock::time_point now = Clock::now();
    while (!closeTimers_.empty() && closeTimers_.front().due <= now) {
        Connection* connection = closeTimers_.front().connection;
        closeTimers_.pop_front();
        // Cleared before onCloseTimer(), so that a connection destroyed there is freed at the end
        // of this round.
        connection->inTimer_ = false;
        if (connection->closed_) {
            delete connection;  // already in no other list: the graveyard skipped it
        } else {
            connection->onCloseTimer(*this);
        }
    }
    if (closeTimers_.empty()) return -1;
    // Rounded up: with 299.6 ms left the wait is 300. Rounding down would wake the loop early and
    // have it spin on a wait of 0 until the timer is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(closeTimers_.front().due - now);
    return static_cast<int>(wait.count());
}

void Worker::runReadyTurns() {
    if (ready_.empty()) return;
    // A connection marked ready during its own turn lands in ready_ for the next round, so the
    // loop below does not grow and poller events get a look in between.
    turns_.swap(ready_);
    for (Connection* connection : turns_) connection->onTurn(*this);
    turns_.clear();
}

}  // namespace http
