#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http {

// Bytes a connection must keep between reads: a head that is not complete yet, requests left for
// its next turn, or output the socket has not taken. It owns no memory while empty, so an idle
// connection costs only this object's few bytes.
//
// A buffer that holds a large unfinished head costs little more than the bytes it holds: large
// storage grows by a quarter at a time, is mapped from the system directly, so that what a grown
// buffer leaves behind goes back at once instead of staying with the allocator, and new memory
// is not cleared. Sizes are kept in 32 bits to keep idle connections small; what a connection may
// hold is bounded far below that, and growing past it throws instead of wrapping.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ~ByteBuffer() { release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

    void append(std::string_view bytes) {
        std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
        commit(bytes.size());
    }

    // Room for at least `room` more bytes at the end; commit() what was written there.
    char* prepare(std::size_t room) {
        if (capacity_ - size_ < room) grow(room);
        return data_ + size_;
    }
    // Marks `count` bytes written after prepare(), which made room for them.
    void commit(std::size_t count) { size_ += static_cast<std::uint32_t>(count); }

    // Drops the first `count` bytes; the memory goes back once nothing is left.
    void consume(std::size_t count) {
        if (count >= size_) {
            release();
            return;
        }
        std::memmove(data_, data_ + count, size_ - count);
        size_ -= static_cast<std::uint32_t>(count);
    }

    void release();

  private:
    void grow(std::size_t room);

    char* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace http
