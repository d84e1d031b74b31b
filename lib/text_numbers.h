// Numbers read from protocol texts, without undefined behaviour on any
// digit string.
#ifndef LUMO_TEXT_NUMBERS_H
#define LUMO_TEXT_NUMBERS_H

#include <cstdint>
#include <string_view>

namespace lumo {

// As "%d" reads it (leading space and a sign accepted, digits up to the
// first other byte), saturating at INT_MIN and INT_MAX.
int parse_int(std::string_view text) noexcept;
// As strtoul with base 16 reads it ("0x" accepted), keeping the low 32 bits.
uint32_t parse_hex(std::string_view text) noexcept;
// As strtod reads it, in any locale.
double parse_float(std::string_view text);

}  // namespace lumo

#endif
