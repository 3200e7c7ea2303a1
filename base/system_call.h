#pragma once

#if !defined(__linux__)
#error "system_call.h is for Linux only; elsewhere the C library's calls are used"
#endif

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace base {

namespace system_call_detail {

template <typename T>
long asArgument(T value) {
    if constexpr (std::is_null_pointer_v<T>) {
        return 0;
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<long>(reinterpret_cast<std::uintptr_t>(value));
    } else {
        static_assert(std::integral<T> || std::is_enum_v<T>);
        return static_cast<long>(value);
    }
}

inline long call6(long number, long a, long b, long c, long d, long e, long f) {
#if defined(__x86_64__)
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    // The kernel returns -errno, from -4095 to -1, for a failure.
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
#else
    return ::syscall(number, a, b, c, d, e, f);
#endif
}

}  // namespace system_call_detail

// A Linux system call, for the few made for every request: on x86-64 by its own instruction,
// inline; elsewhere through the C library's syscall(). The C library's wrappers make each call a
// point where the thread could be cancelled (no thread of this process ever is), and syscall()
// itself, out of line, moves every argument once more: about twice the user-space work of the
// instruction alone. Like syscall(), it returns -1 and sets errno on failure.
template <typename... Args>
requires(sizeof...(Args) <= 6) long systemCall(long number, Args... args) {
    using namespace system_call_detail;
    long values[6] = {asArgument(args)...};
    return call6(number, values[0], values[1], values[2], values[3], values[4], values[5]);
}

}  // namespace base
