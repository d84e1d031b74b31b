#include "text_numbers.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

namespace lumo {
namespace {

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void skip_space(std::string_view& text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
}

// Consumes an optional sign; true for a minus.
bool take_sign(std::string_view& text) noexcept {
    if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    return negative;
}

}  // namespace

int parse_int(std::string_view text) noexcept {
    skip_space(text);
    const bool negative = take_sign(text);
    // One past INT_MAX in magnitude is the most a result can need (INT_MIN).
    constexpr std::int64_t kCap = static_cast<std::int64_t>(INT_MAX) + 1;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (!is_digit(c)) break;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > kCap) magnitude = kCap;
    }
    if (negative) return static_cast<int>(-magnitude);
    return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

std::uint32_t parse_hex(std::string_view text) noexcept {
    skip_space(text);
    const bool negative = take_sign(text);
    // The prefix counts only when a digit follows, as with strtoll.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        hex_value(text[2]) >= 0) {
        text.remove_prefix(2);
    }
    // Unsigned arithmetic wraps, which keeps exactly the low 32 bits.
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = hex_value(c);
        if (digit < 0) break;
        value = value * 16u + static_cast<std::uint32_t>(digit);
    }
    return negative ? 0u - value : value;
}

double parse_float(std::string_view text) {
    skip_space(text);
    // from_chars takes no plus sign of its own, but must not see a second sign.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0.0;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error == std::errc::invalid_argument) return 0.0;
    if (error == std::errc::result_out_of_range) {
        // strtod's answer (an infinity or a tiny value) for the rare overflow.
        const std::string copy(text);
        return std::strtod(copy.c_str(), nullptr);
    }
    return value;
}

}  // namespace lumo
