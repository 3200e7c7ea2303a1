#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace http {

// Bytes a connection must keep between reads: a head that is not complete yet, requests left for
// its next turn, or output the socket has not taken. It owns no memory while empty, so an idle
// connection costs only this object's few bytes.
class ByteBuffer {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }

    void append(std::string_view bytes) {
        std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
        size_ += static_cast<std::uint32_t>(bytes.size());
    }

    // Room for at least `room` more bytes at the end; commit() what was written there.
    char* prepare(std::size_t room) {
        if (capacity_ - size_ < room) {
            std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
            while (capacity - size_ < room) capacity *= 2;
            auto grown = std::make_unique<char[]>(capacity);
            if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = static_cast<std::uint32_t>(capacity);
        }
        return data_.get() + size_;
    }
    std::size_t room() const { return capacity_ - size_; }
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
    std::unique_ptr<char[]> data_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace http
