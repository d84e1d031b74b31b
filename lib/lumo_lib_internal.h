// Library-wide helpers shared by the record and connection modules.
#ifndef LUMO_LIB_INTERNAL_H
#define LUMO_LIB_INTERNAL_H

#include <optional>
#include <string>

#include "lumo/lumo_lib.h"

namespace lumo {

// What a text getter hands out for a stored text: the text itself, or for
// a missing one "" under LUMO_F_EMPTY_STR and null otherwise.
const char* getter_text(const char* text) noexcept;

inline const char* getter_text(const std::optional<std::string>& text) noexcept {
    return getter_text(text ? text->c_str() : nullptr);
}

}  // namespace lumo

#endif
