/*
 * Builds the query text of a search and turns the lines of its result page into Match entries.
 * SearchResults::add_line() cuts a line at its first NUL, has find_search_links() locate the links
 * and hands them to add_result(), which appends to the caller's list. LinkScanner tries the links
 * from right to left, a hit narrowing the window for the next, and the hits are then put back in
 * line order. That order matters, since a link with markup in its text inherits artist and title
 * from the result before it.
 */
#include "record_search_page.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>

#include "text_entities.h"
#include "text_numbers.h"

namespace {

constexpr std::string_view kLinkStart = "/freedb_search_fmt.php?cat=";
constexpr std::string_view kIdStart = "&id=";
constexpr std::string_view kTextStart = "\">";
constexpr std::string_view kLinkEnd = "</a>";
constexpr std::string_view kSeparator = " / ";
constexpr std::size_t kNone = std::string_view::npos;

// The pattern's classes in the C locale: the page's markup is ASCII.
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_xdigit(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives from itself for an empty run, which match() takes as a missing field, and end when the run
// fills the whole range.
template <class Predicate>
std::size_t run_end(std::string_view text, std::size_t from, std::size_t end, Predicate is_in) {
    while (from < end && is_in(text[from])) ++from;
    return from;
}

regmatch_t span(std::size_t from, std::size_t to) noexcept {
    regmatch_t m;
    m.rm_so = static_cast<regoff_t>(from);
    m.rm_eo = static_cast<regoff_t>(to);
    return m;
}

// The first occurrence of c at or after from. Links are tried from the
// right, so each query starts left of the one before; the answer for the
// part already searched is kept, which keeps a whole line linear.
class FirstAfter {
  public:
    FirstAfter(std::string_view text, char c) noexcept : text_(text), c_(c), from_(text.size()) {}

    // Only the bytes between from and from_ are scanned; without a hit there, the kept answer is
    // still the first one. For '<' in "a<b<", find(2) gives 3, and find(0) after it scans two
    // bytes and gives 1. A from to the right of from_ is searched afresh and leaves the kept
    // answer alone.
    std::size_t find(std::size_t from) noexcept {
        if (from > from_) return text_.find(c_, from);
        if (from < from_) {
            const void* hit = std::memchr(text_.data() + from, c_, from_ - from);
            if (hit)
                found_ = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
            from_ = from;
        }
        return found_;
    }

  private:
    std::string_view text_;
    char c_;
    std::size_t from_;
    std::size_t found_ = kNone;
};

struct LinePositions {
    std::vector<std::size_t> starts;  // of kLinkStart
    std::vector<std::size_t> ends;    // of kLinkEnd, ascending
};

std::vector<std::size_t> occurrences(std::string_view line, std::string_view word) {
    std::vector<std::size_t> found;
    for (std::size_t at = line.find(word); at != kNone; at = line.find(word, at + 1)) {
        found.push_back(at);
    }
    return found;
}

class LinkScanner {
  public:
    explicit LinkScanner(std::string_view line)
        : line_(line),
          ends_(occurrences(line, kLinkEnd)),
          first_lt_(line, '<'),
          first_gt_(line, '>') {}

    // The link starting at start, when all of it lies before window_end
    // (the start of the link to its right that was taken).
    bool match(std::size_t start, std::size_t window_end, lumo::SearchLink& link) {
        // The caller reuses one SearchLink for all starts, so the slots of the previous link are
        // wiped before this link's form fills its own.
        for (regmatch_t& m : link) m.rm_so = m.rm_eo = -1;
        const std::size_t category = start + kLinkStart.size();
        // What must follow a run, '&' here and '"' after the ID, is outside the run's own class.
        // The longest run is therefore the only one that can match, and no shorter one needs a
        // try.
        const std::size_t category_end = run_end(line_, category, window_end, is_alpha);
        if (category_end == category || !has(category_end, kIdStart, window_end)) return false;
        const std::size_t id = category_end + kIdStart.size();
        const std::size_t id_end = run_end(line_, id, window_end, is_xdigit);
        if (id_end == id || !has(id_end, kTextStart, window_end)) return false;
        const std::size_t text = id_end + kTextStart.size();
        if (!match_plain_text(text, window_end, link) && !match_markup(text, window_end, link)) {
            return false;
        }
        // Slot 0 covers the whole window, not just the link. Slot 1 is the text left of the link,
        // the same range that becomes the next window.
        link[0] = span(0, window_end);
        link[1] = span(0, start);
        link[2] = span(category, category_end);
        link[3] = span(id, id_end);
        return true;
    }

  private:
    bool has(std::size_t at, std::string_view word, std::size_t window_end) const noexcept {
        return at + word.size() <= window_end && line_.compare(at, word.size(), word) == 0;
    }

    // "([^<]+) / ([^<]+)" or "[^<]+", then "</a>". The pattern prefers the
    // first form and, within it, the last " / " that leaves both parts
    // non-empty.
    bool match_plain_text(std::size_t text, std::size_t window_end, lumo::SearchLink& link) {
        const std::size_t text_end = first_lt_.find(text);
        // first_lt_ searches the whole line, so its '<' may lie beyond the window; has() refuses
        // that by wanting the complete "</a>" before window_end.
        if (text_end == kNone || text_end == text || !has(text_end, kLinkEnd, window_end)) {
            return false;
        }
        link[4] = span(text, text_end);
        const std::string_view body = line_.substr(text, text_end - text);
        std::size_t separator = kNone;
        // The search starts one byte short of the last place a separator fits, so something is
        // left for the title. "A / B / C" has 9 bytes, rfind starts at 5 and finds the second
        // separator: artist "A / B", title "C". In "AC / " the separator at 2 is past the limit of
        // 1, so the text stays whole in slot 8. A hit at 0 would leave the artist empty and is
        // dropped.
        if (body.size() >= kSeparator.size() + 2) {
            separator = body.rfind(kSeparator, body.size() - kSeparator.size() - 1);
            if (separator == 0) separator = kNone;
        }
        if (separator == kNone) {
            link[8] = link[4];
        } else {
            link[5] = link[4];
            link[6] = span(text, text + separator);
            link[7] = span(text + separator + kSeparator.size(), text_end);
        }
        return true;
    }

    // "[^>]*>([[:digit:]]+)<.*" then "</a>"; the ".*" runs to the last
    // "</a>" of the window.
    bool match_markup(std::size_t text, std::size_t window_end, lumo::SearchLink& link) {
        const std::size_t tag_end = first_gt_.find(text);
        if (tag_end == kNone || tag_end >= window_end) return false;
        const std::size_t number = tag_end + 1;
        const std::size_t number_end = run_end(line_, number, window_end, is_digit);
        // The digits must fill the space between '>' and the next '<'; "<b>12 x</b>" fails at the
        // blank.
        if (number_end == number || number_end >= window_end || line_[number_end] != '<') {
            return false;
        }
        // Keeps the unsigned subtraction below from wrapping around.
        if (window_end < kLinkEnd.size()) return false;
        // ends_ is ascending, so the entry before the upper bound is the last "</a>" that lies
        // wholly inside the window.
        auto after = std::upper_bound(ends_.begin(), ends_.end(), window_end - kLinkEnd.size());
        if (after == ends_.begin()) return false;
        const std::size_t close = *std::prev(after);
        // The '<' after the number is used up by the pattern, so it can't also open the closing
        // tag. In "<b>12</b></a>" the number ends at 5 and the close at 9 passes; with "</a>"
        // directly after the number alone, close equals number_end and the link is refused.
        if (close < number_end + 1) return false;
        link[4] = span(text, close);
        link[9] = link[4];
        link[10] = span(number, number_end);
        return true;
    }

    std::string_view line_;
    std::vector<std::size_t> ends_;
    FirstAfter first_lt_;
    FirstAfter first_gt_;
};

}  // namespace

namespace lumo {

// All bits set means no restriction and gives "YES"; any other mask gives "NO" and then names its
// choices. With only SEARCH_ARTIST and all categories the text is
// "&allfields=NO&fields=artist&allcats=YES&grouping=cats". An empty mask gives a bare "NO".
std::string search_param_str(const lumo_search_params_t& params) {
    constexpr uint32_t kAll = 0xffffffffu;
    std::string text = "&allfields=";
    if (params.fields == kAll) {
        text += "YES";
    } else {
        text += "NO";
        if (params.fields & SEARCH_ARTIST) text += "&fields=artist";
        if (params.fields & SEARCH_TITLE) text += "&fields=title";
        if (params.fields & SEARCH_TRACK) text += "&fields=track";
        if (params.fields & SEARCH_OTHER) text += "&fields=rest";
    }
    text += "&allcats=";
    if (params.cats == kAll) {
        text += "YES";
    } else {
        text += "NO";
        // Each category's number is also its bit position in the mask and its index in
        // kCategoryWords, so the three have to stay in step.
        for (int category = LUMO_CAT_DATA; category < LUMO_CAT_INVALID; ++category) {
            if (params.cats & (1u << category)) {
                text += "&cats=";
                text += kCategoryWords[category];
            }
        }
    }
    text += "&grouping=cats";
    return text;
}

std::vector<SearchLink> find_search_links(std::string_view line) {
    std::vector<SearchLink> links;
    if (line.size() >= static_cast<std::size_t>(INT_MAX)) return links;
    const std::vector<std::size_t> starts = occurrences(line, kLinkStart);
    if (starts.empty()) return links;
    LinkScanner scanner(line);
    // As the pattern does: the last link of the window whose text matches
    // is taken, and the window shrinks to the text before it.
    std::size_t window_end = line.size();
    SearchLink link;
    // A start that fails leaves window_end alone, so the next link to the left may still reach
    // over it.
    for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
        if (scanner.match(*start, window_end, link)) {
            links.push_back(link);
            window_end = *start;
        }
    }
    std::reverse(links.begin(), links.end());
    return links;
}

SearchResults::Status SearchResults::add_line(std::string_view line) {
    line = line.substr(0, std::min(line.size(), line.find('\0')));
    try {
        for (const SearchLink& link : find_search_links(line)) {
            // Tested before adding, so a line that fills the list exactly still returns kOk.
            // Entries the list held before this page count too.
            if (matches_.size() >= static_cast<std::size_t>(kMaxMatches)) return Status::kFull;
            const Status status = add_result(line, link);
            if (status != Status::kOk) return status;
        }
    } catch (const std::bad_alloc&) {
        return Status::kOutOfMemory;
    }
    return Status::kOk;
}

SearchResults::Status SearchResults::add_result(std::string_view line, const SearchLink& link) {
    // Only for slots known to be set: a -1 would become a huge offset, and substr() would throw
    // std::out_of_range, which add_line() doesn't catch.
    auto part = [&](std::size_t idx) {
        const regmatch_t& m = link[idx];
        return std::string(line.substr(static_cast<std::size_t>(m.rm_so),
                                       static_cast<std::size_t>(m.rm_eo - m.rm_so)));
    };
    // Starts as a copy, so what isn't assigned below carries over. has_result_ keeps a page's
    // first result from inheriting from entries already in the list.
    Match result = has_result_ ? matches_.back() : Match();
    const std::string category = part(2);
    result.category = category_of_word(category);
    result.genre = category;
    result.discid = parse_hex(part(3));
    // The page is HTML: "Simon &amp; Garfunkel" is what the record says
    // as "Simon & Garfunkel".
    if (link[6].rm_so >= 0) {
        // Decoding comes after the split, so characters it produces can't act as a separator.
        result.artist = decode_entities(part(6));
        result.title = decode_entities(part(7));
    } else if (link[8].rm_so >= 0) {
        // Without a separator the one name serves as both artist and title.
        const std::string name = decode_entities(part(8));
        result.artist = name;
        result.title = name;
    }
    matches_.push_back(std::move(result));
    has_result_ = true;
    return Status::kOk;
}

}  // namespace lumo
