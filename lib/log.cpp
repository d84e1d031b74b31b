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
    "secure connection failed",
    "local index failed",
    "local index is being built",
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

bool is_control(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Log lines carry bytes from servers; a control byte in one is shown as
// an escape (\x1b), so that no server can drive the user's terminal.
// False when text holds none; else out holds the escaped text, cut to
// the same limit.
bool escape_controls(const char* text, char (&out)[kBufferBytes]) noexcept {
    const char* p = text;
    while (*p && !is_control(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return false;
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t used = 0;
    for (p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const std::size_t need = is_control(c) ? 4 : 1;
        if (used + need > kFormatLimit - 1) break;
        if (need == 1) {
            out[used++] = static_cast<char>(c);
        } else {
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = kHex[c >> 4];
            out[used++] = kHex[c & 0xf];
        }
    }
    out[used] = '\0';
    return true;
}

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
    char escaped[kBufferBytes];
    if (escape_controls(buffer, escaped)) std::memcpy(buffer, escaped, sizeof buffer);
    // A conversion, not a load: the handler gets the bits as they came.
    current(static_cast<lumo_log_level_t>(level), buffer);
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

namespace {

// strerror_r comes in two forms: the XSI one fills the buffer and returns
// 0, the GNU one returns the text.
[[maybe_unused]] const char* error_text_of(int status, const char* buffer) noexcept {
    return status == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* error_text_of(const char* text, const char*) noexcept { return text; }

}  // namespace

const char* system_error_text(int error, char* buffer, std::size_t size) noexcept {
    if (size == 0) return "";
    buffer[0] = '\0';
    return error_text_of(strerror_r(error, buffer, size), buffer);
}

void log_error_message(int32_t level, lumo_error_t code) noexcept {
    if (const char* text = error_text(code)) {
        log(level, "%s", text);
    } else {
        log(level, "unknown error code %d", static_cast<int>(code));
    }
}

}  // namespace lumo
