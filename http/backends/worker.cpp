/*
 * Runs a readiness loop on one thread and moves connections between its lists as they progress.
 * Other threads only leave descriptors or a stop request in the inbox and write to the wake pipe;
 * the loop's thread does the rest. Each round closes expired lingering connections, waits, passes
 * events to the connections, runs the queued turns and then frees what was closed. What a
 * connection answers goes through apply(), which sets its poller interest, queues it, or moves it
 * to another list.
 */
#include "http/backends/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace http {

namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;

bool makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void wake(int fd) {
    const char signal = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &signal, 1);
}

}  // namespace

struct Worker::Slot {
    explicit Slot(int fd) : connection(fd) {}

    Connection connection;
    ListLinks<Slot> links;  // in open_, lingering_ or closed_
    Clock::time_point lingerUntil;
    Where where = Where::open;
    // What the poller was last told, so that setInterest() can skip a call that changes nothing.
    Poller::Interest interest = Poller::Interest::read;
    bool queued = false;  // in ready_
};

Result<std::unique_ptr<Worker>> Worker::create(const Router& router, const Limits& limits,
                                               FailureSink onFailure, void* context) {
    Result<Poller> poller = Poller::open();
    if (!poller.ok()) return poller.error();
    int wake[2];
    if (::pipe(wake) != 0) return systemError("pipe", errno);
    // From here the worker owns both pipe ends, so the error returns below close them through its
    // destructor.
    std::unique_ptr<Worker> worker(new Worker(router, limits, std::move(poller.value()), wake[0],
                                              wake[1], onFailure, context));
    if (!makeNonBlocking(wake[0]) || !makeNonBlocking(wake[1])) return systemError("fcntl", errno);
    // The null owner is how run() tells the wake pipe from a connection.
    if (std::optional<Error> error = worker->poller_.add(wake[0], nullptr)) return *error;
    return worker;
}

// `limits` is kept by reference and must outlive the worker. services_ takes the pointer of
// readBuffer_, which therefore has to be declared before it.
Worker::Worker(const Router& router, const Limits& limits, Poller poller, int wakeRead,
               int wakeWrite, FailureSink onFailure, void* context)
    : limits_(limits),
      poller_(std::move(poller)),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      onFailure_(onFailure),
      failureContext_(context),
      readBuffer_(new char[kReadBufferSize]),
      services_{{router, limits, writer_}, readBuffer_.get(), kReadBufferSize, output_} {
    output_.reserve(kReadBufferSize);
}

