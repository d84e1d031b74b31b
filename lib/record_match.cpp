#include "record_match.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace lumo {

namespace {

// [[:blank:]] in the "C" locale.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// As in the "C" locale, bytes past 0x7f belong to none of these classes.
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_xdigit(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_graph(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte > ' ' && byte < 0x7f;
}

// [0-9.] of a site's latitude and longitude.
bool is_coordinate(char c) noexcept { return is_digit(c) || c == '.'; }

bool is_north_south(char c) noexcept { return c == 'N' || c == 'S'; }

bool is_east_west(char c) noexcept { return c == 'E' || c == 'W'; }

// Whether text holds literal at pos. Not compare(): with the length it
// takes only known at run time, every keyword test was a memcmp call.
bool holds_at(std::string_view text, std::size_t pos, std::string_view literal) noexcept {
    return text.size() - pos >= literal.size() &&
           std::memcmp(text.data() + pos, literal.data(), literal.size()) == 0;
}

// A scan position in a line, which the patterns' pieces move forward.
class Cursor {
  public:
    explicit Cursor(std::string_view line) noexcept : line_(line) {}

    std::size_t pos() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ == line_.size(); }

    bool take(std::string_view literal) noexcept {
        if (!holds_at(line_, pos_, literal)) return false;
        pos_ += literal.size();
        return true;
    }
    template <class Pred>
    bool take_one(Pred is_in_class) noexcept {
        if (pos_ == line_.size() || !is_in_class(line_[pos_])) return false;
        ++pos_;
        return true;
    }
    // How many bytes of the class were taken.
    template <class Pred>
    std::size_t take_all(Pred is_in_class) noexcept {
        const std::size_t start = pos_;
        while (pos_ < line_.size() && is_in_class(line_[pos_])) ++pos_;
        return pos_ - start;
    }

  private:
    std::string_view line_;
    std::size_t pos_ = 0;
};

regoff_t offset(std::size_t pos) noexcept { return static_cast<regoff_t>(pos); }

void set(regmatch_t& slot, std::size_t start, std::size_t end) noexcept {
    slot.rm_so = offset(start);
    slot.rm_eo = offset(end);
}

void unset(regmatch_t& slot) noexcept { slot.rm_so = slot.rm_eo = -1; }

// Offsets must fit regoff_t; no line the reader sees comes near.
bool fits(std::string_view line) noexcept {
    return line.size() <= static_cast<std::size_t>(INT_MAX);
}

// "^<keyword>(.*)$": the value runs from the keyword to the end.
bool match_keyword_value(std::string_view line, std::string_view keyword, regmatch_t* m) noexcept {
    if (!fits(line) || !holds_at(line, 0, keyword)) return false;
    set(m[0], 0, line.size());
    set(m[1], keyword.size(), line.size());
    return true;
}

// "((.*) / (.*)|(.*))$" from start to the end of the line, into m[0..3]:
// leftmost-longest makes the first branch win whenever " / " occurs, and
// the longest first part puts the split at the last occurrence.
void match_title_value(std::string_view line, std::size_t start, regmatch_t* m) noexcept {
    set(m[0], start, line.size());
    const std::size_t separator = find_title_separator(line);
    if (separator != std::string_view::npos && separator >= start) {
        set(m[1], start, separator);
        set(m[2], separator + 3, line.size());
        unset(m[3]);
    } else {
        unset(m[1]);
        unset(m[2]);
        set(m[3], start, line.size());
    }
}

// "^#[[:blank:]]*<label>[[:blank:]]+([0-9]+)" with the digits into digits;
// an empty label drops the label and its blanks.
[[gnu::always_inline]] inline bool match_comment_number(Cursor& cursor, std::string_view label,
                                                        regmatch_t& digits) noexcept {
    if (!cursor.take("#")) return false;
    cursor.take_all(is_blank);
    if (!label.empty() && (!cursor.take(label) || cursor.take_all(is_blank) == 0)) return false;
    const std::size_t start = cursor.pos();
    if (cursor.take_all(is_digit) == 0) return false;
    set(digits, start, cursor.pos());
    return true;
}

// "^<keyword>([0-9]+)=" with the digits into digits; what follows is the
// value, which any text matches.
[[gnu::always_inline]] inline bool take_numbered_keyword(Cursor& cursor, std::string_view keyword,
                                                         regmatch_t& digits) noexcept {
    if (!cursor.take(keyword)) return false;
    const std::size_t start = cursor.pos();
    if (cursor.take_all(is_digit) == 0) return false;
    const std::size_t end = cursor.pos();
    if (!cursor.take("=")) return false;
    set(digits, start, end);
    return true;
}

// "([<class>]+)[[:blank:]]" with the run into run. No class used here
// holds a blank, so the run must go as far as the class does.
template <class Pred>
bool take_field(Cursor& cursor, Pred is_in_class, regmatch_t& run) noexcept {
    const std::size_t start = cursor.pos();
    if (cursor.take_all(is_in_class) == 0) return false;
    const std::size_t end = cursor.pos();
    if (!cursor.take_one(is_blank)) return false;
    set(run, start, end);
    return true;
}

// "([<letters>])([0-9.]+)[[:blank:]]" of a site's coordinate.
template <class Pred>
bool take_coordinate(Cursor& cursor, Pred is_hemisphere, regmatch_t& hemisphere,
                     regmatch_t& degrees) noexcept {
    const std::size_t start = cursor.pos();
    if (!cursor.take_one(is_hemisphere)) return false;
    set(hemisphere, start, cursor.pos());
    return take_field(cursor, is_coordinate, degrees);
}

// "[[:blank:]]*$" closing a header line of the given length.
[[gnu::always_inline]] inline bool ends_blank(Cursor& cursor, std::size_t length,
                                              regmatch_t& whole) noexcept {
    cursor.take_all(is_blank);
    if (!cursor.at_end()) return false;
    set(whole, 0, length);
    return true;
}

// The whole of "^#[[:blank:]]*<label>[[:blank:]]+([0-9]+)[[:blank:]]*$"
// (or of the label-less form) into m[0..1].
bool match_number_line(std::string_view line, std::string_view label, regmatch_t* m) noexcept {
    if (!fits(line)) return false;
    Cursor cursor(line);
    regmatch_t digits;
    if (!match_comment_number(cursor, label, digits) || !ends_blank(cursor, line.size(), m[0])) {
        return false;
    }
    m[1] = digits;
    return true;
}

}  // namespace

