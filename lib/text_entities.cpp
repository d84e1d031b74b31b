/*
 * Decodes character references in one pass from left to right. decode_entities() copies plain text
 * through, cuts out what stands between an ampersand and the next semicolon, has code_of() turn it
 * into a code point, and appends that as UTF-8. Decoded output is not scanned again, so "&amp;lt;"
 * becomes "&lt;" and not "<". Where no character results, the ampersand alone is copied and the
 * scan resumes right behind it.
 */
#include "text_entities.h"

#include <cstdint>

namespace lumo {
namespace {

// The named entities of Latin-1, for the code points 160 to 255 in order.
constexpr const char* kLatin1Names[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};
// code_of() adds the index to 160, so a missing or extra name would shift the ones behind it; this
// checks the count, not the order.
static_assert(sizeof kLatin1Names / sizeof kLatin1Names[0] == 96, "160 to 255");

struct XmlEntity {
    const char* name;
    uint32_t code;
};
constexpr XmlEntity kXmlEntities[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
};

// A reference's name is short; a longer run is no reference.
constexpr std::size_t kLongestReference = 10;
// Zero is free to mean "none" because code_of() refuses a reference to NUL.
constexpr uint32_t kNoCharacter = 0;

// Expects a code that code_of() accepted. For 233 (0xE9) the two-byte branch gives 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The code point of "#233", "#xE9" or a name; kNoCharacter for none.
uint32_t code_of(std::string_view name) noexcept {
    if (name.size() > 1 && name[0] == '#') {
        const bool is_hex = name[1] == 'x' || name[1] == 'X';
        std::string_view digits = name.substr(is_hex ? 2 : 1);
        if (digits.empty()) return kNoCharacter;
        uint32_t code = 0;
        for (char c : digits) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (is_hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (is_hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) return kNoCharacter;
            code = code * (is_hex ? 16 : 10) + static_cast<uint32_t>(digit);
            // Checked after each digit, so the next multiplication by 16 cannot overflow 32 bits.
            if (code > 0x10FFFF) return kNoCharacter;
        }
        // NUL and the surrogate halves are no characters of their own.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return kNoCharacter;
        return code;
    }
    for (const XmlEntity& entity : kXmlEntities) {
        if (name == entity.name) return entity.code;
    }
    // "eacute" stands at index 73, which gives 233.
    for (uint32_t i = 0; i < 96; ++i) {
        if (name == kLatin1Names[i]) return 160 + i;
    }
    return kNoCharacter;
}

}  // namespace

std::string decode_entities(std::string_view text) {
    std::string out;
    // Enough for the whole result: a reference is never shorter than its UTF-8 bytes.
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(at, amp - at));
        const std::size_t semicolon = text.find(';', amp + 1);
        // The semicolon may belong to a later reference. In "a & b &lt;" the first ampersand
        // yields " b &lt", which names nothing; resuming one byte on still finds the real "&lt;".
        const uint32_t code =
            semicolon != std::string_view::npos && semicolon - amp - 1 <= kLongestReference
                ? code_of(text.substr(amp + 1, semicolon - amp - 1))
                : kNoCharacter;
        if (code == kNoCharacter) {
            out += '&';
            at = amp + 1;
            continue;
        }
        append_utf8(out, code);
        at = semicolon + 1;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace lumo
