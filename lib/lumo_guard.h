// What every file of the C boundary shares: the one guard that keeps
// exceptions out of C, and the reading of enumerations and text fields.
#ifndef LUMO_LUMO_GUARD_H
#define LUMO_LUMO_GUARD_H

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "conn_core.h"
#include "text_flags.h"

namespace lumo {

// The result of an export that returns nothing.
struct NoResult {};
inline constexpr NoResult kNoResult{};

// Runs an export's body and turns any exception into its documented
// failure result; an allocation failure is also recorded on conn (when
// there is one) as LUMO_ERR_OUT_OF_MEMORY at critical level.
template <class R, class F>
R guarded(R on_error, Connection* conn, F&& body) noexcept {
    try {
        if constexpr (std::is_same_v<R, NoResult>) {
            std::forward<F>(body)();
            return on_error;
        } else {
            return std::forward<F>(body)();
        }
    } catch (const std::bad_alloc&) {
        if (conn) record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
        return on_error;
    } catch (...) {
        return on_error;  // never unwind into C
    }
}

template <class R, class F>
R guarded(R on_error, F&& body) noexcept {
    return guarded(on_error, nullptr, std::forward<F>(body));
}

// A C caller may pass any int where the API takes an enumeration, and some
// setters store such values unchecked. C++ must not load a value outside
// the enumeration's range as the enum type, so it reads the bits instead
// and keeps them as an int.
template <class E>
int32_t enum_bits(const E& value) noexcept {
    static_assert(sizeof(E) == sizeof(int32_t), "the C enumerations are passed as an int");
    int32_t raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

// What iconv_open() returns on failure: no descriptor at all, unlike
// (iconv_t)0, which the record conversions take as "convert nothing".
inline bool is_failed_descriptor(const void* cd) noexcept {
    return cd == reinterpret_cast<const void*>(-1);
}

template <class Record>
using TextMember = std::optional<std::string> Record::*;

// The plain text getters and setters: a null record reads as a missing
// text and is ignored by the setters.
template <class Record>
const char* get_text_field(const Record* record, TextMember<Record> field) noexcept {
    // Not a conditional expression: that would copy the text into a temporary.
    if (!record) return getter_text(nullptr);
    return getter_text(record->*field);
}

// Starts the library once (lumo_new() and liblumo_init()).
void start_up() noexcept;
// Compiles and releases the exported pattern handles.
void compile_pattern_handles() noexcept;
void release_pattern_handles() noexcept;

}  // namespace lumo

#endif
