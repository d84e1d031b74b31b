#include "lumo/lumo_track.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "guard.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "lumo_lib_internal.h"
#include "lumo_log_internal.h"
#include "lumo_records.h"

namespace lumo {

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

namespace {

struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

}  // namespace

bool convert_text(iconv_t cd, std::optional<std::string>& field) {
    if (!field) return true;
    char* raw = nullptr;
    if (!lumo_str_iconv(cd, field->c_str(), &raw)) return false;
    std::unique_ptr<char, FreeDeleter> converted(raw);
    field = std::string(converted.get());
    return true;
}

bool convert_track(iconv_t cd, lumo_track_s& track) {
    return convert_text(cd, track.title) && convert_text(cd, track.artist) &&
           convert_text(cd, track.ext_data);
}

}  // namespace lumo

namespace {

const char* printable(const char* text) noexcept { return text ? text : "NULL"; }

const char* printable(const std::optional<std::string>& text) noexcept {
    return text ? text->c_str() : "NULL";
}

}  // namespace

extern "C" {

lumo_track_t* lumo_track_new(void) {
    return lumo::guarded<lumo_track_t*>(nullptr, [] {
        auto* track = new (std::nothrow) lumo_track_s();
        if (!track) lumo::log_error_message(LUMO_LOG_CRITICAL, LUMO_ERR_OUT_OF_MEMORY);
        return track;
    });
}

void lumo_track_destroy(lumo_track_t* track) {
    lumo::guarded_void([&] { delete track; });
}

lumo_track_t* lumo_track_clone(const lumo_track_t* track) {
    return lumo::guarded<lumo_track_t*>(nullptr, [&]() -> lumo_track_t* {
        lumo_log(LUMO_LOG_DEBUG, "lumo_track_clone()");
        if (!track) return nullptr;
        lumo::TrackPtr clone(new lumo_track_s());
        clone->num = track->num;
        clone->frame_offset = track->frame_offset;
        clone->length = track->length;
        clone->title = track->title;
        clone->artist = track->artist;
        clone->ext_data = track->ext_data;
        return clone.release();
    });
}

void lumo_track_copy(lumo_track_t* dst, const lumo_track_t* src) {
    lumo::guarded_void([&] {
        lumo_log(LUMO_LOG_DEBUG, "lumo_track_copy()");
        if (!dst || !src) return;
        if (src->num != -1) dst->num = src->num;
        if (src->frame_offset != -1) dst->frame_offset = src->frame_offset;
        if (src->length != -1) dst->length = src->length;
        if (src->title) lumo::set_text(dst->title, src->title->c_str());
        if (src->artist) lumo::set_text(dst->artist, src->artist->c_str());
        if (src->ext_data) lumo::set_text(dst->ext_data, src->ext_data->c_str());
    });
}

void lumo_track_print(lumo_track_t* track) {
    lumo::guarded_void([&] {
        if (!track) return;
        std::printf("    number: %d\n", track->num);
        std::printf("    frame offset: %d\n", track->frame_offset);
        std::printf("    length: %d seconds\n", lumo_track_get_length(track));
        std::printf("    artist: '%s'\n", printable(lumo_track_get_artist(track)));
        std::printf("    title: '%s'\n", printable(track->title));
        std::printf("    extended data: '%s'\n", printable(track->ext_data));
    });
}

int32_t lumo_track_get_number(const lumo_track_t* track) {
    return lumo::guarded<int32_t>(-1, [&] { return track ? track->num : -1; });
}

int32_t lumo_track_get_frame_offset(const lumo_track_t* track) {
    return lumo::guarded<int32_t>(-1, [&] { return track ? track->frame_offset : -1; });
}

void lumo_track_set_frame_offset(lumo_track_t* track, int32_t offset) {
    lumo::guarded_void([&] {
        if (track) track->frame_offset = offset;
    });
}

int32_t lumo_track_get_length(lumo_track_t* track) {
    return lumo::guarded<int32_t>(-1, [&]() -> int32_t {
        if (!track) return -1;
        if (track->length != -1) return track->length;
        // Wide arithmetic: offsets may be -1 or arbitrary, and the
        // difference must not overflow.
        if (track->next) {
            if (track->next->frame_offset <= track->frame_offset) return -1;
            const int64_t frames =
                int64_t{track->next->frame_offset} - int64_t{track->frame_offset};
            track->length = static_cast<int32_t>(frames / 75);
            return track->length;
        }
        if (track->disc) {
            const int64_t start = track->frame_offset / 75;
            const int64_t disc_length = static_cast<int32_t>(track->disc->length);
            if (disc_length <= start) return -1;
            track->length = static_cast<int32_t>(disc_length - start);
            return track->length;
        }
        return -1;
    });
}

void lumo_track_set_length(lumo_track_t* track, int32_t seconds) {
    lumo::guarded_void([&] {
        if (!track || seconds < 0) return;
        track->length = seconds;
        if (!track->disc || track->frame_offset != -1) return;
        const lumo_track_s* prev = track->prev;
        if (!prev) {
            track->frame_offset = 150;
        } else if (prev->frame_offset != -1 && prev->length != -1) {
            const int64_t offset = int64_t{prev->frame_offset} + int64_t{prev->length} * 75;
            track->frame_offset = static_cast<int32_t>(offset);
        }
        lumo_log(LUMO_LOG_DEBUG, "frame offset set to %d", track->frame_offset);
    });
}

const char* lumo_track_get_title(const lumo_track_t* track) {
    return lumo::get_text_field(track, &lumo_track_s::title);
}

void lumo_track_set_title(lumo_track_t* track, const char* title) {
    lumo::set_text_field(track, &lumo_track_s::title, title);
}

void lumo_track_append_title(lumo_track_t* track, const char* text) {
    lumo::append_text_field(track, &lumo_track_s::title, text);
}

const char* lumo_track_get_artist(const lumo_track_t* track) {
    return lumo::guarded<const char*>(nullptr, [&]() -> const char* {
        if (track) {
            if (track->artist) return track->artist->c_str();
            const bool use_disc_artist = (liblumo_flags() & LUMO_F_NO_TRACK_ARTIST) == 0;
            if (use_disc_artist && track->disc && track->disc->artist) {
                return track->disc->artist->c_str();
            }
        }
        return lumo::getter_text(nullptr);
    });
}

void lumo_track_set_artist(lumo_track_t* track, const char* artist) {
    lumo::set_text_field(track, &lumo_track_s::artist, artist);
}

void lumo_track_append_artist(lumo_track_t* track, const char* text) {
    lumo::append_text_field(track, &lumo_track_s::artist, text);
}

const char* lumo_track_get_ext_data(const lumo_track_t* track) {
    return lumo::get_text_field(track, &lumo_track_s::ext_data);
}

void lumo_track_set_ext_data(lumo_track_t* track, const char* data) {
    lumo::set_text_field(track, &lumo_track_s::ext_data, data);
}

void lumo_track_append_ext_data(lumo_track_t* track, const char* text) {
    lumo::append_text_field(track, &lumo_track_s::ext_data, text);
}

int lumo_track_iconv(iconv_t cd, lumo_track_t* track) {
    return lumo::guarded<int>(0, [&] {
        if (!track) return 0;
        if (!cd) return 1;
        return lumo::convert_track(cd, *track) ? 1 : 0;
    });
}

}  // extern "C"
