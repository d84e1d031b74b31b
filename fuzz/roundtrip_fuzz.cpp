// A disc built from the input, rendered by lumo_write_data() and read back
// through the record reader as from a cache file, must come back with the
// fields it went out with, up to what the record text cannot carry:
// - a line break in a value reads back as the escape "\n" (LF, CR LF and
//   a lone CR alike), as the reader keeps escapes as they are;
// - a title is written as "artist / title" (the disc's always, with ""
//   for a missing artist; a track's only when it has an artist) and split
//   again at its last " / ", so " / " inside a title moves the split (and
//   gives a track without artist one);
// - an empty or missing genre is written as the category word;
// - empty or missing extended data reads back missing, a missing title
//   reads back empty;
// - the disc ID and category come from the cache entry's name, not from
//   the text; the text's DISCID line is checked on its own.
// The writer must refuse exactly the discs with another control byte or a
// genre too long for one line; records over the reader's bound, which
// lumo_write() refuses too, are skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_track.h"
#include "cmd_conn.h"
#include "record_disc.h"
#include "record_read.h"
#include "record_write.h"
#include "text_lines.h"

namespace {

using Text = std::optional<std::string>;

// Set by the log handler: a complaint while reading means the writer made
// a line the reader does not take.
bool has_complaint = false;
std::string complaint;

}  // namespace

extern "C" {

static void note_complaint(lumo_log_level_t level, const char* message) {
    if (level < LUMO_LOG_WARN || has_complaint) return;
    has_complaint = true;
    complaint = message;
}

}  // extern "C"

namespace {

lumo_conn_t* fuzz_connection() {
    static lumo_conn_t* const conn = [] {
        liblumo_init();
        lumo_log_set_handler(note_complaint);
        lumo_conn_t* created = lumo_new();
        if (!created) __builtin_trap();
        lumo_cache_disable(created);
        return created;
    }();
    return conn;
}

// The input from the front; zeros once it runs out.
class Input {
  public:
    Input(const uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

    uint8_t byte() noexcept {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint32_t two_bytes() noexcept { return static_cast<uint32_t>(byte()) << 8 | byte(); }
    uint32_t number() noexcept { return two_bytes() << 16 | two_bytes(); }

  private:
    const uint8_t* data_;
    std::size_t size_;
};

bool is_control(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7f; }

// What the writer handles with care: the separator and its halves,
// characters of two to four bytes and broken ones, backslashes and escapes
// already written out, line breaks, and what starts special lines.
constexpr std::string_view kPieces[] = {
    " / ", " /", "/ ", "/",        "\\",       "\\n",      "\n",     "\r\n", "\r",
    "é",   "€",  "𝄞",  "\x80",     "\xe2\x82", "\xf0\x9d", "\xff",   " ",    "  ",
    "#",   ".",  "=",  "TTITLE1=", "EXTD=",    " / / ",    "\\\r\n", "a",    "Z",
};
constexpr std::size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];

// Any byte but a control byte (bytes past 0x7f pass): NUL cannot pass
// the C API, and the other control bytes have an instruction of their own.
char printable(uint8_t byte) noexcept {
    if (byte == 0x7f) return '~';
    return static_cast<char>(is_control(byte) ? byte + 0x20 : byte);
}

// Mostly short; a quarter of the runs are long enough to cross line
// limits, at any phase.
uint32_t run_length(Input& in) {
    const uint32_t head = in.byte();
    if (head < 0xc0) return 1 + head % 32;
    return 1 + ((head & 0x3f) << 8 | in.byte()) % 1024;
}

// A text from a header byte and up to 31 instructions; missing when the
// header's low bits are 0.
Text decode_text(Input& in) {
    const uint8_t head = in.byte();
    if (head % 8 == 0) return std::nullopt;
    std::string text;
    for (int count = head / 8; count > 0; --count) {
        const uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
            case 1:
            case 2: {
                for (int n = 1 + in.byte() % 32; n > 0; --n) text += printable(in.byte());
                break;
            }
            case 3:
            case 4:
                text += kPieces[in.byte() % kPieceCount];
                break;
            case 5: {
                const char unit = printable(in.byte());
                text.append(run_length(in), unit);
                break;
            }
            case 6: {
                // Refused by the writer, line breaks apart.
                const uint8_t control = in.byte() % 32;
                text += control == 0 ? '\x7f' : static_cast<char>(control);
                break;
            }
            default: {
                const std::string_view unit = kPieces[in.byte() % kPieceCount];
                for (uint32_t n = run_length(in); n > 0; --n) text += unit;
                break;
            }
        }
    }
    return text;
}

void set_text(void (*setter)(lumo_disc_t*, const char*), lumo_disc_t* disc, const Text& text) {
    if (text) setter(disc, text->c_str());
}

void set_text(void (*setter)(lumo_track_t*, const char*), lumo_track_t* track, const Text& text) {
    if (text) setter(track, text->c_str());
}

lumo_disc_t* decode_disc(Input& in) {
    lumo_disc_t* disc = lumo_disc_new();
    const int tracks = 1 + in.byte() % 99;
    lumo_disc_set_discid(disc, in.number());
    lumo_disc_set_category(disc, static_cast<lumo_cat_t>(in.byte() % (LUMO_CAT_LAST + 1)));
    lumo_disc_set_length(disc, in.number());
    lumo_disc_set_revision(disc, in.number());
    lumo_disc_set_year(disc, in.byte() % 4 == 0 ? 0 : in.number());
    set_text(lumo_disc_set_genre, disc, decode_text(in));
    set_text(lumo_disc_set_artist, disc, decode_text(in));
    set_text(lumo_disc_set_title, disc, decode_text(in));
    set_text(lumo_disc_set_ext_data, disc, decode_text(in));
    // Increasing, and within int32_t for 99 of the largest steps.
    int32_t offset = static_cast<int32_t>(in.number() % (uint32_t{1} << 30));
    for (int i = 0; i < tracks; ++i) {
        lumo_track_t* track = lumo_track_new();
        lumo_track_set_frame_offset(track, offset);
        offset += static_cast<int32_t>(1 + in.two_bytes());
        set_text(lumo_track_set_title, track, decode_text(in));
        set_text(lumo_track_set_artist, track, decode_text(in));
        set_text(lumo_track_set_ext_data, track, decode_text(in));
        lumo_disc_add_track(disc, track);
    }
    return disc;
}

// The writer's escape: every line break as "\n"; false for any other
// control byte.
bool escape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r' || byte == '\n') {
            if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (is_control(byte)) {
            return false;
        } else {
            out += text[i];
        }
    }
    return true;
}

