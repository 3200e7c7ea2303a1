#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace http {

// Bytes a connection must keep between reads: a head that is not complete yet, requests left for
// its next turn, or output the socket has not taken. It owns no memory while empty, so an idle
// connection costs only this object's few bytes.
//
// Its sizes are kept in 32 bits to keep idle connections small; what a connection may hold is
// bounded far below that, and growing past it throws instead of wrapping.
class ByteBuffer {
  public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }

    void append(std::string_view bytes) {
        std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
        commit(bytes.size());
    }

    // Room for at least `room` more bytes at the end; commit() what was written there. Growth is
    // by a quarter at a time, and new memory is not cleared, so a buffer that holds a large
    // unfinished head costs little more than the bytes it holds.
    char* prepare(std::size_t room) {
        if (capacity_ - size_ < room) {
            if (room > kMaxSize - size_) throw std::length_error("ByteBuffer");
            const std::size_t needed = size_ + room;
            const std::size_t grown = std::max<std::size_t>(capacity_ + capacity_ / 4, 4096);
            const std::size_t capacity = std::min<std::size_t>(std::max(needed, grown), kMaxSize);
            auto data = std::make_unique_for_overwrite<char[]>(capacity);
            if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
            data_ = std::move(data);
            capacity_ = static_cast<std::uint32_t>(capacity);
        }
        return data_.get() + size_;
    }
    // Marks `count` bytes written after prepare(), which made room for them.
    void commit(std::size_t count) { size_ += static_cast<std::uint32_t>(count); }

    // Drops the first `count` bytes; the memory goes back once nothing is left.
    void consume(std::size_t count) {
        if (count >= size_) {
            release();
            return;
        }
        std::memmove(data_.get(), data_.get() + count, size_ - count);
        size_ -= static_cast<std::uint32_t>(count);
    }

    void release() {
        data_.reset();
        size_ = capacity_ = 0;
    }

  private:
    static constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

    std::unique_ptr<char[]> data_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace http
