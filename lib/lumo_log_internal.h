// The logging entry point for code inside the library.
#ifndef LUMO_LOG_INTERNAL_H
#define LUMO_LOG_INTERNAL_H

#include <cstdarg>
#include <cstdint>

#include "lumo/lumo_error.h"

// lumo_log() with an argument list and the level's bits (any int a C
// caller passed); skips the formatting when the default handler would
// drop the message anyway.
void lumo_logv(int32_t level, const char* fmt, va_list ap) noexcept;

namespace lumo {

// Whether a message at this level reaches anybody: false only when the
// default handler would drop it. Lets hot paths skip building log text.
bool log_wanted(int32_t level) noexcept;

// Logs the fixed message of a code at the given level.
void log_error_message(lumo_log_level_t level, lumo_error_t code) noexcept;

}  // namespace lumo

#endif
