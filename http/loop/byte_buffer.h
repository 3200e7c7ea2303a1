#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http {

// Bytes a connection must keep between reads: a head that is not complete yet, requests left for
// its next turn, or output the socket has not taken. While empty it owns no memory and is one
// pointer wide, so that an idle connection costs only a few bytes; its size and capacity live at
// the start of the storage it owns otherwise.
//
// A buffer that holds a large unfinished head costs little more than the bytes it holds: large
// storage grows by a quarter at a time, is mapped from the system directly, so that what a grown
// buffer leaves behind goes back at once instead of staying with the allocator, and new memory
// is not cleared. Sizes are kept in 32 bits; what a connection may hold is bounded far below
// that, and growing past it throws instead of wrapping.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ~ByteBuffer() { release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    bool empty() const { return size() == 0; }
    std::size_t size() const { return storage_ != nullptr ? storage_->size : 0; }
    std::string_view view() const { return {data(), size()}; }

    void append(std::string_view bytes) {
        std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
        commit(bytes.size());
    }

    // Room for at least `room` more bytes at the end; commit() what was written there.
    char* prepare(std::size_t room) {
        if (storage_ == nullptr || storage_->capacity - storage_->size < room) grow(room);
        return data() + storage_->size;
    }
    // Marks `count` bytes written after prepare(), which made room for them.
    void commit(std::size_t count) { storage_->size += static_cast<std::uint32_t>(count); }

    // Drops the first `count` bytes; the memory goes back once nothing is left.
    void consume(std::size_t count) {
        if (count >= size()) {
            release();
            return;
        }
        std::memmove(data(), data() + count, storage_->size - count);
        storage_->size -= static_cast<std::uint32_t>(count);
    }

    void release();

  private:
    struct Storage {
        std::uint32_t size;
        std::uint32_t capacity;  // bytes that follow this header
    };

    char* data() const {
        return storage_ != nullptr ? reinterpret_cast<char*>(storage_ + 1) : nullptr;
    }
    void grow(std::size_t room);

    Storage* storage_ = nullptr;
};

}  // namespace http
