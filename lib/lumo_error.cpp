// The C boundary of lumo_error.h: argument checks and forwards.
#include "lumo/lumo_error.h"

#include <cstdarg>
#include <cstdio>

#include "log.h"
#include "lumo_guard.h"

namespace {

// Turns error codes into text and passes log calls on to the logger. Both printing functions end
// here, where a null stream prints nothing and a code without a message is shown by its number.
void print_code(FILE* stream, int32_t code) noexcept {
    if (stream == nullptr) return;
    if (const char* text = lumo::error_text(code)) {
        std::fprintf(stream, "liblumo: error: %s\n", text);
    } else {
        std::fprintf(stream, "liblumo: error: unknown error code %d\n", code);
    }
}

}  // namespace

extern "C" {

// Gives null for a code without a message.
const char* lumo_error_str(lumo_error_t code) { return lumo::error_text(lumo::enum_bits(code)); }

void lumo_error_stream_print(FILE* stream, lumo_error_t code) {
    print_code(stream, lumo::enum_bits(code));
}

void lumo_error_print(lumo_error_t code) { print_code(stderr, lumo::enum_bits(code)); }

void lumo_log(lumo_log_level_t level, const char* fmt, ...) {
    // Leaves before va_start, so no argument list is left open.
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    lumo::logv(lumo::enum_bits(level), fmt, ap);
    va_end(ap);
}

void lumo_log_set_level(lumo_log_level_t level) { lumo::set_log_level(lumo::enum_bits(level)); }

lumo_log_handler_t lumo_log_set_handler(lumo_log_handler_t handler) {
    return lumo::set_log_handler(handler);
}

}  // extern "C"
