/*
 * Turns bytes into Base64 text by packing three at a time into a 24-bit group and looking up its
 * four six-bit slices, highest first; one or two bytes left over make a last group filled up with
 * padding.
 */
#include "text_base64.h"

namespace lumo {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr char kPad = kBase64Alphabet[64];

char base64_digit(unsigned group, int shift) noexcept {
    return kBase64Alphabet[(group >> shift) & 0x3fu];
}

}  // namespace

void base64_encode(char* out, std::string_view in) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t left = in.size();
    for (; left >= 3; left -= 3, bytes += 3) {
        const unsigned group = (bytes[0] << 16) | (bytes[1] << 8) | bytes[2];
        *out++ = base64_digit(group, 18);
        *out++ = base64_digit(group, 12);
        *out++ = base64_digit(group, 6);
        *out++ = base64_digit(group, 0);
    }
    if (left != 0) {
        // Absent bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
        const unsigned group = (bytes[0] << 16) | (left == 2 ? bytes[1] << 8 : 0);
        *out++ = base64_digit(group, 18);
        *out++ = base64_digit(group, 12);
        *out++ = left == 2 ? base64_digit(group, 6) : kPad;
        *out++ = kPad;
    }
    *out = '\0';
}

}  // namespace lumo
