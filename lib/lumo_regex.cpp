// The C boundary of lumo_regex.h: the exported pattern handles, which
// only applications read (the library matches with its own matchers), and
// forwards for the sub-match helpers.
#include "lumo/lumo_regex.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "log.h"
#include "lumo_guard.h"
#include "record_match.h"
#include "text_numbers.h"

extern "C" {
// Null until lumo_regex_init() compiles the pattern, null again after lumo_regex_destroy(), and
// left null when compiling failed, so a reader checks it before use. The same holds for the other
// handles.
regex_t* REGEX_TRACK_FRAME_OFFSETS = nullptr;
regex_t* REGEX_TRACK_FRAME_OFFSET = nullptr;
// Sub-match 1 is the number: "# Disc length: 3000 seconds" gives 3000, and the unit may be absent.
regex_t* REGEX_DISC_LENGTH = nullptr;
regex_t* REGEX_DISC_REVISION = nullptr;
// Sub-match 1 is the whole value. "DTITLE=A / B" sets 2 to "A" and 3 to "B"; a value without " / "
// goes to 4 and leaves 2 and 3 unset.
regex_t* REGEX_DISC_TITLE = nullptr;
regex_t* REGEX_DISC_YEAR = nullptr;
regex_t* REGEX_DISC_GENRE = nullptr;
regex_t* REGEX_DISC_EXT = nullptr;
// Groups sit one place further on than in REGEX_DISC_TITLE, because 1 is the track number: 2 is
// the whole value, 3 and 4 its halves, 5 an undivided value.
regex_t* REGEX_TRACK_TITLE = nullptr;
regex_t* REGEX_TRACK_EXT = nullptr;
regex_t* REGEX_PLAY_ORDER = nullptr;
regex_t* REGEX_QUERY_MATCH = nullptr;
regex_t* REGEX_SITE = nullptr;
// Sub-match 4 is the link's text and 10 the last group inside it, so a caller needs 11 regmatch_t
// entries to receive them all.
regex_t* REGEX_TEXT_SEARCH = nullptr;

}  // extern "C"

namespace {

// handle points at the exported pointer itself, so the constant table can still fill and clear it.
struct PatternEntry {
    regex_t** handle;
    const char* name;
    const char* pattern;
};

// Compiled in this order.
const PatternEntry kPatterns[] = {
    {&REGEX_TRACK_FRAME_OFFSETS, "REGEX_TRACK_FRAME_OFFSETS",
     "^#[[:blank:]]*Track frame offsets:[[:blank:]]*$"},
    {&REGEX_TRACK_FRAME_OFFSET, "REGEX_TRACK_FRAME_OFFSET", "^#[[:blank:]]*([0-9]+)[[:blank:]]*$"},
    {&REGEX_DISC_LENGTH, "REGEX_DISC_LENGTH",
     "^#[[:blank:]]*Disc length:[[:blank:]]+([0-9]+)( seconds)*[[:blank:]]*$"},
    {&REGEX_DISC_REVISION, "REGEX_DISC_REVISION",
     "^#[[:blank:]]*Revision:[[:blank:]]+([0-9]+)[[:blank:]]*$"},
    {&REGEX_DISC_TITLE, "REGEX_DISC_TITLE", "^DTITLE=((.*) / (.*)|(.*))$"},
    {&REGEX_DISC_YEAR, "REGEX_DISC_YEAR", "^DYEAR=([0-9]*)$"},
    {&REGEX_DISC_GENRE, "REGEX_DISC_GENRE", "^DGENRE=(.*)$"},
    {&REGEX_DISC_EXT, "REGEX_DISC_EXT", "^EXTD=(.*)$"},
    {&REGEX_TRACK_TITLE, "REGEX_TRACK_TITLE", "^TTITLE([0-9]+)=((.*) / (.*)|(.*))$"},
    {&REGEX_TRACK_EXT, "REGEX_TRACK_EXT", "^EXTT([0-9]+)=(.*)$"},
    {&REGEX_PLAY_ORDER, "REGEX_PLAY_ORDER", "^PLAYORDER=(.*)$"},
    {&REGEX_QUERY_MATCH, "REGEX_QUERY_MATCH",
     "^([[:alpha:]]+)[[:blank:]]([[:xdigit:]]+)[[:blank:]]((.*) / (.*)|(.*))$"},
    {&REGEX_SITE, "REGEX_SITE",
     "^([[:graph:]]+)[[:blank:]]([[:alpha:]]+)[[:blank:]]([[:digit:]]+)[[:blank:]]([[:graph:]]+)"
     "[[:blank:]]([NS])([0-9.]+)[[:blank:]]([EW])([0-9.]+)[[:blank:]](.*)$"},
    {&REGEX_TEXT_SEARCH, "REGEX_TEXT_SEARCH",
     "^(.*)/freedb_search_fmt\\.php\\?cat=([[:alpha:]]+)&id=([[:xdigit:]]+)\">"
     "((([^<]+) / ([^<]+))|([^<]+)|([^>]*>([[:digit:]]+)<.*))</a>.*$"},
};

// regfree() frees what the pattern holds and delete the struct around it. Nulling the handle makes
// a second release do nothing.
void release_pattern(regex_t*& handle) noexcept {
    if (handle == nullptr) return;
    regfree(handle);
    delete handle;
    handle = nullptr;
}

void compile_pattern(const PatternEntry& entry) noexcept {
    // A second start without a shutdown in between must not leak the old one.
    release_pattern(*entry.handle);
    std::unique_ptr<regex_t> compiled(new (std::nothrow) regex_t{});
    if (!compiled) {
        lumo::log(LUMO_LOG_CRITICAL, "cannot compile pattern %s: out of memory", entry.name);
        return;
    }
    // Without REG_NEWLINE, ^ and $ match only at the ends of the string, so "DYEAR=1999\n" does
    // not match until its line feed is removed.
    const int status = regcomp(compiled.get(), entry.pattern, REG_EXTENDED);
    // The handle stays null here, and the unique_ptr frees the struct that regcomp() could not
    // fill.
    if (status != 0) {
        char reason[128];
        regerror(status, compiled.get(), reason, sizeof reason);
        lumo::log(LUMO_LOG_CRITICAL, "cannot compile pattern %s: %s", entry.name, reason);
        return;
    }
    *entry.handle = compiled.release();
}

}  // namespace

