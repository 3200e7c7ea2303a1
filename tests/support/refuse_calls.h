#pragma once

#include <initializer_list>

namespace testing_support {

// Installs a seccomp filter under which the given system calls fail with `error`, for this
// process, its threads and what it executes; false (with a message) where that is refused.
bool refuseCalls(std::initializer_list<long> calls, int error);

}  // namespace testing_support
