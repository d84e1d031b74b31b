// Hand-written matchers for the record patterns of the pattern table.
//
// regexec() with sub-matches costs microseconds per line, which is most of
// the time a cached record takes to read. Each matcher here gives exactly
// what regexec() on the compiled pattern gives (match or not, and every
// sub-match position in the array of the stated slot count) for a line
// without NUL bytes, with the byte semantics of the "C" locale that the
// library runs in; fuzz/record_match_fuzz.cpp checks this against the
// compiled patterns. A matcher looks at the keyword first, so a line of
// another kind costs a few byte compares.
#ifndef LUMO_RECORD_MATCH_H
#define LUMO_RECORD_MATCH_H

#include <regex.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace lumo {

// The whole match plus every group of the pattern.
constexpr std::size_t kTrackFrameOffsetsSlots = 1;
constexpr std::size_t kTrackFrameOffsetSlots = 2;
constexpr std::size_t kDiscLengthSlots = 3;
constexpr std::size_t kDiscRevisionSlots = 2;
constexpr std::size_t kDiscTitleSlots = 5;
constexpr std::size_t kDiscYearSlots = 2;
constexpr std::size_t kDiscGenreSlots = 2;
constexpr std::size_t kDiscExtSlots = 2;
constexpr std::size_t kTrackTitleSlots = 6;
constexpr std::size_t kTrackExtSlots = 3;
constexpr std::size_t kPlayOrderSlots = 2;
constexpr std::size_t kQueryLineSlots = 7;
constexpr std::size_t kSiteLineSlots = 10;

// Each fills m[0 .. slots-1] only when the line matches. In a title or
// query match the artist / title branch takes part whenever the value
// holds " / ", and then splits at the last one, as POSIX leftmost-longest
// matching does.
bool match_track_frame_offsets(std::string_view line,
                               regmatch_t* m) noexcept;  // REGEX_TRACK_FRAME_OFFSETS
bool match_track_frame_offset(std::string_view line,
                              regmatch_t* m) noexcept;                  // REGEX_TRACK_FRAME_OFFSET
bool match_disc_length(std::string_view line, regmatch_t* m) noexcept;  // REGEX_DISC_LENGTH
bool match_disc_revision(std::string_view line, regmatch_t* m) noexcept;  // REGEX_DISC_REVISION
bool match_disc_title(std::string_view line, regmatch_t* m) noexcept;     // REGEX_DISC_TITLE
bool match_disc_year(std::string_view line, regmatch_t* m) noexcept;      // REGEX_DISC_YEAR
bool match_disc_genre(std::string_view line, regmatch_t* m) noexcept;     // REGEX_DISC_GENRE
bool match_disc_ext(std::string_view line, regmatch_t* m) noexcept;       // REGEX_DISC_EXT
bool match_track_title(std::string_view line, regmatch_t* m) noexcept;    // REGEX_TRACK_TITLE
bool match_track_ext(std::string_view line, regmatch_t* m) noexcept;      // REGEX_TRACK_EXT
bool match_play_order(std::string_view line, regmatch_t* m) noexcept;     // REGEX_PLAY_ORDER
bool match_query_line(std::string_view line, regmatch_t* m) noexcept;     // REGEX_QUERY_MATCH
bool match_site_line(std::string_view line, regmatch_t* m) noexcept;      // REGEX_SITE

// The last '/' among the first size bytes of text, or null.
inline const char* find_last_slash(const char* text, std::size_t size) noexcept {
#if defined(__GLIBC__)
    return static_cast<const char*>(::memrchr(text, '/', size));
#else
    while (size > 0) {
        if (text[--size] == '/') return text + size;
    }
    return nullptr;
#endif
}

// Where the last " / " of text starts, or npos. Searched by its slash:
// std::string's rfind compares the whole separator at every position,
// which cost more than the rest of a title.
inline std::size_t find_title_separator(std::string_view text) noexcept {
    std::size_t size = text.size();
    while (const char* slash = find_last_slash(text.data(), size)) {
        const auto at = static_cast<std::size_t>(slash - text.data());
        if (at == 0) break;
        if (at + 1 < text.size() && text[at - 1] == ' ' && text[at + 1] == ' ') return at - 1;
        size = at;
    }
    return std::string_view::npos;
}

// The bytes of sub-match idx of line; empty when it did not take part.
inline std::string_view sub_match(std::string_view line, const regmatch_t* m,
                                  std::size_t idx) noexcept {
    if (m[idx].rm_so < 0 || m[idx].rm_eo < m[idx].rm_so) return {};
    const auto start = static_cast<std::size_t>(m[idx].rm_so);
    return line.substr(start, static_cast<std::size_t>(m[idx].rm_eo) - start);
}

}  // namespace lumo

#endif