struct TrackFields {
    int32_t number = 0;
    int32_t offset = 0;
    Text title;
    Text artist;
    Text ext;
};

struct DiscFields {
    uint32_t discid = 0;
    int32_t category = 0;
    uint32_t length = 0;
    uint32_t revision = 0;
    uint32_t year = 0;
    Text genre;
    Text artist;
    Text title;
    Text ext;
    std::vector<TrackFields> tracks;
};

DiscFields fields_of(const lumo_disc_s& disc) {
    DiscFields fields{disc.discid, disc.category, disc.length, disc.revision, disc.year,
                      disc.genre,  disc.artist,   disc.title,  disc.ext_data, {}};
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        fields.tracks.push_back(
            {track->num, track->frame_offset, track->title, track->artist, track->ext_data});
    }
    return fields;
}

// The joined title as the reader splits it: at the last " / ", or (for a
// track) no artist without one.
void split(const std::string& joined, Text& artist, Text& title) {
    const std::size_t separator = joined.rfind(" / ");
    if (separator == std::string::npos) {
        artist.reset();
        title = joined;
        return;
    }
    artist = joined.substr(0, separator);
    title = joined.substr(separator + 3);
}

// Escaped text for extended data; missing when empty.
bool expected_ext(const Text& text, Text& out) {
    std::string escaped;
    if (!escape(text ? *text : std::string(), escaped)) return false;
    if (escaped.empty()) {
        out.reset();
    } else {
        out = std::move(escaped);
    }
    return true;
}

// A title from its parts: "artist / title" when there is an artist.
bool expected_title(const Text* artist, const Text& title, Text& artist_out, Text& title_out) {
    std::string joined;
    std::string part;
    if (artist) {
        if (!escape(*artist ? **artist : std::string(), part)) return false;
        joined = part + " / ";
    }
    if (!escape(title ? *title : std::string(), part)) return false;
    split(joined + part, artist_out, title_out);
    return true;
}

// What the reader must give for the disc; nullopt when the writer must
// refuse it.
std::optional<DiscFields> expected_fields(const lumo_disc_s& disc) {
    DiscFields fields = fields_of(disc);
    // The disc title always has both parts.
    const Text disc_artist = disc.artist ? disc.artist : Text(std::string());
    if (!expected_title(&disc_artist, disc.title, fields.artist, fields.title) ||
        !expected_ext(disc.ext_data, fields.ext)) {
        return std::nullopt;
    }
    if (disc.genre && !disc.genre->empty()) {
        std::string genre;
        if (!escape(*disc.genre, genre) ||
            genre.size() + std::string_view("DGENRE=").size() > lumo::kMaxRecordLineBytes) {
            return std::nullopt;
        }
        fields.genre = genre;
    } else {
        const char* word = lumo::category_word(disc.category);
        fields.genre = word ? word : "invalid";
    }
    std::size_t i = 0;
    for (const lumo_track_s* track = disc.tracks; track; track = track->next, ++i) {
        TrackFields& out = fields.tracks[i];
        if (!expected_title(track->artist ? &track->artist : nullptr, track->title, out.artist,
                            out.title) ||
            !expected_ext(track->ext_data, out.ext)) {
            return std::nullopt;
        }
    }
    return fields;
}

