/*
 * Keeps disc and track records as one doubly linked chain that the disc owns, and copies, merges,
 * measures, converts and prints them. Tracks join the chain through add_track_after(), which sets
 * the links, number and count that the lookups and the disc ID rely on. Text changes build the new
 * string first and then move it in, so a failed allocation leaves the old text. Unknown lengths
 * and offsets are worked out from neighbouring tracks and stored in the track, so the order in
 * which values are set affects the result.
 */
#include "record_disc.h"

#include <cstdio>

#include "log.h"
#include "lumo/lumo_lib.h"
#include "text_flags.h"
#include "text_iconv.h"

// The next pointer is read before the delete because it lives inside the track being freed.
lumo_disc_s::~lumo_disc_s() {
    lumo_track_s* track = tracks;
    while (track) {
        lumo_track_s* next = track->next;
        delete track;
        track = next;
    }
}

namespace lumo {

// The match is exact and case-sensitive: "rock" finds its own index, while "Rock" falls through to
// LUMO_CAT_MISC. The table's last word, "invalid", is matched like the others.
int32_t category_of_word(const std::string& word) noexcept {
    for (int32_t i = 0; i < LUMO_CAT_LAST; i++) {
        if (word == kCategoryWords[i]) return i;
    }
    return LUMO_CAT_MISC;
}

void set_category_word(lumo_disc_s& disc, const char* word) {
    // Copied first: word may be the disc's own genre.
    std::string copy(word);
    // The copy above is the only step that can throw, so category and genre change together or not
    // at all.
    disc.category = category_of_word(copy);
    disc.genre = std::move(copy);
}

// Null and "" differ: null leaves the field missing, "" stores a present but empty text. An empty
// track artist therefore hides the disc's artist in track_artist().
void set_text(std::optional<std::string>& field, const char* text) {
    if (!text) {
        field.reset();
        return;
    }
    // Copy before replacing: text may point into the field itself.
    std::string copy(text);
    field = std::move(copy);
}

void append_text(std::optional<std::string>& field, const char* text) {
    if (!text) return;
    std::string joined = field ? *field : std::string();
    joined += text;
    field = std::move(joined);
}

void add_track(lumo_disc_s& disc, lumo_track_s* track) noexcept {
    lumo_track_s* last = disc.tracks;
    while (last && last->next) last = last->next;
    add_track_after(disc, last, track);
}

// last must be the true end of the chain, since its next pointer is overwritten. The track's own
// next is not touched and has to be null already, otherwise the tracks behind it would join
// without being counted or numbered.
void add_track_after(lumo_disc_s& disc, lumo_track_s* last, lumo_track_s* track) noexcept {
    if (log_wanted(LUMO_LOG_DEBUG)) log(LUMO_LOG_DEBUG, "lumo_disc_add_track()");
    if (last) {
        last->next = track;
    } else {
        disc.tracks = track;
    }
    track->prev = last;
    disc.track_cnt++;
    // Taken after the increment, so numbers start at 1.
    track->num = disc.track_cnt;
    track->disc = &disc;
}

// index counts from 0, so index 0 is the track that add_track() numbered 1.
lumo_track_s* track_at(const lumo_disc_s& disc, int index) noexcept {
    if (index < 0 || index >= disc.track_cnt) return nullptr;
    lumo_track_s* track = disc.tracks;
    for (int i = 0; i < index && track; i++) track = track->next;
    return track;
}

// prev, next and disc stay null in the clone, which belongs to no disc until it is added to one.
TrackPtr clone_track(const lumo_track_s& track) {
    log(LUMO_LOG_DEBUG, "lumo_track_clone()");
    TrackPtr clone(new lumo_track_s());
    clone->num = track.num;
    clone->frame_offset = track.frame_offset;
    clone->length = track.length;
    clone->title = track.title;
    clone->artist = track.artist;
    clone->ext_data = track.ext_data;
    return clone;
}

DiscPtr clone_disc(const lumo_disc_s& disc) {
    log(LUMO_LOG_DEBUG, "lumo_disc_clone()");
    DiscPtr clone(new lumo_disc_s());
    clone->discid = disc.discid;
    clone->category = disc.category;
    clone->year = disc.year;
    clone->genre = disc.genre;
    clone->title = disc.title;
    clone->artist = disc.artist;
    clone->length = disc.length;
    clone->revision = disc.revision;
    clone->ext_data = disc.ext_data;
    // The count is not copied above because add_track() rebuilds it, and it also renumbers the
    // tracks by position.
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        // A partial clone would pass for a disc with fewer tracks, so a
        // failure throws the whole clone away.
        add_track(*clone, clone_track(*track).release());
    }
    return clone;
}

