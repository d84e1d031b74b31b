// The C boundary of lumo_track.h: argument checks and forwards.
#include "lumo/lumo_track.h"

#include <new>

#include "log.h"
#include "lumo_guard.h"
#include "record_disc.h"

namespace {

using lumo::kNoResult;

// Shared path of the text setters and appenders: a null track is ignored, and an allocation
// failure thrown by store ends in guarded() instead of crossing into C code.
template <class F>
void set_field(lumo_track_t* track, F&& store) noexcept {
    lumo::guarded(kNoResult, [&] {
        if (track) store(*track);
    });
}

}  // namespace

extern "C" {

// The new track is on no disc, with number, frame offset and length all -1 and no texts.
lumo_track_t* lumo_track_new(void) {
    auto* track = new (std::nothrow) lumo_track_s();
    if (!track) lumo::log_error_message(LUMO_LOG_CRITICAL, LUMO_ERR_OUT_OF_MEMORY);
    return track;
}

// For a track on no disc only: deleting the record does not unlink it from its neighbours, and a
// disc frees its own chain.
void lumo_track_destroy(lumo_track_t* track) { delete track; }

// release() passes ownership to the caller, who ends it with lumo_track_destroy().
lumo_track_t* lumo_track_clone(const lumo_track_t* track) {
    return lumo::guarded<lumo_track_t*>(nullptr, [&]() -> lumo_track_t* {
        return track ? lumo::clone_track(*track).release() : nullptr;
    });
}

void lumo_track_copy(lumo_track_t* dst, const lumo_track_t* src) {
    lumo::guarded(kNoResult, [&] {
        if (dst && src) lumo::merge_track(*dst, *src);
    });
}

void lumo_track_print(lumo_track_t* track) {
    if (track) lumo::print_track(*track);
}

// -1 means either a null track or one that is on no disc.
int32_t lumo_track_get_number(const lumo_track_t* track) { return track ? track->num : -1; }

int32_t lumo_track_get_frame_offset(const lumo_track_t* track) {
    return track ? track->frame_offset : -1;
}

void lumo_track_set_frame_offset(lumo_track_t* track, int32_t offset) {
    if (track) track->frame_offset = offset;
}

// Goes through track_length() instead of reading the field, where -1 stands for a length still to
// be derived.
int32_t lumo_track_get_length(lumo_track_t* track) {
    return track ? lumo::track_length(*track) : -1;
}

void lumo_track_set_length(lumo_track_t* track, int32_t seconds) {
    if (track) lumo::set_track_length(*track, seconds);
}

const char* lumo_track_get_title(const lumo_track_t* track) {
    return lumo::get_text_field(track, &lumo_track_s::title);
}

// A null title clears the field; in the append functions a null text changes nothing.
void lumo_track_set_title(lumo_track_t* track, const char* title) {
    set_field(track, [&](lumo_track_s& t) { lumo::set_text(t.title, title); });
}

void lumo_track_append_title(lumo_track_t* track, const char* text) {
    set_field(track, [&](lumo_track_s& t) { lumo::append_text(t.title, text); });
}

// get_text_field() would not do here, since a track without an artist of its own takes the disc's.
const char* lumo_track_get_artist(const lumo_track_t* track) {
    return track ? lumo::track_artist(*track) : lumo::getter_text(nullptr);
}

// Passing null clears the track's own artist, so the getter falls back to the disc's again.
void lumo_track_set_artist(lumo_track_t* track, const char* artist) {
    set_field(track, [&](lumo_track_s& t) { lumo::set_text(t.artist, artist); });
}

void lumo_track_append_artist(lumo_track_t* track, const char* text) {
    set_field(track, [&](lumo_track_s& t) { lumo::append_text(t.artist, text); });
}

const char* lumo_track_get_ext_data(const lumo_track_t* track) {
    return lumo::get_text_field(track, &lumo_track_s::ext_data);
}

void lumo_track_set_ext_data(lumo_track_t* track, const char* data) {
    set_field(track, [&](lumo_track_s& t) { lumo::set_text(t.ext_data, data); });
}

void lumo_track_append_ext_data(lumo_track_t* track, const char* text) {
    set_field(track, [&](lumo_track_s& t) { lumo::append_text(t.ext_data, text); });
}

int lumo_track_iconv(iconv_t cd, lumo_track_t* track) {
    return lumo::guarded(0, [&] {
        return track && !lumo::is_failed_descriptor(cd) && lumo::convert_track(cd, *track) ? 1 : 0;
    });
}

}  // extern "C"
