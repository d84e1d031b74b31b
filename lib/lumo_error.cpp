#include "lumo/lumo_error.h"

#include <cstdio>

#include "enum_bits.h"
#include "guard.h"

namespace {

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

const char* text_of(int code) noexcept {
    // Taken as unsigned so that negative values fall out of range too.
    const auto index = static_cast<unsigned>(code);
    return index < static_cast<unsigned>(LUMO_ERR_LAST) ? kErrorText[index] : nullptr;
}

void print_code(FILE* stream, int code) noexcept {
    if (stream == nullptr) return;
    if (const char* text = text_of(code)) {
        std::fprintf(stream, "liblumo: error: %s\n", text);
    } else {
        std::fprintf(stream, "liblumo: error: unknown error code %d\n", code);
    }
}

}  // namespace

extern "C" {

const char* lumo_error_str(lumo_error_t code) {
    return lumo::guarded<const char*>(nullptr, [&] { return text_of(lumo::enum_bits(code)); });
}

void lumo_error_stream_print(FILE* stream, lumo_error_t code) {
    lumo::guarded_void([&] { print_code(stream, lumo::enum_bits(code)); });
}

void lumo_error_print(lumo_error_t code) {
    lumo::guarded_void([&] { print_code(stderr, lumo::enum_bits(code)); });
}

}  // extern "C"
