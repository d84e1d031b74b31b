#include "lumo/lumo_error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "enum_bits.h"
#include "guard.h"
#include "lumo_log_internal.h"

namespace {

// 1022 characters plus the NUL fit into the limit handed to vsnprintf.
constexpr std::size_t kBufferBytes = 1024;
constexpr std::size_t kFormatLimit = kBufferBytes - 1;

// Indexed by level - 1.
constexpr const char* kLevelName[] = {"debug", "info", "warning", "error", "critical"};
constexpr unsigned kNamedLevels = sizeof kLevelName / sizeof kLevelName[0];

// Levels travel as their bits: the level is set unchecked. Any thread may
// log while another sets the level or the handler, hence the atomics.
std::atomic<uint32_t> min_level{LUMO_LOG_WARN};

bool is_dropped_by_default_handler(int32_t level) {
    const auto value = static_cast<uint32_t>(level);
    return value < min_level.load(std::memory_order_relaxed) || value == 0 || value > kNamedLevels;
}

}  // namespace

extern "C" {

static void default_lumo_log_handler(lumo_log_level_t level, const char* message) {
    const int32_t bits = lumo::enum_bits(level);
    if (is_dropped_by_default_handler(bits)) return;
    std::fprintf(stderr, "%s: %s\n", kLevelName[static_cast<uint32_t>(bits) - 1], message);
    std::fflush(stderr);
}

}  // extern "C"

namespace {

std::atomic<lumo_log_handler_t> handler{default_lumo_log_handler};

}  // namespace

void lumo_logv(int32_t level, const char* fmt, va_list ap) noexcept {
    // Debug traces run on every line the library reads; with the default
    // handler they are mostly dropped, so do not pay for formatting them.
    const lumo_log_handler_t current = handler.load(std::memory_order_acquire);
    if (current == default_lumo_log_handler && is_dropped_by_default_handler(level)) return;
    // vsnprintf terminates what it writes, so clearing the whole buffer
    // first would only cost time; a failed call leaves an empty message.
    char buffer[kBufferBytes];
    if (std::vsnprintf(buffer, kFormatLimit, fmt, ap) < 0) buffer[0] = '\0';
    current(static_cast<lumo_log_level_t>(level), buffer);
}

namespace lumo {

bool log_wanted(int32_t level) noexcept {
    return handler.load(std::memory_order_relaxed) != default_lumo_log_handler ||
           !is_dropped_by_default_handler(level);
}

void log_error_message(lumo_log_level_t level, lumo_error_t code) noexcept {
    if (const char* text = lumo_error_str(code)) {
        lumo_log(level, "%s", text);
    } else {
        lumo_log(level, "unknown error code %d", static_cast<int>(code));
    }
}

}  // namespace lumo

extern "C" {

void lumo_log(lumo_log_level_t level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    lumo::guarded_void([&] { lumo_logv(lumo::enum_bits(level), fmt, ap); });
    va_end(ap);
}

void lumo_log_set_level(lumo_log_level_t level) {
    lumo::guarded_void([&] {
        min_level.store(static_cast<uint32_t>(lumo::enum_bits(level)), std::memory_order_relaxed);
    });
}

lumo_log_handler_t lumo_log_set_handler(lumo_log_handler_t new_handler) {
    return lumo::guarded<lumo_log_handler_t>(handler.load(), [&] {
        return handler.exchange(new_handler != nullptr ? new_handler : default_lumo_log_handler,
                                std::memory_order_acq_rel);
    });
}

}  // extern "C"
