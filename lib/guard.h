// The C boundary: no exception may unwind into a C caller.
#ifndef LUMO_GUARD_H
#define LUMO_GUARD_H

#include <new>
#include <utility>

namespace lumo {

// Runs body and turns any exception into the documented failure result.
template <class R, class F>
R guarded(R on_error, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc&) {
        return on_error;
    } catch (...) {
        return on_error;
    }
}

// For functions without a result.
template <class F>
void guarded_void(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

}  // namespace lumo

#endif
