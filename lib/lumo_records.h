// The C++ side of the disc and track records, shared with the record
// reader, the writer, the cache and the commands.
#ifndef LUMO_RECORDS_H
#define LUMO_RECORDS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "guard.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_track.h"
#include "lumo_lib_internal.h"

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

// Stores a copy of text, or clears the field for null. Throws
// std::bad_alloc with the field unchanged.
void set_text(std::optional<std::string>& field, const char* text);

// Appends text (a missing field counts as empty); null text is ignored.
// Throws std::bad_alloc with the field unchanged.
void append_text(std::optional<std::string>& field, const char* text);

// Converts a present text in place with lumo_str_iconv(); a missing text
// needs no conversion. On failure the old text stays and false is returned.
bool convert_text(iconv_t cd, std::optional<std::string>& field);

// Links the track at the end of the disc's chain and numbers it. Never
// throws; the disc owns the track afterwards.
void add_track(lumo_disc_s& disc, lumo_track_s* track) noexcept;

// Converts the track's texts in order; stops at the first failure.
bool convert_track(iconv_t cd, lumo_track_s& track);

// lumo_disc_iconv(): the disc's texts, then each track's; stops at the
// first failure. A null cd converts nothing.
bool convert_disc(iconv_t cd, lumo_disc_s& disc);

template <class Record>
using TextMember = std::optional<std::string> Record::*;

// The boundary of the plain text getters, setters and appenders: a null
// record reads as a missing text and is ignored by the setters.
template <class Record>
const char* get_text_field(const Record* record, TextMember<Record> field) noexcept {
    // Not a conditional expression: that would copy the text into a temporary.
    if (!record) return getter_text(nullptr);
    return getter_text(record->*field);
}

template <class Record>
void set_text_field(Record* record, TextMember<Record> field, const char* text) noexcept {
    guarded_void([&] {
        if (record) set_text(record->*field, text);
    });
}

template <class Record>
void append_text_field(Record* record, TextMember<Record> field, const char* text) noexcept {
    guarded_void([&] {
        if (record) append_text(record->*field, text);
    });
}

}  // namespace lumo

namespace lumo {

// One of the eleven CDDB categories: the ones with a word on the wire and
// a directory in the cache (LUMO_CAT_INVALID and stray values are not).
inline bool is_real_category(int32_t category) noexcept {
    return category >= LUMO_CAT_DATA && category <= LUMO_CAT_SOUNDTRACK;
}

}  // namespace lumo

#endif