bool match_track_frame_offsets(std::string_view line, regmatch_t* m) noexcept {
    if (!fits(line)) return false;
    Cursor cursor(line);
    if (!cursor.take("#")) return false;
    cursor.take_all(is_blank);
    if (!cursor.take("Track frame offsets:")) return false;
    return ends_blank(cursor, line.size(), m[0]);
}

bool match_track_frame_offset(std::string_view line, regmatch_t* m) noexcept {
    return match_number_line(line, {}, m);
}

bool match_disc_length(std::string_view line, regmatch_t* m) noexcept {
    if (!fits(line)) return false;
    Cursor cursor(line);
    regmatch_t digits;
    if (!match_comment_number(cursor, "Disc length:", digits)) return false;
    // "( seconds)*" reports its last repetition. Blanks cannot start one,
    // so taking as many as there are is the only way to the end.
    regmatch_t seconds;
    unset(seconds);
    for (std::size_t start = cursor.pos(); cursor.take(" seconds"); start = cursor.pos()) {
        set(seconds, start, cursor.pos());
    }
    if (!ends_blank(cursor, line.size(), m[0])) return false;
    m[1] = digits;
    m[2] = seconds;
    return true;
}

bool match_disc_revision(std::string_view line, regmatch_t* m) noexcept {
    return match_number_line(line, "Revision:", m);
}

bool match_disc_title(std::string_view line, regmatch_t* m) noexcept {
    constexpr std::string_view kKeyword = "DTITLE=";
    if (!fits(line) || !holds_at(line, 0, kKeyword)) return false;
    set(m[0], 0, line.size());
    match_title_value(line, kKeyword.size(), m + 1);
    return true;
}

bool match_disc_year(std::string_view line, regmatch_t* m) noexcept {
    if (!fits(line)) return false;
    Cursor cursor(line);
    if (!cursor.take("DYEAR=")) return false;
    const std::size_t start = cursor.pos();
    cursor.take_all(is_digit);
    if (!cursor.at_end()) return false;
    set(m[0], 0, line.size());
    set(m[1], start, line.size());
    return true;
}

bool match_disc_genre(std::string_view line, regmatch_t* m) noexcept {
    return match_keyword_value(line, "DGENRE=", m);
}

bool match_disc_ext(std::string_view line, regmatch_t* m) noexcept {
    return match_keyword_value(line, "EXTD=", m);
}

bool match_track_title(std::string_view line, regmatch_t* m) noexcept {
    if (!fits(line)) return false;
    Cursor cursor(line);
    if (!take_numbered_keyword(cursor, "TTITLE", m[1])) return false;
    set(m[0], 0, line.size());
    match_title_value(line, cursor.pos(), m + 2);
    return true;
}

bool match_track_ext(std::string_view line, regmatch_t* m) noexcept {
    if (!fits(line)) return false;
    Cursor cursor(line);
    if (!take_numbered_keyword(cursor, "EXTT", m[1])) return false;
    set(m[0], 0, line.size());
    set(m[2], cursor.pos(), line.size());
    return true;
}

bool match_play_order(std::string_view line, regmatch_t* m) noexcept {
    return match_keyword_value(line, "PLAYORDER=", m);
}

bool match_query_line(std::string_view line, regmatch_t* m) noexcept {
    if (!fits(line)) return false;
    Cursor cursor(line);
    regmatch_t category;
    regmatch_t disc_id;
    if (!take_field(cursor, is_alpha, category) || !take_field(cursor, is_xdigit, disc_id)) {
        return false;
    }
    set(m[0], 0, line.size());
    m[1] = category;
    m[2] = disc_id;
    match_title_value(line, cursor.pos(), m + 3);
    return true;
}

bool match_site_line(std::string_view line, regmatch_t* m) noexcept {
    if (!fits(line)) return false;
    Cursor cursor(line);
    // Filled as the fields go by, handed out only once all of them did.
    regmatch_t found[kSiteLineSlots];
    if (!take_field(cursor, is_graph, found[1]) || !take_field(cursor, is_alpha, found[2]) ||
        !take_field(cursor, is_digit, found[3]) || !take_field(cursor, is_graph, found[4]) ||
        !take_coordinate(cursor, is_north_south, found[5], found[6]) ||
        !take_coordinate(cursor, is_east_west, found[7], found[8])) {
        return false;
    }
    set(found[0], 0, line.size());
    set(found[9], cursor.pos(), line.size());
    std::copy(found, found + kSiteLineSlots, m);
    return true;
}

}  // namespace lumo
