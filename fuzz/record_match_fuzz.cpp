// Differential check of the hand-written record matchers: each must give
// exactly what regexec() gives on its compiled pattern, the match and
// every sub-match position. Any difference traps.
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_line.h"
#include "lumo/lumo_regex.h"
#include "record_match.h"

namespace {

// Turns each input into one line and runs it past a table that ties a compiled pattern to its
// matcher and slot count. The entry point joins a prefix to the remaining bytes, drops lines over
// the limit and hands the rest to compare() once per table entry. On a difference, report() prints
// the line and, if both sides matched, the positions before the trap.
struct Pair {
    const char* name;
    // Address of the global, not its value: the table stays valid whenever the pattern gets
    // compiled, as compare() reads the pointer at each call.
    regex_t* const* handle;
    bool (*matcher)(std::string_view, regmatch_t*) noexcept;
    std::size_t slots;
};

const Pair kPairs[] = {
    {"TRACK_FRAME_OFFSETS", &REGEX_TRACK_FRAME_OFFSETS, lumo::match_track_frame_offsets,
     lumo::kTrackFrameOffsetsSlots},
    {"TRACK_FRAME_OFFSET", &REGEX_TRACK_FRAME_OFFSET, lumo::match_track_frame_offset,
     lumo::kTrackFrameOffsetSlots},
    {"DISC_LENGTH", &REGEX_DISC_LENGTH, lumo::match_disc_length, lumo::kDiscLengthSlots},
    {"DISC_REVISION", &REGEX_DISC_REVISION, lumo::match_disc_revision, lumo::kDiscRevisionSlots},
    {"DISC_TITLE", &REGEX_DISC_TITLE, lumo::match_disc_title, lumo::kDiscTitleSlots},
    {"DISC_YEAR", &REGEX_DISC_YEAR, lumo::match_disc_year, lumo::kDiscYearSlots},
    {"DISC_GENRE", &REGEX_DISC_GENRE, lumo::match_disc_genre, lumo::kDiscGenreSlots},
    {"DISC_EXT", &REGEX_DISC_EXT, lumo::match_disc_ext, lumo::kDiscExtSlots},
    {"TRACK_TITLE", &REGEX_TRACK_TITLE, lumo::match_track_title, lumo::kTrackTitleSlots},
    {"TRACK_EXT", &REGEX_TRACK_EXT, lumo::match_track_ext, lumo::kTrackExtSlots},
    {"PLAY_ORDER", &REGEX_PLAY_ORDER, lumo::match_play_order, lumo::kPlayOrderSlots},
    {"QUERY_MATCH", &REGEX_QUERY_MATCH, lumo::match_query_line, lumo::kQueryLineSlots},
    {"SITE", &REGEX_SITE, lumo::match_site_line, lumo::kSiteLineSlots},
};

// The first input byte picks a keyword to put in front, so that the
// mutations spend their time on values rather than on finding keywords.
const char* const kPrefixes[] = {
    "",
    "#",
    "# ",
    "DTITLE=",
    "DYEAR=",
    "DGENRE=",
    "EXTD=",
    "TTITLE",
    "EXTT",
    "PLAYORDER=",
    "# Disc length: ",
    "# Revision: ",
    "TTITLE1=",
    "DTITLE=A",
    "EXTT12=",
    "# Track frame offsets:",
    "rock ",
    "rock 8608460b ",
    "misc deadbeef A / ",
    "gnudb.gnudb.org ",
    "gnudb.gnudb.org cddbp 8880 ",
    "gnudb.gnudb.org http 80 /~cddb/cddb.cgi N",
    "gnudb.gnudb.org cddbp 8880 - N000.00 W",
};
constexpr std::size_t kPrefixCount = sizeof kPrefixes / sizeof kPrefixes[0];

// regexec() on the "(.*) / (.*)" alternations grows fast with the length;
// the reader's lines are bounded by the connection's line size anyway.
constexpr std::size_t kMaxLineBytes = 2048;

// Size of both arrays in compare(); no entry's slots may exceed it, since regexec() fills that
// many.
constexpr std::size_t kMaxSlots = 10;

void report(const Pair& pair, const std::string& line, int status, bool matched,
            const regmatch_t* expected, const regmatch_t* actual) {
    std::fprintf(stderr, "%s differs on '%s': regexec %d, matcher %d\n", pair.name, line.c_str(),
                 status, matched ? 1 : 0);
    for (std::size_t i = 0; status == 0 && matched && i < pair.slots; ++i) {
        std::fprintf(stderr, "  slot %zu: regexec (%d,%d) matcher (%d,%d)\n", i,
                     static_cast<int>(expected[i].rm_so), static_cast<int>(expected[i].rm_eo),
                     static_cast<int>(actual[i].rm_so), static_cast<int>(actual[i].rm_eo));
    }
}

void compare(const Pair& pair, const std::string& line) {
    if (*pair.handle == nullptr) __builtin_trap();
    regmatch_t expected[kMaxSlots];
    regmatch_t actual[kMaxSlots];
    // regexec() stops at the first NUL while the matcher gets the string's full size, so the two
    // see the same text only if the line holds no NUL.
    const int status = regexec(*pair.handle, line.c_str(), pair.slots, expected, 0);
    const bool matched = pair.matcher(line, actual);
    // Any nonzero status counts as no match, whatever the code.
    bool same = (status == 0) == matched;
    // Positions are compared only when both sides matched. A matcher must then set each slot,
    // unused groups included, to the -1 pair regexec() gives, because actual starts uninitialized.
    for (std::size_t i = 0; same && matched && i < pair.slots; ++i) {
        same = expected[i].rm_so == actual[i].rm_so && expected[i].rm_eo == actual[i].rm_eo;
    }
    if (same) return;
    report(pair, line, status, matched, expected, actual);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // With 23 prefixes, a first byte of 26 picks index 3, "DTITLE=". Adding or removing an entry
    // changes what saved inputs mean.
    std::string line = kPrefixes[data[0] % kPrefixCount];
    line += fuzz_line(data + 1, size - 1);
    if (line.size() > kMaxLineBytes) return 0;
    for (const Pair& pair : kPairs) compare(pair, line);
    return 0;
}
