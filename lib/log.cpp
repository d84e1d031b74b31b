#include "log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace lumo {
namespace {

// 1022 characters plus the NUL fit into the limit handed to vsnprintf.
constexpr std::size_t kBufferBytes = 1024;
constexpr std::size_t kFormatLimit = kBufferBytes - 1;

// Indexed by level - 1.
constexpr const char* kLevelName[] = {"debug", "info", "warning", "error", "critical"};
constexpr unsigned kNamedLevels = sizeof kLevelName / sizeof kLevelName[0];

// Indexed by lumo_error_t; none of the texts may contain a per-cent sign
// because the library logs them as formats.
constexpr const char* kErrorText[] = {
    "ok",
    "out of memory",
    "internal buffer too small",
    "feature not implemented",
    "problem unknown",
    "server error",
    "unknown host name",
    "connection error",
    "permission denied",
    "not connected",
    "unexpected end-of-file",
    "invalid response data",
    "disc not found",
    "command data missing",
    "track not found",
    "posted data rejected",
    "submit e-mail address invalid",
    "invalid character set or unsupported conversion",
    "character set conversion failed",
    "proxy authentication failed",
    "invalid input parameter",
};
static_assert(sizeof kErrorText / sizeof kErrorText[0] == LUMO_ERR_LAST,
              "one message per error code");

// Levels travel as their bits: the level is set unchecked. Any thread may
// log while another sets the level or the handler, hence the atomics.
std::atomic<uint32_t> min_level{LUMO_LOG_WARN};

bool is_dropped_by_default_handler(int32_t level) noexcept {
    const auto value = static_cast<uint32_t>(level);
    return value < min_level.load(std::memory_order_relaxed) || value == 0 || value > kNamedLevels;
}

extern "C" void default_handler(lumo_log_level_t level, const char* message) {
    int32_t bits = 0;
    static_assert(sizeof level == sizeof bits, "levels travel as an int");
    std::memcpy(&bits, &level, sizeof bits);
    if (is_dropped_by_default_handler(bits)) return;
    std::fprintf(stderr, "%s: %s\n", kLevelName[static_cast<uint32_t>(bits) - 1], message);
    std::fflush(stderr);
}

std::atomic<lumo_log_handler_t> handler{default_handler};

// Held while a setter changes the level or the handler and then the gate,
// so that two setters racing cannot leave a gate of the older settings.
std::mutex setting_lock;

void update_gate() noexcept {
    const uint32_t level = min_level.load(std::memory_order_relaxed);
    const bool takes_all = handler.load(std::memory_order_relaxed) != default_handler;
    log_detail::wanted_from.store(takes_all ? 0 : (level > 0 ? level : 1),
                                  std::memory_order_relaxed);
}

}  // namespace

std::atomic<uint32_t> log_detail::wanted_from{LUMO_LOG_WARN};

void logv(int32_t level, const char* fmt, va_list ap) noexcept {
    // Debug traces run on every line the library reads; with the default
    // handler they are mostly dropped, so do not pay for formatting them.
    const lumo_log_handler_t current = handler.load(std::memory_order_acquire);
    if (current == default_handler && is_dropped_by_default_handler(level)) return;
    // vsnprintf terminates what it writes, so clearing the whole buffer
    // first would only cost time; a failed call leaves an empty message.
    char buffer[kBufferBytes];
    if (std::vsnprintf(buffer, kFormatLimit, fmt, ap) < 0) buffer[0] = '\0';
    lumo_log_level_t as_level{};
    std::memcpy(&as_level, &level, sizeof level);
    current(as_level, buffer);
}

void log(int32_t level, const char* fmt, ...) noexcept {
    // Most traces reach nobody: skip even taking the arguments.
    if (!log_wanted(level)) return;
    va_list ap;
    va_start(ap, fmt);
    logv(level, fmt, ap);
    va_end(ap);
}

void set_log_level(int32_t level) noexcept {
    std::lock_guard<std::mutex> hold(setting_lock);
    min_level.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
    update_gate();
}

lumo_log_handler_t set_log_handler(lumo_log_handler_t new_handler) noexcept {
    std::lock_guard<std::mutex> hold(setting_lock);
    const lumo_log_handler_t old = handler.exchange(
        new_handler != nullptr ? new_handler : default_handler, std::memory_order_acq_rel);
    update_gate();
    return old;
}

const char* error_text(int32_t code) noexcept {
    // Taken as unsigned so that negative values fall out of range too.
    const auto index = static_cast<uint32_t>(code);
    return index < static_cast<uint32_t>(LUMO_ERR_LAST) ? kErrorText[index] : nullptr;
}

void log_error_message(int32_t level, lumo_error_t code) noexcept {
    if (const char* text = error_text(code)) {
        log(level, "%s", text);
    } else {
        log(level, "unknown error code %d", static_cast<int>(code));
    }
}

}  // namespace lumo
