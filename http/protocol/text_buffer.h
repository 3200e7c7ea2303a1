#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace http {

// Bytes built up piece by piece in storage that is kept when cleared: each piece goes in by one
// copy into room made for it, with no zero fill but when the storage grows, so that once warm
// nothing is allocated.
class TextBuffer {
  public:
    std::string_view view() const { return {storage_.data(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Bytes it holds room for without growing.
    std::size_t capacity() const { return storage_.size(); }
    void clear() { size_ = 0; }
    // Keeps the first `size` bytes.
    void truncate(std::size_t size) { size_ = std::min(size, size_); }

    // Room for `count` bytes at the end, to be written by the caller.
    char* append(std::size_t count) {
        if (storage_.size() - size_ < count) grow(count);
        char* room = storage_.data() + size_;
        size_ += count;
        return room;
    }
    void append(std::string_view bytes) { copy(append(bytes.size()), bytes); }
    void assign(std::string_view bytes) {
        clear();
        append(bytes);
    }
    // Room for `count` bytes at `at`, replacing the `replaced` bytes there; what follows them
    // moves along.
    char* splice(std::size_t at, std::size_t replaced, std::size_t count) {
        const std::size_t tail = size_ - at - replaced;
        if (count > replaced)
            append(count - replaced);
        else
            size_ -= replaced - count;
        char* room = storage_.data() + at;
        std::memmove(room + count, room + replaced, tail);
        return room;
    }

    // Copies `bytes` to `at` and returns the end of the copy. The short pieces a head is made of
    // are copied inline, by two moves that overlap where the size is not theirs, not by a call.
    [[gnu::always_inline]] static char* copy(char* at, std::string_view bytes) {
        const std::size_t n = bytes.size();
        const char* from = bytes.data();
        if (n >= 8 && n <= 16) {
            std::memcpy(at, from, 8);
            std::memcpy(at + n - 8, from + n - 8, 8);
        } else if (n > 16 && n <= 32) {
            std::memcpy(at, from, 16);
            std::memcpy(at + n - 16, from + n - 16, 16);
        } else if (n > 32 && n <= 64) {
            std::memcpy(at, from, 32);
            std::memcpy(at + n - 32, from + n - 32, 32);
        } else if (n >= 4 && n < 8) {
            std::memcpy(at, from, 4);
            std::memcpy(at + n - 4, from + n - 4, 4);
        } else if (n != 0) {
            std::memcpy(at, from, n);
        }
        return at + n;
    }

  private:
    void grow(std::size_t count) { storage_.resize(std::max(2 * storage_.size(), size_ + count)); }

    std::vector<char> storage_;  // size_ bytes in use; the rest is room
    std::size_t size_ = 0;
};

}  // namespace http
