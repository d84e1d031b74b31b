// Logging and the texts of the error codes, for every layer of the
// library. The bottom layer: it depends on nothing else in lib/.
#ifndef LUMO_LOG_H
#define LUMO_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lumo/lumo_error.h"

namespace lumo {

// Formats at most 1022 characters and hands them to the handler; level is
// any int a C caller passed. Skips the formatting when the default handler
// would drop the message anyway.
void logv(int32_t level, const char* fmt, va_list ap) noexcept;
void log(int32_t level, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

namespace log_detail {
// The lowest level that reaches anybody, or 0 while a handler of the
// caller's takes every level. Kept by the setters, so that the check on
// every line read is one load.
extern std::atomic<uint32_t> wanted_from;
constexpr uint32_t kHighestLevel = LUMO_LOG_CRITICAL;
}  // namespace log_detail

// Whether a message at this level reaches anybody: false only when the
// default handler would drop it. Lets hot paths skip building log text.
inline bool log_wanted(int32_t level) noexcept {
    const uint32_t from = log_detail::wanted_from.load(std::memory_order_relaxed);
    const auto value = static_cast<uint32_t>(level);
    return from == 0 || (value >= from && value <= log_detail::kHighestLevel);
}

void set_log_level(int32_t level) noexcept;
// Installs handler (null: the default one); returns the one it replaces.
lumo_log_handler_t set_log_handler(lumo_log_handler_t handler) noexcept;

// The fixed message of a code, or null for a value without one.
const char* error_text(int32_t code) noexcept;
// Logs the fixed message of a code at the given level.
void log_error_message(int32_t level, lumo_error_t code) noexcept;
// The system's text for an errno value (strerror), thread-safe: in buffer
// or a static text.
const char* system_error_text(int error, char* buffer, std::size_t size) noexcept;

}  // namespace lumo

#endif
