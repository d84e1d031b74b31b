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

}  // namespace lumo
