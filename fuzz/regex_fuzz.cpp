// Matches arbitrary lines against every pattern and lifts every sub-match
// with each helper, as the readers of server lines will.
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_line.h"
#include "lumo/lumo_regex.h"

// Runs one line through the patterns in turn and, after a match, passes the match array to the
// string, integer, hex and float helpers for each slot index. Patterns that are null are skipped,
// and their order does not matter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = fuzz_line(data, size);
    regex_t* const patterns[] = {
        REGEX_TRACK_FRAME_OFFSETS,
        REGEX_TRACK_FRAME_OFFSET,
        REGEX_DISC_LENGTH,
        REGEX_DISC_REVISION,
        REGEX_DISC_TITLE,
        REGEX_DISC_YEAR,
        REGEX_DISC_GENRE,
        REGEX_DISC_EXT,
        REGEX_TRACK_TITLE,
        REGEX_TRACK_EXT,
        REGEX_PLAY_ORDER,
        REGEX_QUERY_MATCH,
        REGEX_SITE,
        REGEX_TEXT_SEARCH,
    };
    constexpr int kSlots = 11;
    for (regex_t* pattern : patterns) {
        if (pattern == nullptr) continue;
        regmatch_t matches[kSlots];
        if (regexec(pattern, line.c_str(), kSlots, matches, 0) != 0) continue;
        // Runs past the groups a pattern has: regexec() sets unused slots to -1, so the helpers
        // also meet groups that took no part in the match.
        for (int i = 0; i < kSlots; ++i) {
            std::free(lumo_regex_get_string(line.c_str(), matches, i));
            (void)lumo_regex_get_int(line.c_str(), matches, i);
            (void)lumo_regex_get_hex(line.c_str(), matches, i);
            (void)lumo_regex_get_float(line.c_str(), matches, i);
        }
    }
    return 0;
}
