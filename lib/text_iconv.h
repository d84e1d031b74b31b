// Character-set conversion of single texts.
#ifndef LUMO_TEXT_ICONV_H
#define LUMO_TEXT_ICONV_H

#include <iconv.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumo {

struct IconvCloser {
    void operator()(iconv_t cd) const noexcept { iconv_close(cd); }
};
// iconv_t is an opaque pointer; a null Converter means "no conversion",
// which is also what the record and site converters expect as iconv_t 0.
using Converter = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// Opens a conversion, or gives a null Converter when the platform cannot
// convert between the two sets.
Converter open_converter(const char* to, const char* from) noexcept;

// Converts in into out (replacing it); false when a byte sequence cannot
// be converted. Throws std::bad_alloc.
bool convert(iconv_t cd, std::string_view in, std::string& out);

// Converts a present text in place; a missing text needs no conversion,
// and a null cd converts nothing. On failure the old text stays and false
// is returned. Throws std::bad_alloc.
bool convert_text(iconv_t cd, std::optional<std::string>& field);

}  // namespace lumo

#endif