// Here -1 means unknown, so a 0 in src does overwrite. A text counts as soon as it is present,
// even when empty.
void merge_track(lumo_track_s& dst, const lumo_track_s& src) {
    log(LUMO_LOG_DEBUG, "lumo_track_copy()");
    if (src.num != -1) dst.num = src.num;
    if (src.frame_offset != -1) dst.frame_offset = src.frame_offset;
    if (src.length != -1) dst.length = src.length;
    if (src.title) set_text(dst.title, src.title->c_str());
    if (src.artist) set_text(dst.artist, src.artist->c_str());
    if (src.ext_data) set_text(dst.ext_data, src.ext_data->c_str());
}

void merge_disc(lumo_disc_s& dst, const lumo_disc_s& src) {
    log(LUMO_LOG_DEBUG, "lumo_disc_copy()");
    // For the disc's numbers 0 means unknown, so a merge can't reset one to 0.
    if (src.discid != 0) dst.discid = src.discid;
    if (src.category != LUMO_CAT_INVALID) dst.category = src.category;
    if (src.year != 0) dst.year = src.year;
    if (src.length != 0) dst.length = src.length;
    if (src.revision != 0) dst.revision = src.revision;
    if (src.genre) set_text(dst.genre, src.genre->c_str());
    if (src.title) set_text(dst.title, src.title->c_str());
    if (src.artist) set_text(dst.artist, src.artist->c_str());
    if (src.ext_data) set_text(dst.ext_data, src.ext_data->c_str());

    lumo_track_s* target = dst.tracks;
    // Tracks are paired by position, not by num. With two tracks in dst and three in src, the
    // third pass finds no target and appends one. It is linked before it is filled, so the disc
    // already owns it if merge_track() throws.
    for (const lumo_track_s* track = src.tracks; track; track = track->next) {
        if (!target) {
            TrackPtr added(new lumo_track_s());
            target = added.release();
            add_track(dst, target);
        }
        merge_track(*target, *track);
        target = target->next;
    }
}

void merge_match(lumo_disc_s& disc, const Match& match) {
    if (match.discid != 0) disc.discid = match.discid;
    if (match.category != LUMO_CAT_INVALID) disc.category = match.category;
    if (match.genre) set_text(disc.genre, match.genre->c_str());
    if (match.title) set_text(disc.title, match.title->c_str());
    if (match.artist) set_text(disc.artist, match.artist->c_str());
}

// Offsets and disc length must be set beforehand. Offsets 150 and 15000 start at seconds 2 and
// 200, with digit sum 2 + 2 = 4. A length of 400 leaves 398 (0x18e) playing seconds, and with two
// tracks the ID is 04018e02. The three parts stay apart while the playing time is below 65536
// seconds and the count below 256.
void calc_discid(lumo_disc_s& disc) noexcept {
    log(LUMO_LOG_DEBUG, "lumo_disc_calc_discid()");
    // 64 bits cannot overflow for any chain that fits in memory; the
    // result equals the 32-bit sum wherever that one is defined.
    int64_t sum = 0;
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        int32_t seconds = track->frame_offset / 75;
        do {
            sum += seconds % 10;
            seconds /= 10;
        } while (seconds != 0);
    }
    if (!disc.tracks) {
        disc.discid = 0;
    } else {
        // Unsigned throughout so that the shifts keep the exact bit
        // patterns without undefined behaviour.
        const auto checksum = static_cast<uint32_t>(static_cast<int32_t>(sum % 255));
        const auto first_start = static_cast<uint32_t>(disc.tracks->frame_offset / 75);
        const uint32_t playing_seconds = disc.length - first_start;
        disc.discid =
            (checksum << 24) | (playing_seconds << 8) | static_cast<uint32_t>(disc.track_cnt);
    }
    // The disc's own iteration ends where a walk over the chain ends.
    disc.iterator = nullptr;
    log(LUMO_LOG_DEBUG, "...Disc ID: %08x", disc.discid);
}

