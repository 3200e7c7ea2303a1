#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "http/protocol/text_buffer.h"

namespace http {

// The output buffers of one event loop. Sessions append their responses to current(); a
// connection with output takes the filled buffer for as long as the socket has not taken all of
// it, and a spare one takes its place, so that output is never copied, an idle connection holds
// no buffer, and none is allocated per request once the loop has as many as it has connections
// sending at once.
class OutputBuffers {
  public:
    using Buffer = std::unique_ptr<TextBuffer>;

    OutputBuffers() : current_(std::make_unique<TextBuffer>()) {}

    TextBuffer& current() { return *current_; }

    // Hands over the current buffer with what was appended to it.
    Buffer take() {
        Buffer filled = std::move(current_);
        if (spare_.empty()) {
            current_ = std::make_unique<TextBuffer>();
        } else {
            current_ = std::move(spare_.back());
            spare_.pop_back();
        }
        return filled;
    }

    // Takes back a buffer whose bytes are sent; one that grew large is freed instead.
    void giveBack(Buffer buffer) {
        if (buffer->capacity() > kSpareCapacity) return;
        buffer->clear();
        spare_.push_back(std::move(buffer));
    }

  private:
    static constexpr std::size_t kSpareCapacity = 64 * 1024;

    Buffer current_;
    std::vector<Buffer> spare_;
};

}  // namespace http
