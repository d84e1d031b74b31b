// Logging and the texts of the error codes, for every layer of the
// library. The bottom layer: it depends on nothing else in lib/.
#ifndef LUMO_LOG_H
#define LUMO_LOG_H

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

// Whether a message at this level reaches anybody: false only when the
// default handler would drop it. Lets hot paths skip building log text.
bool log_wanted(int32_t level) noexcept;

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
