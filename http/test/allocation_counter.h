#pragma once

namespace http::testing {

// Counts the heap allocations made through operator new while it is alive, to check that a
// warmed-up hot path allocates nothing per request. Linking this replaces the global operator new.
class AllocationCounter {
  public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    int count() const;
};

}  // namespace http::testing
