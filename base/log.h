#pragma once

#include <ctime>
#include <string_view>

namespace base::log {

// The process's one line logger, on standard error: "YYYY/MM/DD HH:MM:SS text\n" in local time.
// Each line is written whole in one write request under one lock, so concurrent lines never
// interleave and appear in the order in which they took the lock. A newline is added only when
// the text does not already end with one.
void println(std::string_view text);

// Reads the local time zone now, as start-up should: where the zone comes from a file, a line
// written when the process has no descriptor free would otherwise be stamped in UTC.
void loadTimeZone();

// Writes the line and ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view text);

// For a thread that serves requests one after another and sends their answers afterwards:
// while one of these lives on it, a line of the thread that finds the lock taken does not wait
// for it but is kept, and the thread goes on with its work. Kept lines are written, whole, each
// in its own write request and in their order, the next time the thread takes the lock, and at
// the latest when this ends, which waits for the lock if it must. So a line is out before any
// answer the thread sends after this ends. Not to be nested.
//
// Its lines are stamped with `now` (whole seconds since the epoch, as std::time gives them), the
// time the thread read for the work it does meanwhile: so they need no clock read of their own,
// and carry the same second as that work's answers.
class DeferWhileLocked {
  public:
    explicit DeferWhileLocked(std::time_t now) {
        thread.deferring = true;
        thread.second = now;
    }
    ~DeferWhileLocked() {
        thread.deferring = false;
        if (thread.anyWaiting) writeWaitingLines();
    }
    DeferWhileLocked(const DeferWhileLocked&) = delete;
    DeferWhileLocked& operator=(const DeferWhileLocked&) = delete;

    // The thread's state, here so that a scope costs three stores and a test; one object, so
    // that they are found from one address.
    struct ThreadState {
        bool deferring = false;   // a scope lives on this thread
        bool anyWaiting = false;  // lines wait to be written
        std::time_t second = 0;   // the scope's `now`
    };
    static thread_local constinit ThreadState thread;

  private:
    static void writeWaitingLines();
};

}  // namespace base::log