// A stored length wins, so changing offsets later doesn't alter it. A failed derivation stores
// nothing, and a later call can try again. Offsets 150 and 15150 give 15000 / 75 = 200 seconds.
int32_t track_length(lumo_track_s& track) noexcept {
    if (track.length != -1) return track.length;
    // Wide arithmetic: offsets may be -1 or arbitrary, and the difference
    // must not overflow.
    if (track.next) {
        // Also catches a next track whose offset is still -1.
        if (track.next->frame_offset <= track.frame_offset) return -1;
        const int64_t frames = int64_t{track.next->frame_offset} - int64_t{track.frame_offset};
        track.length = static_cast<int32_t>(frames / 75);
        return track.length;
    }
    // The last track runs to the end of the disc: length 400 and offset 15000 give 400 - 200 = 200
    // seconds. An unset disc length of 0 ends in -1.
    if (track.disc) {
        const int64_t start = track.frame_offset / 75;
        const int64_t disc_length = static_cast<int32_t>(track.disc->length);
        if (disc_length <= start) return -1;
        track.length = static_cast<int32_t>(disc_length - start);
        return track.length;
    }
    return -1;
}

// Also fills in an unknown offset from the previous track, so lengths should be set in track
// order. After a track at 150 lasting 200 seconds, the next starts at 150 + 200 * 75 = 15150. If
// the previous offset or length is unknown, the offset stays -1.
void set_track_length(lumo_track_s& track, int32_t seconds) noexcept {
    if (seconds < 0) return;
    track.length = seconds;
    if (!track.disc || track.frame_offset != -1) return;
    const lumo_track_s* prev = track.prev;
    if (!prev) {
        track.frame_offset = 150;
    } else if (prev->frame_offset != -1 && prev->length != -1) {
        const int64_t offset = int64_t{prev->frame_offset} + int64_t{prev->length} * 75;
        track.frame_offset = static_cast<int32_t>(offset);
    }
    log(LUMO_LOG_DEBUG, "frame offset set to %d", track.frame_offset);
}

// A found artist is returned as a pointer into the record's own string, valid only until that text
// changes or its record is freed.
const char* track_artist(const lumo_track_s& track) noexcept {
    if (track.artist) return track.artist->c_str();
    const bool use_disc_artist = (flags() & LUMO_F_NO_TRACK_ARTIST) == 0;
    if (use_disc_artist && track.disc && track.disc->artist) return track.disc->artist->c_str();
    return getter_text(nullptr);
}

bool convert_track(iconv_t cd, lumo_track_s& track) {
    return convert_text(cd, track.title) && convert_text(cd, track.artist) &&
           convert_text(cd, track.ext_data);
}

// After a false return the texts before the failing one have already been processed and the later
// ones are untouched.
bool convert_disc(iconv_t cd, lumo_disc_s& disc) {
    if (!cd) return true;
    if (!convert_text(cd, disc.genre) || !convert_text(cd, disc.title) ||
        !convert_text(cd, disc.artist) || !convert_text(cd, disc.ext_data)) {
        return false;
    }
    for (lumo_track_s* track = disc.tracks; track; track = track->next) {
        if (!convert_track(cd, *track)) return false;
    }
    return true;
}

void print_track(lumo_track_s& track) {
    std::printf("    number: %d\n", track.num);
    std::printf("    frame offset: %d\n", track.frame_offset);
    // This can store a derived length, which is why printing takes a track that isn't const.
    std::printf("    length: %d seconds\n", track_length(track));
    std::printf("    artist: '%s'\n", printable(track_artist(track)));
    std::printf("    title: '%s'\n", printable(track.title));
    std::printf("    extended data: '%s'\n", printable(track.ext_data));
}

void print_disc(lumo_disc_s& disc) {
    const int category = disc.category;
    const char* word = category_word(category);
    std::printf("Disc ID: %08x\n", disc.discid);
    // category_word() gives null for a stray value, which must not reach %s.
    std::printf("CDDB category: %s (%d)\n", word ? word : "invalid", category);
    std::printf("Music genre: '%s'\n", printable(disc.genre));
    std::printf("Year: %d\n", static_cast<int>(disc.year));
    std::printf("Artist: '%s'\n", printable(disc.artist));
    std::printf("Title: '%s'\n", printable(disc.title));
    std::printf("Extended data: '%s'\n", printable(disc.ext_data));
    std::printf("Length: %d seconds\n", static_cast<int>(disc.length));
    std::printf("Revision: %d\n", static_cast<int>(disc.revision));
    std::printf("Number of tracks: %d\n", disc.track_cnt);
    int position = 1;
    for (lumo_track_s* track = disc.tracks; track; track = track->next) {
        // Shows the place in the chain; print_track() shows the stored num, which can differ after
        // a merge.
        std::printf("  Track %2d\n", position++);
        print_track(*track);
    }
}

}  // namespace lumo
