// Allocation failure on demand: the n-th allocation after arming fails
// once. Replaces the program's global operator new, so include it in
// exactly one file of a test program.
#ifndef LUMO_TEST_FAILING_ALLOCATION_H
#define LUMO_TEST_FAILING_ALLOCATION_H

#include <cstdlib>
#include <new>

namespace lumo_test {

inline int allocations_before_failure = -1;  // negative: never fail
inline bool allocation_failed = false;

inline bool is_failure_armed() noexcept { return allocations_before_failure >= 0; }

inline bool next_allocation_fails() noexcept {
    if (allocations_before_failure < 0) return false;
    if (allocations_before_failure-- != 0) return false;
    allocation_failed = true;
    return true;
}

class FailingAllocation {
  public:
    explicit FailingAllocation(int allocations_before) {
        allocation_failed = false;
        allocations_before_failure = allocations_before;
    }
    ~FailingAllocation() { allocations_before_failure = -1; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    bool has_failed() const { return allocation_failed; }
};

}  // namespace lumo_test

// GCC pairs the malloc inside operator new with the free inside operator
// delete only when it sees both; here they are the program's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    if (lumo_test::next_allocation_fails()) throw std::bad_alloc();
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (lumo_test::next_allocation_fails()) return nullptr;
    return std::malloc(size ? size : 1);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#endif
