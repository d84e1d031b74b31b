// The disc and track records: the handle structs and the operations on
// them that more than one layer needs (copies, the disc ID, conversion).
#ifndef LUMO_RECORD_DISC_H
#define LUMO_RECORD_DISC_H

#include <iconv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumo/lumo_disc.h"
#include "lumo/lumo_track.h"

struct lumo_track_s {
    lumo_track_s() = default;
    lumo_track_s(const lumo_track_s&) = delete;
    lumo_track_s& operator=(const lumo_track_s&) = delete;

    int32_t num = -1;           // -1 while on no disc
    int32_t frame_offset = -1;  // -1 = unknown
    int32_t length = -1;        // seconds; -1 = unknown, derived on demand
    std::optional<std::string> title;
    std::optional<std::string> artist;  // missing: the disc's artist applies
    std::optional<std::string> ext_data;
    lumo_track_s* prev = nullptr;
    lumo_track_s* next = nullptr;  // the chain belongs to the disc
    lumo_disc_s* disc = nullptr;
};

struct lumo_disc_s {
    lumo_disc_s() = default;
    lumo_disc_s(const lumo_disc_s&) = delete;
    lumo_disc_s& operator=(const lumo_disc_s&) = delete;
    // Frees the whole track chain, so std::unique_ptr<lumo_disc_s> is a
    // complete owner.
    ~lumo_disc_s();

    uint32_t revision = 0;
    uint32_t discid = 0;
    int32_t category = LUMO_CAT_INVALID;  // lumo_cat_t, stored unchecked
    std::optional<std::string> genre;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    uint32_t length = 0;  // seconds, lead-in included
    uint32_t year = 0;
    std::optional<std::string> ext_data;
    int32_t track_cnt = 0;
    lumo_track_s* tracks = nullptr;    // owned chain
    lumo_track_s* iterator = nullptr;  // position of the disc's own iteration
};

namespace lumo {

using TrackPtr = std::unique_ptr<lumo_track_s>;
using DiscPtr = std::unique_ptr<lumo_disc_s>;

// The protocol words of the categories, indexed by lumo_cat_t; the last
// is "invalid".
inline constexpr const char* kCategoryWords[LUMO_CAT_LAST] = {
    "data",  "folk",   "jazz",   "misc",      "rock",       "country",
    "blues", "newage", "reggae", "classical", "soundtrack", "invalid",
};

// What a match list keeps of a disc a server named: a match line holds
// no more, and a deep copy of the caller's disc per match cost hundreds of
// megabytes for a long list of a disc with many tracks.
struct Match {
    int32_t category = LUMO_CAT_INVALID;
    uint32_t discid = 0;
    std::optional<std::string> genre;
    std::optional<std::string> artist;
    std::optional<std::string> title;
};

// Merges a match into disc the way lumo_disc_copy() merges: only what the
// match has overwrites (a disc ID other than 0, a category other than
// LUMO_CAT_INVALID, the texts it holds). Throws std::bad_alloc.
void merge_match(lumo_disc_s& disc, const Match& match);

// The most matches a list holds (query, album and text search): more than
// any real disc has, and a bound on what a server can make us hold.
constexpr int kMaxMatches = 10000;

// One of the eleven CDDB categories: the ones with a word on the wire and
// a directory in the cache (LUMO_CAT_INVALID and stray values are not).
inline bool is_real_category(int32_t category) noexcept {
    return category >= LUMO_CAT_DATA && category <= LUMO_CAT_SOUNDTRACK;
}
// The word of a category, LUMO_CAT_INVALID's included; null for others.
inline const char* category_word(int32_t category) noexcept {
    return category >= LUMO_CAT_DATA && category <= LUMO_CAT_INVALID ? kCategoryWords[category]
                                                                     : nullptr;
}
// The category a word names exactly; LUMO_CAT_MISC for any other word, as
// servers file unknown genres there.
int32_t category_of_word(const std::string& word) noexcept;
// The genre and category of a word ("rock": genre "rock", LUMO_CAT_ROCK).
// Throws std::bad_alloc with the disc unchanged.
void set_category_word(lumo_disc_s& disc, const char* word);

// Stores a copy of text, or clears the field for null. Throws
// std::bad_alloc with the field unchanged.
void set_text(std::optional<std::string>& field, const char* text);
// Appends text (a missing field counts as empty); null text is ignored.
// Throws std::bad_alloc with the field unchanged.
void append_text(std::optional<std::string>& field, const char* text);

// Links the track at the end of the disc's chain and numbers it. Never
// throws; the disc owns the track afterwards.
void add_track(lumo_disc_s& disc, lumo_track_s* track) noexcept;
// The same for a caller that knows the disc's last track (null: none), so
// that the chain is not walked once per track added.
void add_track_after(lumo_disc_s& disc, lumo_track_s* last, lumo_track_s* track) noexcept;
lumo_track_s* track_at(const lumo_disc_s& disc, int index) noexcept;

// Deep copies. Throw std::bad_alloc.
TrackPtr clone_track(const lumo_track_s& track);
DiscPtr clone_disc(const lumo_disc_s& disc);
// The merges of lumo_track_copy() and lumo_disc_copy(): only meaningful
// values of src overwrite; dst gains tracks as src has more. Throw
// std::bad_alloc, with what was copied so far kept.
void merge_track(lumo_track_s& dst, const lumo_track_s& src);
void merge_disc(lumo_disc_s& dst, const lumo_disc_s& src);

// The CDDB disc ID of the disc's offsets and length, stored in discid.
void calc_discid(lumo_disc_s& disc) noexcept;

// The track's length in seconds, derived from the offsets (and stored)
// when unknown; -1 when it cannot be.
int32_t track_length(lumo_track_s& track) noexcept;
void set_track_length(lumo_track_s& track, int32_t seconds) noexcept;
// The track's own artist, else (unless LUMO_F_NO_TRACK_ARTIST) its disc's.
const char* track_artist(const lumo_track_s& track) noexcept;

// Converts the texts in order; stops at the first failure. A null cd
// converts nothing. Throw std::bad_alloc.
bool convert_track(iconv_t cd, lumo_track_s& track);
bool convert_disc(iconv_t cd, lumo_disc_s& disc);

// lumo_disc_print() and lumo_track_print(), on standard output.
void print_disc(lumo_disc_s& disc);
void print_track(lumo_track_s& track);

}  // namespace lumo

#endif
