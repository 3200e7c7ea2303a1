#include "http/loop/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace http {

namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kFirstBlock = 4096;
// From this size on, storage is mapped: freeing it returns it to the system at once, whatever
// the allocator would do with a block of that size. Below it a buffer doubles, so that the blocks
// it leaves with the allocator on its way up come to less than this.
constexpr std::size_t kMappedFrom = 64 * 1024;
constexpr std::size_t kPage = 4096;

void* allocate(std::size_t bytes) {
    if (bytes < kMappedFrom) return ::operator new(bytes);
    void* mapped =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return mapped;
}

void deallocate(void* block, std::size_t bytes) {
    if (bytes < kMappedFrom) {
        ::operator delete(block);
    } else {
        ::munmap(block, bytes);
    }
}

}  // namespace

void ByteBuffer::grow(std::size_t room) {
    const std::size_t size = this->size();
    if (room > kMaxSize - size) throw std::length_error("ByteBuffer");
    // Whole blocks, header included.
    const std::size_t current = storage_ != nullptr ? sizeof(Storage) + storage_->capacity : 0;
    const std::size_t step = current < kMappedFrom ? current : current / 4;
    std::size_t bytes = std::max({sizeof(Storage) + size + room, current + step, kFirstBlock});
    if (bytes >= kMappedFrom) bytes = (bytes + kPage - 1) / kPage * kPage;
    bytes = std::min(bytes, sizeof(Storage) + kMaxSize);
    auto* grown = static_cast<Storage*>(allocate(bytes));
    grown->size = static_cast<std::uint32_t>(size);
    grown->capacity = static_cast<std::uint32_t>(bytes - sizeof(Storage));
    if (size != 0) std::memcpy(grown + 1, storage_ + 1, size);
    release();
    storage_ = grown;
}

void ByteBuffer::release() {
    if (storage_ == nullptr) return;
    deallocate(storage_, sizeof(Storage) + storage_->capacity);
    storage_ = nullptr;
}

}  // namespace http
