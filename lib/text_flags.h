// The library-wide flag word and what it changes in text getters.
#ifndef LUMO_TEXT_FLAGS_H
#define LUMO_TEXT_FLAGS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

uint32_t flags() noexcept;
void set_flags(uint32_t bits) noexcept;
void reset_flags(uint32_t bits) noexcept;

// What a text getter hands out for a stored text: the text itself, or for
// a missing one "" under LUMO_F_EMPTY_STR and null otherwise.
const char* getter_text(const char* text) noexcept;

inline const char* getter_text(const std::optional<std::string>& text) noexcept {
    return getter_text(text ? text->c_str() : nullptr);
}

// What a print or a trace shows for a text: the text itself, or missing
// for none.
inline const char* printable(const char* text, const char* missing = "NULL") noexcept {
    return text ? text : missing;
}

inline const char* printable(const std::optional<std::string>& text,
                             const char* missing = "NULL") noexcept {
    return text ? text->c_str() : missing;
}

// text with every control byte (C0 but tab, and DEL) written as an
// escape ("\x1b"), cut to at most size - 1 bytes without splitting an
// escape, NUL-terminated in out; returns its length.
std::size_t printable_text(std::string_view text, char* out, std::size_t size) noexcept;

}  // namespace lumo

#endif
