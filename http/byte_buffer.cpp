#include "http/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace http {

namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kFirstCapacity = 4096;
// From this size on, storage is mapped: freeing it returns it to the system at once, whatever
// the allocator would do with a block of that size. Below it a buffer doubles, so that the blocks
// it leaves with the allocator on its way up come to less than this.
constexpr std::size_t kMappedFrom = 64 * 1024;
constexpr std::size_t kPage = 4096;

char* allocate(std::size_t capacity) {
    if (capacity < kMappedFrom) return new char[capacity];
    void* mapped =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(mapped);
}

void deallocate(char* data, std::size_t capacity) {
    if (capacity < kMappedFrom) {
        delete[] data;
    } else {
        ::munmap(data, capacity);
    }
}

}  // namespace

void ByteBuffer::grow(std::size_t room) {
    if (room > kMaxSize - size_) throw std::length_error("ByteBuffer");
    std::size_t capacity = std::max(
        {std::size_t{size_} + room, std::size_t{capacity_} + capacity_ / 4, kFirstCapacity});
    if (capacity >= kMappedFrom) capacity = (capacity + kPage - 1) / kPage * kPage;
    capacity = std::min(capacity, kMaxSize);
    char* data = allocate(capacity);
    if (size_ != 0) std::memcpy(data, data_, size_);
    if (data_ != nullptr) deallocate(data_, capacity_);
    data_ = data;
    capacity_ = static_cast<std::uint32_t>(capacity);
}

void ByteBuffer::release() {
    if (data_ != nullptr) deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

}  // namespace http
