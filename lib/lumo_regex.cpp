#include "lumo/lumo_regex.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "guard.h"
#include "lumo_log_internal.h"

extern "C" {

regex_t* REGEX_TRACK_FRAME_OFFSETS = nullptr;
regex_t* REGEX_TRACK_FRAME_OFFSET = nullptr;
regex_t* REGEX_DISC_LENGTH = nullptr;
regex_t* REGEX_DISC_REVISION = nullptr;
regex_t* REGEX_DISC_TITLE = nullptr;
regex_t* REGEX_DISC_YEAR = nullptr;
regex_t* REGEX_DISC_GENRE = nullptr;
regex_t* REGEX_DISC_EXT = nullptr;
regex_t* REGEX_TRACK_TITLE = nullptr;
regex_t* REGEX_TRACK_EXT = nullptr;
regex_t* REGEX_PLAY_ORDER = nullptr;
regex_t* REGEX_QUERY_MATCH = nullptr;
regex_t* REGEX_SITE = nullptr;
regex_t* REGEX_TEXT_SEARCH = nullptr;

}  // extern "C"

namespace {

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
        lumo_log(LUMO_LOG_CRITICAL, "cannot compile pattern %s: out of memory", entry.name);
        return;
    }
    const int status = regcomp(compiled.get(), entry.pattern, REG_EXTENDED);
    if (status != 0) {
        char reason[128];
        regerror(status, compiled.get(), reason, sizeof reason);
        lumo_log(LUMO_LOG_CRITICAL, "cannot compile pattern %s: %s", entry.name, reason);
        return;
    }
    *entry.handle = compiled.release();
}

// The bytes of one sub-match; empty for one that did not take part.
std::string_view sub_match(const char* s, const regmatch_t* matches, int idx) noexcept {
    const regmatch_t& m = matches[idx];
    if (m.rm_so < 0 || m.rm_eo < m.rm_so) return {};
    return {s + m.rm_so, static_cast<std::size_t>(m.rm_eo - m.rm_so)};
}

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

}  // namespace

extern "C" {

void lumo_regex_init(void) {
    lumo::guarded_void([] {
        for (const PatternEntry& entry : kPatterns) compile_pattern(entry);
    });
}

void lumo_regex_destroy(void) {
    lumo::guarded_void([] {
        for (const PatternEntry& entry : kPatterns) release_pattern(*entry.handle);
    });
}

char* lumo_regex_get_string(const char* s, const regmatch_t* matches, int idx) {
    return lumo::guarded<char*>(nullptr, [&] {
        const std::string_view text = sub_match(s, matches, idx);
        auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy == nullptr) return copy;
        if (!text.empty()) std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        return copy;
    });
}

int lumo_regex_get_int(const char* s, const regmatch_t* matches, int idx) {
    return lumo::guarded(0, [&] { return parse_int(sub_match(s, matches, idx)); });
}

uint32_t lumo_regex_get_hex(const char* s, const regmatch_t* matches, int idx) {
    return lumo::guarded<uint32_t>(0, [&] { return parse_hex(sub_match(s, matches, idx)); });
}

double lumo_regex_get_float(const char* s, const regmatch_t* matches, int idx) {
    return lumo::guarded(0.0, [&] { return parse_float(sub_match(s, matches, idx)); });
}

}  // extern "C"