namespace lumo {

// A pattern that fails is logged and the rest are still compiled. The handles are plain globals
// without a lock, so no other thread may be using them meanwhile.
void compile_pattern_handles() noexcept {
    for (const PatternEntry& entry : kPatterns) compile_pattern(entry);
}

void release_pattern_handles() noexcept {
    for (const PatternEntry& entry : kPatterns) release_pattern(*entry.handle);
}

}  // namespace lumo

namespace {

// idx has no upper check, as the array carries no length: the caller must have at least idx + 1
// entries filled.
bool is_valid_request(const char* s, const regmatch_t* matches, int idx) noexcept {
    return s && matches && idx >= 0;
}

// The bytes of one sub-match; empty for one that did not take part or
// lies beyond the text (substr would throw on a start past its end).
std::string_view sub_match_of(const char* s, const regmatch_t* matches, int idx) noexcept {
    if (!is_valid_request(s, matches, idx)) return {};
    const std::string_view line(s);
    const regmatch_t& match = matches[idx];
    // rm_so is -1 for an unused group. A start equal to the line's length passes, since an empty
    // group may sit at the very end.
    if (match.rm_so < 0 || static_cast<std::size_t>(match.rm_so) > line.size()) return {};
    return lumo::sub_match(line, matches, static_cast<std::size_t>(idx));
}

}  // namespace

extern "C" {

void lumo_regex_init(void) { lumo::compile_pattern_handles(); }

void lumo_regex_destroy(void) { lumo::release_pattern_handles(); }

// The caller owns the result and releases it with free(). Null means bad arguments or no memory;
// an unused group gives an empty string instead.
char* lumo_regex_get_string(const char* s, const regmatch_t* matches, int idx) {
    if (!is_valid_request(s, matches, idx)) return nullptr;
    const std::string_view text = sub_match_of(s, matches, idx);
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return copy;
    // An empty view may hold a null pointer, which memcpy() must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Bad arguments become an empty view, so they give the same result as an unused group.
int lumo_regex_get_int(const char* s, const regmatch_t* matches, int idx) {
    return lumo::parse_int(sub_match_of(s, matches, idx));
}

uint32_t lumo_regex_get_hex(const char* s, const regmatch_t* matches, int idx) {
    return lumo::parse_hex(sub_match_of(s, matches, idx));
}

double lumo_regex_get_float(const char* s, const regmatch_t* matches, int idx) {
    return lumo::guarded(0.0, [&] { return lumo::parse_float(sub_match_of(s, matches, idx)); });
}

}  // extern "C"
