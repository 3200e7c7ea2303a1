#pragma once

#include <mutex>
#include <vector>

namespace http {

// Where the accepting thread leaves connected sockets for an event loop, and the stop request.
// The loop is woken once per batch: sockets handed over meanwhile ride along with the first.
class Inbox {
  public:
    // Leaves `fd` for the loop; true when the loop must be woken for it.
    bool put(int fd) {
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        const bool wake = !wakePending_;
        wakePending_ = true;
        return wake;
    }

    void requestStop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }

    // Swaps the sockets handed over since the last call into `taken` (which must be empty), and
    // tells whether the loop is to stop.
    bool take(std::vector<int>& taken) {
        std::lock_guard lock(mutex_);
        taken.swap(fds_);
        wakePending_ = false;
        return stopping_;
    }

    // The sockets no loop took; for the owner to close once its loop has ended.
    std::vector<int>& left() { return fds_; }

  private:
    std::mutex mutex_;  // guards all below
    std::vector<int> fds_;
    bool wakePending_ = false;
    bool stopping_ = false;
};

}  // namespace http
