#include "lumo/lumo_disc.h"

#include <cstdio>
#include <new>

#include "enum_bits.h"
#include "guard.h"
#include "lumo/lumo_error.h"
#include "lumo_lib_internal.h"
#include "lumo_log_internal.h"
#include "lumo_records.h"

lumo_disc_s::~lumo_disc_s() {
    lumo_track_s* track = tracks;
    while (track) {
        lumo_track_s* next = track->next;
        delete track;
        track = next;
    }
}

namespace lumo {

void add_track(lumo_disc_s& disc, lumo_track_s* track) noexcept {
    lumo_log(LUMO_LOG_DEBUG, "lumo_disc_add_track()");
    lumo_track_s* last = disc.tracks;
    while (last && last->next) last = last->next;
    if (last) {
        last->next = track;
    } else {
        disc.tracks = track;
    }
    track->prev = last;
    disc.track_cnt++;
    track->num = disc.track_cnt;
    track->disc = &disc;
}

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

}  // namespace lumo

namespace {

bool is_category(int32_t category) noexcept {
    return category >= LUMO_CAT_DATA && category <= LUMO_CAT_INVALID;
}

const char* printable(const std::optional<std::string>& text) noexcept {
    return text ? text->c_str() : "NULL";
}

}  // namespace

extern "C" {

const char* const LUMO_CATEGORY[LUMO_CAT_LAST] = {
    "data",  "folk",   "jazz",   "misc",      "rock",       "country",
    "blues", "newage", "reggae", "classical", "soundtrack", "invalid",
};

lumo_disc_t* lumo_disc_new(void) {
    return lumo::guarded<lumo_disc_t*>(nullptr, [] {
        auto* disc = new (std::nothrow) lumo_disc_s();
        if (!disc) lumo::log_error_message(LUMO_LOG_CRITICAL, LUMO_ERR_OUT_OF_MEMORY);
        return disc;
    });
}

void lumo_disc_destroy(lumo_disc_t* disc) {
    lumo::guarded_void([&] { delete disc; });
}

lumo_disc_t* lumo_disc_clone(const lumo_disc_t* disc) {
    return lumo::guarded<lumo_disc_t*>(nullptr, [&]() -> lumo_disc_t* {
        lumo_log(LUMO_LOG_DEBUG, "lumo_disc_clone()");
        if (!disc) return nullptr;
        lumo::DiscPtr clone(new lumo_disc_s());
        clone->discid = disc->discid;
        clone->category = disc->category;
        clone->year = disc->year;
        clone->genre = disc->genre;
        clone->title = disc->title;
        clone->artist = disc->artist;
        clone->length = disc->length;
        clone->revision = disc->revision;
        clone->ext_data = disc->ext_data;
        for (const lumo_track_s* track = disc->tracks; track; track = track->next) {
            // A partial clone would pass for a disc with fewer tracks.
            lumo_track_t* copy = lumo_track_clone(track);
            if (!copy) return nullptr;
            lumo::add_track(*clone, copy);
        }
        return clone.release();
    });
}

void lumo_disc_copy(lumo_disc_t* dst, const lumo_disc_t* src) {
    lumo::guarded_void([&] {
        lumo_log(LUMO_LOG_DEBUG, "lumo_disc_copy()");
        if (!dst || !src) return;
        if (src->discid != 0) dst->discid = src->discid;
        if (src->category != LUMO_CAT_INVALID) dst->category = src->category;
        if (src->year != 0) dst->year = src->year;
        if (src->length != 0) dst->length = src->length;
        if (src->revision != 0) dst->revision = src->revision;
        if (src->genre) lumo::set_text(dst->genre, src->genre->c_str());
        if (src->title) lumo::set_text(dst->title, src->title->c_str());
        if (src->artist) lumo::set_text(dst->artist, src->artist->c_str());
        if (src->ext_data) lumo::set_text(dst->ext_data, src->ext_data->c_str());

        lumo_track_s* target = dst->tracks;
        for (const lumo_track_s* track = src->tracks; track; track = track->next) {
            if (!target) {
                target = lumo_track_new();
                if (!target) return;
                lumo::add_track(*dst, target);
            }
            lumo_track_copy(target, track);
            target = target->next;
        }
    });
}

void lumo_disc_add_track(lumo_disc_t* disc, lumo_track_t* track) {
    lumo::guarded_void([&] {
        // A track already on a disc would join two chains into one.
        if (disc && track && !track->disc) lumo::add_track(*disc, track);
    });
}

lumo_track_t* lumo_disc_get_track(const lumo_disc_t* disc, int index) {
    return lumo::guarded<lumo_track_t*>(nullptr, [&]() -> lumo_track_t* {
        if (!disc || index < 0 || index >= disc->track_cnt) return nullptr;
        lumo_track_s* track = disc->tracks;
        for (int i = 0; i < index && track; i++) track = track->next;
        return track;
    });
}

lumo_track_t* lumo_disc_get_track_first(lumo_disc_t* disc) {
    return lumo::guarded<lumo_track_t*>(nullptr, [&]() -> lumo_track_t* {
        if (!disc) return nullptr;
        disc->iterator = disc->tracks;
        return disc->iterator;
    });
}

lumo_track_t* lumo_disc_get_track_next(lumo_disc_t* disc) {
    return lumo::guarded<lumo_track_t*>(nullptr, [&]() -> lumo_track_t* {
        if (!disc) return nullptr;
        if (disc->iterator) disc->iterator = disc->iterator->next;
        return disc->iterator;
    });
}

int lumo_disc_calc_discid(lumo_disc_t* disc) {
    return lumo::guarded<int>(0, [&] {
        lumo_log(LUMO_LOG_DEBUG, "lumo_disc_calc_discid()");
        if (!disc) return 0;
        // 64 bits cannot overflow for any chain that fits in memory; the
        // result equals the 32-bit sum wherever that one is defined.
        int64_t sum = 0;
        for (lumo_track_s* track = lumo_disc_get_track_first(disc); track;
             track = lumo_disc_get_track_next(disc)) {
            int32_t seconds = track->frame_offset / 75;
            do {
                sum += seconds % 10;
                seconds /= 10;
            } while (seconds != 0);
        }
        if (!disc->tracks) {
            disc->discid = 0;
        } else {
            // Unsigned throughout so that the shifts keep the exact bit
            // patterns without undefined behaviour.
            const auto checksum = static_cast<uint32_t>(static_cast<int32_t>(sum % 255));
            const auto first_start = static_cast<uint32_t>(disc->tracks->frame_offset / 75);
            const uint32_t playing_seconds = disc->length - first_start;
            disc->discid =
                (checksum << 24) | (playing_seconds << 8) | static_cast<uint32_t>(disc->track_cnt);
        }
        lumo_log(LUMO_LOG_DEBUG, "...Disc ID: %08x", disc->discid);
        return 1;
    });
}

void lumo_disc_print(lumo_disc_t* disc) {
    lumo::guarded_void([&] {
        if (!disc) return;
        const int category = disc->category;
        const char* category_name =
            is_category(disc->category) ? LUMO_CATEGORY[category] : "invalid";
        std::printf("Disc ID: %08x\n", disc->discid);
        std::printf("CDDB category: %s (%d)\n", category_name, category);
        std::printf("Music genre: '%s'\n", printable(disc->genre));
        std::printf("Year: %d\n", static_cast<int>(disc->year));
        std::printf("Artist: '%s'\n", printable(disc->artist));
        std::printf("Title: '%s'\n", printable(disc->title));
        std::printf("Extended data: '%s'\n", printable(disc->ext_data));
        std::printf("Length: %d seconds\n", static_cast<int>(disc->length));
        std::printf("Revision: %d\n", static_cast<int>(disc->revision));
        std::printf("Number of tracks: %d\n", disc->track_cnt);
        int position = 1;
        for (lumo_track_s* track = disc->tracks; track; track = track->next) {
            std::printf("  Track %2d\n", position++);
            lumo_track_print(track);
        }
    });
}

int lumo_disc_iconv(iconv_t cd, lumo_disc_t* disc) {
    return lumo::guarded<int>(0, [&] { return disc && lumo::convert_disc(cd, *disc) ? 1 : 0; });
}

uint32_t lumo_disc_get_discid(const lumo_disc_t* disc) {
    return lumo::guarded<uint32_t>(0, [&] { return disc ? disc->discid : 0u; });
}

void lumo_disc_set_discid(lumo_disc_t* disc, uint32_t discid) {
    lumo::guarded_void([&] {
        if (disc) disc->discid = discid;
    });
}

lumo_cat_t lumo_disc_get_category(const lumo_disc_t* disc) {
    return lumo::guarded<lumo_cat_t>(LUMO_CAT_INVALID, [&] {
        return disc ? static_cast<lumo_cat_t>(disc->category) : LUMO_CAT_INVALID;
    });
}

void lumo_disc_set_category(lumo_disc_t* disc, lumo_cat_t category) {
    lumo::guarded_void([&] {
        if (disc) disc->category = lumo::enum_bits(category);
    });
}

const char* lumo_disc_get_category_str(const lumo_disc_t* disc) {
    return lumo::guarded<const char*>(nullptr, [&] {
        if (!disc || !is_category(disc->category)) return lumo::getter_text(nullptr);
        return LUMO_CATEGORY[disc->category];
    });
}

void lumo_disc_set_category_str(lumo_disc_t* disc, const char* name) {
    lumo::guarded_void([&] {
        if (!disc || !name) return;
        // Copied first: name may be the disc's own genre.
        std::string word(name);
        int32_t category = LUMO_CAT_MISC;
        for (int32_t i = 0; i < LUMO_CAT_LAST; i++) {
            if (word == LUMO_CATEGORY[i]) {
                category = i;
                break;
            }
        }
        disc->genre = std::move(word);
        disc->category = category;
    });
}

uint32_t lumo_disc_get_length(const lumo_disc_t* disc) {
    return lumo::guarded<uint32_t>(0, [&] { return disc ? disc->length : 0u; });
}

void lumo_disc_set_length(lumo_disc_t* disc, uint32_t seconds) {
    lumo::guarded_void([&] {
        if (disc) disc->length = seconds;
    });
}

uint32_t lumo_disc_get_revision(const lumo_disc_t* disc) {
    return lumo::guarded<uint32_t>(0, [&] { return disc ? disc->revision : 0u; });
}

void lumo_disc_set_revision(lumo_disc_t* disc, uint32_t revision) {
    lumo::guarded_void([&] {
        if (disc) disc->revision = revision;
    });
}

uint32_t lumo_disc_get_year(const lumo_disc_t* disc) {
    return lumo::guarded<uint32_t>(0, [&] { return disc ? disc->year : 0u; });
}

void lumo_disc_set_year(lumo_disc_t* disc, uint32_t year) {
    lumo::guarded_void([&] {
        if (disc) disc->year = year;
    });
}

int32_t lumo_disc_get_track_count(const lumo_disc_t* disc) {
    return lumo::guarded<int32_t>(-1, [&] { return disc ? disc->track_cnt : -1; });
}

const char* lumo_disc_get_genre(const lumo_disc_t* disc) {
    return lumo::get_text_field(disc, &lumo_disc_s::genre);
}

void lumo_disc_set_genre(lumo_disc_t* disc, const char* genre) {
    lumo::set_text_field(disc, &lumo_disc_s::genre, genre);
}

const char* lumo_disc_get_title(const lumo_disc_t* disc) {
    return lumo::get_text_field(disc, &lumo_disc_s::title);
}

void lumo_disc_set_title(lumo_disc_t* disc, const char* title) {
    lumo::set_text_field(disc, &lumo_disc_s::title, title);
}

void lumo_disc_append_title(lumo_disc_t* disc, const char* text) {
    lumo::append_text_field(disc, &lumo_disc_s::title, text);
}

const char* lumo_disc_get_artist(const lumo_disc_t* disc) {
    return lumo::get_text_field(disc, &lumo_disc_s::artist);
}

void lumo_disc_set_artist(lumo_disc_t* disc, const char* artist) {
    lumo::set_text_field(disc, &lumo_disc_s::artist, artist);
}

void lumo_disc_append_artist(lumo_disc_t* disc, const char* text) {
    lumo::append_text_field(disc, &lumo_disc_s::artist, text);
}

const char* lumo_disc_get_ext_data(const lumo_disc_t* disc) {
    return lumo::get_text_field(disc, &lumo_disc_s::ext_data);
}

void lumo_disc_set_ext_data(lumo_disc_t* disc, const char* data) {
    lumo::set_text_field(disc, &lumo_disc_s::ext_data, data);
}

void lumo_disc_append_ext_data(lumo_disc_t* disc, const char* text) {
    lumo::append_text_field(disc, &lumo_disc_s::ext_data, text);
}

}  // extern "C"
