#include "text_flags.h"

#include <atomic>

#include "lumo/lumo_lib.h"

namespace lumo {
namespace {

std::atomic<uint32_t> flag_word{0};

}  // namespace

uint32_t flags() noexcept { return flag_word.load(std::memory_order_relaxed); }

void set_flags(uint32_t bits) noexcept { flag_word.fetch_or(bits, std::memory_order_relaxed); }

void reset_flags(uint32_t bits) noexcept { flag_word.fetch_and(~bits, std::memory_order_relaxed); }

const char* getter_text(const char* text) noexcept {
    if (text != nullptr) return text;
    return (flags() & LUMO_F_EMPTY_STR) != 0 ? "" : nullptr;
}

std::string printable_text(std::string_view text, std::size_t max_bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool is_control = (byte < 0x20 && byte != '\t') || byte == 0x7f;
        if (out.size() + (is_control ? 4 : 1) > max_bytes) break;
        if (!is_control) {
            out += c;
            continue;
        }
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}

}  // namespace lumo
