/*
 * Keeps one process-wide word of flag bits and prepares texts for callers. getter_text() consults
 * the word at each call, so a flag change also affects texts stored earlier. printable_text() does
 * not depend on it.
 */
#include "text_flags.h"

#include <atomic>

#include "lumo/lumo_lib.h"

namespace lumo {
namespace {

std::atomic<uint32_t> flag_word{0};

}  // namespace

uint32_t flags() noexcept { return flag_word.load(std::memory_order_relaxed); }

// One atomic step, so threads changing different bits lose no update; relaxed order suffices as
// the word publishes no other data.
void set_flags(uint32_t bits) noexcept { flag_word.fetch_or(bits, std::memory_order_relaxed); }

void reset_flags(uint32_t bits) noexcept { flag_word.fetch_and(~bits, std::memory_order_relaxed); }

const char* getter_text(const char* text) noexcept {
    if (text != nullptr) return text;
    return (flags() & LUMO_F_EMPTY_STR) != 0 ? "" : nullptr;
}

namespace {

// The length of text[0, size) without a UTF-8 sequence its end cut short.
std::size_t without_split_character(const char* text, std::size_t size) noexcept {
    // A cut sequence has its lead byte among the last three. With E2 82 held, E2 is found at back
    // 2 but needs 3 bytes, so both go.
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xc0) == 0x80) continue;  // a continuation byte
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

}  // namespace

std::size_t printable_text(std::string_view text, char* out, std::size_t size) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    if (size == 0) return 0;
    const std::size_t max_bytes = size - 1;
    std::size_t used = 0;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool is_control = (byte < 0x20 && byte != '\t') || byte == 0x7f;
        // Room for a whole escape is checked before writing: with size 5, "a\x1b" gives just "a".
        if (used + (is_control ? 4 : 1) > max_bytes) {
            used = without_split_character(out, used);
            break;
        }
        if (!is_control) {
            out[used++] = c;
            continue;
        }
        out[used++] = '\\';
        out[used++] = 'x';
        out[used++] = kHex[byte >> 4];
        out[used++] = kHex[byte & 0xf];
    }
    out[used] = '\0';
    return used;
}

}  // namespace lumo