void print_text(const char* label, const Text& text) {
    if (!text) {
        std::fprintf(stderr, "%s: (missing)\n", label);
        return;
    }
    std::fprintf(stderr, "%s: %zu bytes '", label, text->size());
    std::fwrite(text->data(), 1, text->size(), stderr);
    std::fputs("'\n", stderr);
}

[[noreturn]] void differ(const std::string& what, const Text& written, const Text& read) {
    std::fprintf(stderr, "%s differs\n", what.c_str());
    print_text("expected", written);
    print_text("read back", read);
    __builtin_trap();
}

void same_number(const std::string& what, int64_t expected, int64_t read) {
    if (expected != read) differ(what, std::to_string(expected), std::to_string(read));
}

void same_text(const std::string& what, const Text& expected, const Text& read) {
    if (expected != read) differ(what, expected, read);
}

void compare(const DiscFields& expected, const DiscFields& read) {
    same_number("disc ID", expected.discid, read.discid);
    same_number("category", expected.category, read.category);
    same_number("disc length", expected.length, read.length);
    same_number("revision", expected.revision, read.revision);
    same_number("year", expected.year, read.year);
    same_text("genre", expected.genre, read.genre);
    same_text("disc artist", expected.artist, read.artist);
    same_text("disc title", expected.title, read.title);
    same_text("disc extended data", expected.ext, read.ext);
    same_number("track count", static_cast<int64_t>(expected.tracks.size()),
                static_cast<int64_t>(read.tracks.size()));
    for (std::size_t i = 0; i < expected.tracks.size(); ++i) {
        const TrackFields& want = expected.tracks[i];
        const TrackFields& got = read.tracks[i];
        const std::string track = "track " + std::to_string(i) + " ";
        same_number(track + "number", want.number, got.number);
        same_number(track + "frame offset", want.offset, got.offset);
        same_text(track + "title", want.title, got.title);
        same_text(track + "artist", want.artist, got.artist);
        same_text(track + "extended data", want.ext, got.ext);
    }
}

// The line lengths the writer promises, and the disc ID in its line.
void check_text(const std::string& record, uint32_t discid) {
    std::size_t from = 0;
    while (from < record.size()) {
        std::size_t end = record.find('\n', from);
        if (end == std::string::npos) end = record.size();
        if (end - from > lumo::kMaxRecordLineBytes) {
            differ("line length", std::to_string(lumo::kMaxRecordLineBytes),
                   record.substr(from, end - from));
        }
        from = end + 1;
    }
    char line[32];
    std::snprintf(line, sizeof line, "\nDISCID=%08x\n", static_cast<unsigned>(discid));
    if (record.find(line) == std::string::npos) differ("DISCID line", Text(line + 1), record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumo_conn_t* conn = fuzz_connection();
    Input in(data, size);
    lumo_disc_t* disc = decode_disc(in);
    const std::optional<DiscFields> expected = expected_fields(*disc);

    const int length = lumo_write_data(conn, nullptr, 0, disc);
    if (length < 0 || !expected) {
        if ((length < 0) != !expected) {
            differ("refusal", expected ? "accepted" : "refused",
                   length < 0 ? "refused" : "accepted");
        }
        lumo_disc_destroy(disc);
        return 0;
    }
    std::string record(static_cast<std::size_t>(length) + 1, '\0');
    same_number("length of the written text", length,
                lumo_write_data(conn, record.data(), length + 1, disc));
    record.resize(static_cast<std::size_t>(length));
    same_number("NUL-terminated length", length,
                static_cast<int64_t>(std::string_view(record.c_str()).size()));
    check_text(record, disc->discid);
    if (record.size() > lumo::kMaxRecordBytes) {
        lumo_disc_destroy(disc);
        return 0;
    }

    // As a cache read: the entry's name gives disc ID and category.
    lumo_disc_t* back = lumo_disc_new();
    lumo_disc_set_discid(back, lumo_disc_get_discid(disc));
    lumo_disc_set_category(back, lumo_disc_get_category(disc));
    lumo::MemoryLines lines(record);
    has_complaint = false;
    if (!lumo::read_record(conn, lines, *back)) {
        differ("reading", "read", "not read: " + std::to_string(lumo_errno(conn)));
    }
    if (has_complaint) differ("reader's log", std::string(), complaint);
    compare(*expected, fields_of(*back));
    // Not in the text, derived from offsets and disc length alike.
    for (int i = 0; i < lumo_disc_get_track_count(disc); ++i) {
        same_number("track " + std::to_string(i) + " derived length",
                    lumo_track_get_length(lumo_disc_get_track(disc, i)),
                    lumo_track_get_length(lumo_disc_get_track(back, i)));
    }
    lumo_disc_destroy(back);
    lumo_disc_destroy(disc);
    return 0;
}
