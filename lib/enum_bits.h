// Enumerations at the C boundary.
#ifndef LUMO_ENUM_BITS_H
#define LUMO_ENUM_BITS_H

#include <cstdint>
#include <cstring>

namespace lumo {

// A C caller may pass any int where the API takes an enumeration, and some
// setters store such values unchecked. C++ must not load a value outside
// the enumeration's range as the enum type, so it reads the bits instead
// and keeps them as an int.
template <class E>
int32_t enum_bits(const E& value) noexcept {
    static_assert(sizeof(E) == sizeof(int32_t), "the C enumerations are passed as an int");
    int32_t raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

}  // namespace lumo

#endif
