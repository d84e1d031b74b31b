#include "record_write.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "log.h"

namespace {

constexpr std::string_view kSeparator = " / ";

bool is_control(unsigned char byte) noexcept { return byte < 0x20 || byte == 0x7f; }

bool is_continuation(char byte) noexcept {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

bool has_control(std::string_view text) noexcept {
    for (char c : text) {
        if (is_control(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

std::string_view text_of(const std::optional<std::string>& field) noexcept {
    return field ? std::string_view(*field) : std::string_view();
}

// A line break (LF, CR LF or a lone CR) becomes "\n", so that no value can
// start a line of its own: such a line would carry no keyword, and a lone
// "." would end a text-protocol submission early.
bool escape_value(std::string_view value, std::string& out) {
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte == '\r' || byte == '\n') {
            if (byte == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (is_control(byte)) {
            return false;
        } else {
            out += value[i];
        }
    }
    return true;
}

// The bytes of the UTF-8 character at i. A stray continuation byte or a
// cut-short sequence counts on its own, so any value has cuts.
std::size_t character_length(std::string_view text, std::size_t i) noexcept {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t expected = 1;
    if (lead >= 0xf0 && lead < 0xf8) {
        expected = 4;
    } else if (lead >= 0xe0 && lead < 0xf0) {
        expected = 3;
    } else if (lead >= 0xc0 && lead < 0xe0) {
        expected = 2;
    }
    std::size_t length = 1;
    while (length < expected && i + length < text.size() && is_continuation(text[i + length])) {
        ++length;
    }
    return length;
}

// The bytes from i that a line must not be cut inside: an escape (a
// backslash and the whole character after it) or one UTF-8 character.
std::size_t unit_length(std::string_view text, std::size_t i) noexcept {
    if (text[i] == '\\' && i + 1 < text.size()) return 1 + character_length(text, i + 1);
    return character_length(text, i);
}

bool is_inside_separator(std::string_view text, std::size_t cut) noexcept {
    for (std::size_t back = 1; back < kSeparator.size(); ++back) {
        if (cut >= back && text.compare(cut - back, kSeparator.size(), kSeparator) == 0) {
            return true;
        }
    }
    return false;
}

// Where the first line of a long value ends: the last cut within room
// bytes, preferring one outside every " / " (the title reader splits at
// the separator on each line, so it must arrive whole).
std::size_t first_cut(std::string_view value, std::size_t room) noexcept {
    std::size_t best = 0;
    std::size_t any = 0;
    std::size_t pos = 0;
    while (pos < value.size()) {
        pos += unit_length(value, pos);
        if (pos > room) break;
        any = pos;
        if (!is_inside_separator(value, pos)) best = pos;
    }
    // Only a value made of nothing but overlapping separators has no such
    // cut; it is cut anyway rather than written over-long.
    if (best == 0) best = any;
    return best;
}

// One line "keyword" + value, or several with the same keyword, each at
// most kMaxRecordLineBytes long; the reader joins them without separator.
void append_value_lines(std::string& out, std::string_view keyword, std::string_view value) {
    const std::size_t room = lumo::kMaxRecordLineBytes - keyword.size();
    do {
        std::size_t take = value.size();
        if (take > room) take = first_cut(value, room);
        out += keyword;
        out += value.substr(0, take);
        out += '\n';
        value.remove_prefix(take);
    } while (!value.empty());
}

template <class... Args>
void append_format(std::string& out, const char* format, Args... args) {
    char piece[64];
    const int length = std::snprintf(piece, sizeof piece, format, args...);
    if (length > 0) out.append(piece, static_cast<std::size_t>(length));
}

class RecordWriter {
  public:
    explicit RecordWriter(std::string& out) : out_(out) {}

    // False when the value cannot be written (a control byte).
    bool value(std::string_view keyword, std::string_view text) {
        if (!escape_value(text, escaped_)) return refuse(keyword, "holds a control character");
        append_value_lines(out_, keyword, escaped_);
        return true;
    }

    // "artist / title", or the title alone when there is no artist.
    bool title(std::string_view keyword, const std::string* artist, std::string_view title) {
        joined_.clear();
        if (artist) {
            joined_ += *artist;
            joined_ += kSeparator;
        }
        joined_ += title;
        return value(keyword, joined_);
    }

    // The reader replaces the genre with each DGENRE line instead of
    // joining them, so a genre has to fit on one line.
    bool genre(std::string_view text) {
        constexpr std::string_view kKeyword = "DGENRE=";
        if (!escape_value(text, escaped_)) return refuse(kKeyword, "holds a control character");
        if (kKeyword.size() + escaped_.size() > lumo::kMaxRecordLineBytes) {
            return refuse(kKeyword, "does not fit on one line");
        }
        append_value_lines(out_, kKeyword, escaped_);
        return true;
    }

  private:
    static bool refuse(std::string_view keyword, const char* why) {
        lumo::log(LUMO_LOG_DEBUG, "...%.*s value %s", static_cast<int>(keyword.size() - 1),
                  keyword.data(), why);
        return false;
    }

    std::string& out_;
    std::string escaped_;
    std::string joined_;
};

std::string track_keyword(const char* prefix, int number) {
    std::string keyword = prefix;
    keyword += std::to_string(number);
    keyword += '=';
    return keyword;
}

const char* genre_of_category(int32_t category) noexcept {
    const char* word = lumo::category_word(category);
    return word ? word : lumo::category_word(LUMO_CAT_INVALID);
}

}  // namespace

namespace lumo {

bool render_record(const Connection& conn, const lumo_disc_s& disc, std::string& out) {
    out.clear();
    // The client's name sits in a comment line, which has no escape.
    if (has_control(conn.client.cname) || has_control(conn.client.cversion)) {
        log(LUMO_LOG_DEBUG, "...client name holds a control character");
        return false;
    }
    out += "# xmcd\n#\n";
    out += "# Track frame offsets:\n";
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        append_format(out, "#    %8d\n", static_cast<int>(track->frame_offset));
    }
    append_format(out, "#\n# Disc length: %6u seconds\n", static_cast<unsigned>(disc.length));
    append_format(out, "#\n# Revision: %8u\n", static_cast<unsigned>(disc.revision));
    out += "# Submitted via: ";
    out += conn.client.cname;
    out += ' ';
    out += conn.client.cversion;
    out += "\n#\n";
    append_format(out, "DISCID=%08x\n", static_cast<unsigned>(disc.discid));

    RecordWriter writer(out);
    // The disc title always has both parts.
    const std::string no_artist;
    if (!writer.title("DTITLE=", disc.artist ? &*disc.artist : &no_artist, text_of(disc.title))) {
        return false;
    }
    if (disc.year != 0) {
        append_format(out, "DYEAR=%u\n", static_cast<unsigned>(disc.year));
    } else {
        out += "DYEAR=\n";
    }
    const bool has_genre = disc.genre && !disc.genre->empty();
    if (!writer.genre(has_genre ? std::string_view(*disc.genre)
                                : genre_of_category(disc.category))) {
        return false;
    }
    int number = 0;
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        const std::string* artist = track->artist ? &*track->artist : nullptr;
        if (!writer.title(track_keyword("TTITLE", number++), artist, text_of(track->title))) {
            return false;
        }
    }
    if (!writer.value("EXTD=", text_of(disc.ext_data))) return false;
    number = 0;
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        if (!writer.value(track_keyword("EXTT", number++), text_of(track->ext_data))) return false;
    }
    out += "PLAYORDER=\n";
    return true;
}

int render_record_into(Connection* conn, char* buf, int size, const lumo_disc_s& disc) {
    std::string record;
    if (!render_record(*conn, disc, record) || record.size() > INT_MAX) {
        record_error(conn, LUMO_ERR_INVALID);
        return -1;
    }
    // As snprintf: what fits, always terminated, and the full length.
    if (size > 0) {
        const std::size_t copied = std::min(record.size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(buf, record.data(), copied);
        buf[copied] = '\0';
    }
    conn->errnum = LUMO_ERR_OK;
    return static_cast<int>(record.size());
}

}  // namespace lumo
