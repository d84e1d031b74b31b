// The C boundary of lumo_disc.h: argument checks and forwards.
#include "lumo/lumo_disc.h"

#include <new>

#include "log.h"
#include "lumo_guard.h"
#include "record_disc.h"

namespace {

using lumo::kNoResult;

// Gives C callers access to a disc record, checking the pointer first and then either touching a
// field directly or handing over to the record functions. A null disc makes setters do nothing and
// getters answer with a neutral value. Text setters run through set_field(), because storing text
// can throw and no exception may reach C; number setters write the field directly. Track walking
// keeps its position inside the disc itself.
template <class F>
void set_field(lumo_disc_t* disc, F&& store) noexcept {
    // No connection is passed to the guard, so a failed allocation is neither recorded nor
    // reported to the caller.
    lumo::guarded(kNoResult, [&] {
        if (disc) store(*disc);
    });
}

}  // namespace

extern "C" {

// Whoever adds a category must add its entry here too: a larger LUMO_CAT_LAST alone still compiles
// and leaves the new slots null.
const char* const LUMO_CATEGORY[LUMO_CAT_LAST] = {
    lumo::kCategoryWords[0], lumo::kCategoryWords[1],  lumo::kCategoryWords[2],
    lumo::kCategoryWords[3], lumo::kCategoryWords[4],  lumo::kCategoryWords[5],
    lumo::kCategoryWords[6], lumo::kCategoryWords[7],  lumo::kCategoryWords[8],
    lumo::kCategoryWords[9], lumo::kCategoryWords[10], lumo::kCategoryWords[11],
};

lumo_disc_t* lumo_disc_new(void) {
    // The nothrow form yields null when memory runs out, so the failure can be logged and returned
    // without a guard.
    auto* disc = new (std::nothrow) lumo_disc_s();
    if (!disc) lumo::log_error_message(LUMO_LOG_CRITICAL, LUMO_ERR_OUT_OF_MEMORY);
    return disc;
}

void lumo_disc_destroy(lumo_disc_t* disc) { delete disc; }

lumo_disc_t* lumo_disc_clone(const lumo_disc_t* disc) {
    return lumo::guarded<lumo_disc_t*>(nullptr, [&]() -> lumo_disc_t* {
        // release() gives up ownership to the caller, who must end the copy with
        // lumo_disc_destroy(). Null means either a null disc or a failed copy.
        return disc ? lumo::clone_disc(*disc).release() : nullptr;
    });
}

void lumo_disc_copy(lumo_disc_t* dst, const lumo_disc_t* src) {
    lumo::guarded(kNoResult, [&] {
        if (dst && src) lumo::merge_disc(*dst, *src);
    });
}

void lumo_disc_add_track(lumo_disc_t* disc, lumo_track_t* track) {
    // A track already on a disc would join two chains into one.
    if (disc && track && !track->disc) lumo::add_track(*disc, track);
}

lumo_track_t* lumo_disc_get_track(const lumo_disc_t* disc, int index) {
    return disc ? lumo::track_at(*disc, index) : nullptr;
}

lumo_track_t* lumo_disc_get_track_first(lumo_disc_t* disc) {
    if (!disc) return nullptr;
    // The cursor is stored in the disc, so a second walk started inside the first one moves the
    // first one too.
    disc->iterator = disc->tracks;
    return disc->iterator;
}

lumo_track_t* lumo_disc_get_track_next(lumo_disc_t* disc) {
    if (!disc) return nullptr;
    // A null cursor stays null. With two tracks, first gives track one, next gives track two, and
    // each further next gives null until the walk is restarted.
    if (disc->iterator) disc->iterator = disc->iterator->next;
    return disc->iterator;
}

int lumo_disc_calc_discid(lumo_disc_t* disc) {
    if (!disc) return 0;
    lumo::calc_discid(*disc);
    // 1 only says that there was a disc to work on.
    return 1;
}

void lumo_disc_print(lumo_disc_t* disc) {
    if (disc) lumo::print_disc(*disc);
}

int lumo_disc_iconv(iconv_t cd, lumo_disc_t* disc) {
    return lumo::guarded(0, [&] {
        // The failed descriptor is ruled out before the conversion sees it, while a null one
        // passes, since it means "convert nothing". An exception also ends as 0.
        return disc && !lumo::is_failed_descriptor(cd) && lumo::convert_disc(cd, *disc) ? 1 : 0;
    });
}

uint32_t lumo_disc_get_discid(const lumo_disc_t* disc) { return disc ? disc->discid : 0u; }

void lumo_disc_set_discid(lumo_disc_t* disc, uint32_t discid) {
    if (disc) disc->discid = discid;
}

lumo_cat_t lumo_disc_get_category(const lumo_disc_t* disc) {
    return disc ? static_cast<lumo_cat_t>(disc->category) : LUMO_CAT_INVALID;
}

void lumo_disc_set_category(lumo_disc_t* disc, lumo_cat_t category) {
    // Stored without a range check, so a value outside the enumeration stays in the record.
    if (disc) disc->category = lumo::enum_bits(category);
}

const char* lumo_disc_get_category_str(const lumo_disc_t* disc) {
    const char* word = disc ? lumo::category_word(disc->category) : nullptr;
    // A null disc and a category without a word both read as a missing text.
    return word ? word : lumo::getter_text(nullptr);
}

void lumo_disc_set_category_str(lumo_disc_t* disc, const char* name) {
    set_field(disc, [&](lumo_disc_s& d) {
        // A null name leaves the category as it was.
        if (name) lumo::set_category_word(d, name);
    });
}

uint32_t lumo_disc_get_length(const lumo_disc_t* disc) { return disc ? disc->length : 0u; }

void lumo_disc_set_length(lumo_disc_t* disc, uint32_t seconds) {
    if (disc) disc->length = seconds;
}

uint32_t lumo_disc_get_revision(const lumo_disc_t* disc) { return disc ? disc->revision : 0u; }

void lumo_disc_set_revision(lumo_disc_t* disc, uint32_t revision) {
    if (disc) disc->revision = revision;
}

uint32_t lumo_disc_get_year(const lumo_disc_t* disc) { return disc ? disc->year : 0u; }

void lumo_disc_set_year(lumo_disc_t* disc, uint32_t year) {
    if (disc) disc->year = year;
}

// -1 tells a null disc apart from a disc with 0 tracks.
int32_t lumo_disc_get_track_count(const lumo_disc_t* disc) { return disc ? disc->track_cnt : -1; }

const char* lumo_disc_get_genre(const lumo_disc_t* disc) {
    // The pointer leads into the disc's own string, so it holds only until that field changes or
    // the disc is destroyed. The other text getters work alike.
    return lumo::get_text_field(disc, &lumo_disc_s::genre);
}

void lumo_disc_set_genre(lumo_disc_t* disc, const char* genre) {
    set_field(disc, [&](lumo_disc_s& d) { lumo::set_text(d.genre, genre); });
}

const char* lumo_disc_get_title(const lumo_disc_t* disc) {
    return lumo::get_text_field(disc, &lumo_disc_s::title);
}

void lumo_disc_set_title(lumo_disc_t* disc, const char* title) {
    // Capturing by reference is fine here, as set_field() runs the lambda before it returns.
    set_field(disc, [&](lumo_disc_s& d) { lumo::set_text(d.title, title); });
}

void lumo_disc_append_title(lumo_disc_t* disc, const char* text) {
    set_field(disc, [&](lumo_disc_s& d) { lumo::append_text(d.title, text); });
}

const char* lumo_disc_get_artist(const lumo_disc_t* disc) {
    return lumo::get_text_field(disc, &lumo_disc_s::artist);
}

void lumo_disc_set_artist(lumo_disc_t* disc, const char* artist) {
    set_field(disc, [&](lumo_disc_s& d) { lumo::set_text(d.artist, artist); });
}

void lumo_disc_append_artist(lumo_disc_t* disc, const char* text) {
    set_field(disc, [&](lumo_disc_s& d) { lumo::append_text(d.artist, text); });
}

const char* lumo_disc_get_ext_data(const lumo_disc_t* disc) {
    return lumo::get_text_field(disc, &lumo_disc_s::ext_data);
}

void lumo_disc_set_ext_data(lumo_disc_t* disc, const char* data) {
    set_field(disc, [&](lumo_disc_s& d) { lumo::set_text(d.ext_data, data); });
}

void lumo_disc_append_ext_data(lumo_disc_t* disc, const char* text) {
    // A caller that must know whether the text was added has to read the field back.
    set_field(disc, [&](lumo_disc_s& d) { lumo::append_text(d.ext_data, text); });
}

}  // extern "C"