Worker::~Worker() {
    // The thread must be joined before the pipe it reads is closed.
    stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void Worker::start() {
    thread_ = std::thread([this] {
        // The sink runs on this thread, so it must not call stop(), which would make the thread
        // join itself.
        if (std::optional<Error> error = run()) onFailure_(failureContext_, *error);
    });
}

void Worker::adopt(int fd) {
    if (inbox_.put(fd)) wake(wakeWrite_);
}

void Worker::stop() {
    // The request comes before the wake-up: the other way round, the loop could drain the pipe,
    // find no request and go back to waiting.
    inbox_.requestStop();
    wake(wakeWrite_);
    if (thread_.joinable()) thread_.join();
    // Descriptors the loop never took have no slot to close them.
    for (int fd : inbox_.left()) ::close(fd);
    inbox_.left().clear();
}

std::optional<Error> Worker::run() {
    Poller::Event events[Poller::kMaxEvents];
    std::optional<Error> failure;
    bool stopping = false;
    while (!stopping && !failure) {
        const int timeout = closeExpired();
        // Queued turns are work already waiting, so the poller is then only checked, without
        // sleeping.
        Result<int> count = poller_.wait(events, ready_.empty() ? timeout : 0);
        if (!count.ok()) {
            failure = count.error();
            break;
        }
        for (int i = 0; i < count.value(); ++i) {
            if (events[i].owner == nullptr) {
                // The remaining events of the batch and the queued turns are still handled before
                // the loop ends.
                stopping = !takeNewConnections();
                continue;
            }
            Slot& slot = *static_cast<Slot*>(events[i].owner);
            // An earlier event of this round may have closed it.
            if (slot.where == Where::closed) continue;
            apply(slot, slot.connection.onReady(events[i].readable, events[i].writable, services_));
        }
        runTurns();
        // Events and turns hold plain slot pointers, so nothing is deleted until both are done.
        freeClosed();
    }
    closeAll();
    freeClosed();
    return failure;
}

bool Worker::takeNewConnections() {
    char drained[64];
    // Drained before the inbox is taken: a descriptor put in between leaves a byte that wakes the
    // next round, whereas draining afterwards could swallow its wake-up.
    while (::read(wakeRead_, drained, sizeof drained) > 0) {
    }
    const bool stopping = inbox_.take(adopted_);
    for (int fd : adopted_) {
        auto* slot = new Slot(fd);
        // Listed first, because close() removes the slot from the list its `where` names.
        open_.pushBack(*slot);
        // A connection that cannot be watched would never be answered: it is closed at once.
        if (poller_.add(fd, slot)) close(*slot);
    }
    adopted_.clear();
    return !stopping;
}

int Worker::closeExpired() {
    if (lingering_.empty()) return -1;
    const Clock::time_point now = Clock::now();
    while (!lingering_.empty() && lingering_.first()->lingerUntil <= now) {
        close(*lingering_.first());
    }
    if (lingering_.empty()) return -1;
    // Rounded up: 0.4 ms left becomes 1, where truncating to 0 would make the loop spin until the
    // expiry.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(lingering_.first()->lingerUntil - now);
    return static_cast<int>(wait.count());
}

void Worker::runTurns() {
    if (ready_.empty()) return;
    // A connection that asks for another turn lands in the emptied ready_ and waits for the next
    // round, so none gets two turns in a row while others wait.
    turns_.swap(ready_);
    for (Slot* slot : turns_) {
        if (slot->where == Where::closed) continue;
        // Cleared before the turn, or apply() could not queue the slot again.
        slot->queued = false;
        apply(*slot, slot->connection.onTurn(services_));
    }
    turns_.clear();
}

void Worker::apply(Slot& slot, Connection::Want want) {
    switch (want) {
        case Connection::Want::read:
            setInterest(slot, Poller::Interest::read);
            return;
        case Connection::Want::write:
            setInterest(slot, Poller::Interest::write);
            return;
        case Connection::Want::turn:
            setInterest(slot, Poller::Interest::read);
            // setInterest() may just have closed the slot, and a closed one must not be queued.
            if (slot.where != Where::closed && !slot.queued) {
                slot.queued = true;
                ready_.push_back(&slot);
            }
            return;
        case Connection::Want::linger:
            setInterest(slot, Poller::Interest::read);
            // Only the first request sets the deadline. Renewing it would let a peer prolong the
            // close and would break the list's order of expiry.
            if (slot.where == Where::open) {
                open_.remove(slot);
                slot.where = Where::lingering;
                slot.lingerUntil = Clock::now() + limits_.lingeringClose;
                lingering_.pushBack(slot);
            }
            return;
        case Connection::Want::close:
            close(slot);
            return;
    }
}

void Worker::setInterest(Slot& slot, Poller::Interest interest) {
    if (slot.where == Where::closed || slot.interest == interest) return;
    if (poller_.change(slot.connection.fd(), &slot, interest)) {
        close(slot);  // it could not wait for what it needs
        return;
    }
    slot.interest = interest;
}

// Only moves the slot to closed_; its socket stays open until freeClosed(), and a repeated close
// does nothing.
void Worker::close(Slot& slot) {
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
    // ready_ outlives the round, so an entry left in it would point to a deleted slot.
    if (slot.queued) std::erase(ready_, &slot);
    slot.queued = false;
    slot.where = Where::closed;
    closed_.pushBack(slot);
}

void Worker::closeAll() {
    while (!open_.empty()) close(*open_.first());
    while (!lingering_.empty()) close(*lingering_.first());
}

void Worker::freeClosed() {
    while (Slot* slot = closed_.first()) {
        // The links are inside the slot, so it is unlinked before it is deleted.
        closed_.remove(*slot);
        delete slot;  // closes the socket, which also unregisters it
    }
}

}  // namespace http
