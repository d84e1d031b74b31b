// HTML character references, for the texts of the web search page.
#ifndef LUMO_TEXT_ENTITIES_H
#define LUMO_TEXT_ENTITIES_H

#include <string>
#include <string_view>

namespace lumo {

// text with the five entities of XML, numeric references (&#233; &#xE9;)
// and the named Latin-1 entities (&eacute;) as UTF-8; a reference of any
// other name, or one naming no character, stays as it is. Throws
// std::bad_alloc.
std::string decode_entities(std::string_view text);

}  // namespace lumo

#endif
