/*
 * Converts C strings between character sets and encodes them as base64, behind two exported C
 * functions. Each exported function runs its helper inside a guard, so a failed buffer allocation
 * does not leave as an exception. Converted text is returned in malloc() memory, while base64 goes
 * into a buffer the caller provides.
 */
#include "lumo/lumo_lib.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guard.h"

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
// The pad sits just after the 64 digits, out of reach of the six-bit mask in base64_digit().
constexpr char kPad = kBase64Alphabet[64];

// The caller releases the text with free(), so it cannot come from new.
char* malloc_copy(const char* data, std::size_t size) noexcept {
    auto* copy = static_cast<char*>(std::malloc(size + 1));
    if (copy == nullptr) return nullptr;
    if (size != 0) std::memcpy(copy, data, size);
    copy[size] = '\0';
    return copy;
}

int convert(iconv_t cd, const char* in, char** out) {
    // POSIX iconv takes a non-const input pointer but never writes through it.
    char* in_next = const_cast<char*>(in);
    std::size_t in_left = std::strlen(in);
    std::vector<char> work;
    std::size_t produced = 0;
    while (in_left != 0) {
        // Ten input bytes get 20 bytes of room; if 4 are left after E2BIG, 8 more are added.
        work.resize(work.size() + 2 * in_left);
        // Recomputed each round, because resize() may have moved the buffer.
        char* out_next = work.data() + produced;
        std::size_t out_left = work.size() - produced;
        const std::size_t status = iconv(cd, &in_next, &in_left, &out_next, &out_left);
        produced = static_cast<std::size_t>(out_next - work.data());
        // E2BIG only means more room is needed; other errors end the conversion with *out
        // untouched.
        if (status == static_cast<std::size_t>(-1) && errno != E2BIG) return 0;
    }
    char* result = malloc_copy(work.data(), produced);
    if (result == nullptr) return 0;
    *out = result;
    return 1;
}

char base64_digit(unsigned group, int shift) noexcept {
    return kBase64Alphabet[(group >> shift) & 0x3fu];
}

// out needs 4 bytes per started group of 3, plus the NUL: 5 input bytes take 9. "Man" becomes
// "TWFu".
void encode_base64(char* out, const char* in) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    std::size_t left = std::strlen(in);
    for (; left >= 3; left -= 3, bytes += 3) {
        const unsigned group = (bytes[0] << 16) | (bytes[1] << 8) | bytes[2];
        *out++ = base64_digit(group, 18);
        *out++ = base64_digit(group, 12);
        *out++ = base64_digit(group, 6);
        *out++ = base64_digit(group, 0);
    }
    // "Ma" ends as "TWE=" and "M" as "TQ==".
    if (left != 0) {
        const unsigned group = (bytes[0] << 16) | (left == 2 ? bytes[1] << 8 : 0);
        *out++ = base64_digit(group, 18);
        *out++ = base64_digit(group, 12);
        *out++ = left == 2 ? base64_digit(group, 6) : kPad;
        *out++ = kPad;
    }
    *out = '\0';
}

}  // namespace

extern "C" {

int lumo_str_iconv(iconv_t cd, const char* in, char** out) {
    return lumo::guarded(0, [&] { return convert(cd, in, out); });
}

void lumo_b64_encode(char* out, const char* in) {
    lumo::guarded_void([&] { encode_base64(out, in); });
}

}  // extern "C"
