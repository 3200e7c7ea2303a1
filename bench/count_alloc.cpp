// Preloaded into a server (LD_PRELOAD) to count its heap allocations, so that bench/run can tell
// how many a request costs once the server is warm. operator new reaches malloc, so it is counted
// too. The count lives in the 8-byte file named by COUNT_ALLOC_FILE, shared with the process, so
// it can be read at any moment while the server runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

using Counter = std::atomic<std::uint64_t>;
static_assert(Counter::is_always_lock_free, "the counter is shared with another process");

// Allocations made before the file is mapped (by the loader and static constructors) land here.
Counter early{0};
Counter* counter = &early;

void tally() {
    counter->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void mapCounter() {
    const char* path = std::getenv("COUNT_ALLOC_FILE");
    if (path == nullptr) return;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(Counter)) != 0) std::abort();
    void* shared = ::mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (shared == MAP_FAILED) std::abort();
    counter = new (shared) Counter(early.load());
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    tally();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    tally();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    tally();
    return __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    tally();
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    tally();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    tally();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}

}  // extern "C"
