// Base64, for the proxy's Basic credentials.
#ifndef LUMO_TEXT_BASE64_H
#define LUMO_TEXT_BASE64_H

#include <cstddef>
#include <string_view>

namespace lumo {

// Bytes base64_encode() writes for size input bytes, the NUL included.
constexpr std::size_t base64_size(std::size_t size) noexcept { return 4 * ((size + 2) / 3) + 1; }

// Writes the Base64 of in, NUL-terminated, to out (base64_size() bytes).
void base64_encode(char* out, std::string_view in) noexcept;

}  // namespace lumo

#endif
