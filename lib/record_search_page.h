// The text search's request parameters and its result page, for code
// inside the library. Knows nothing of the network: the page arrives one
// line at a time.
#ifndef LUMO_RECORD_SEARCH_PAGE_H
#define LUMO_RECORD_SEARCH_PAGE_H

#include <array>
#include <cstddef>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/lumo_conn.h"
#include "record_disc.h"

namespace lumo {

// "&allfields=...&allcats=...&grouping=cats" for the search's fields and
// categories.
std::string search_param_str(const lumo_search_params_t& params);

// The sub-matches of REGEX_TEXT_SEARCH for one result link: 2 category, 3
// disc ID, 4 link text; 5 to 7 "artist / title"; 8 a text without " / ";
// 9 and 10 a text with markup around a number. Unused slots hold -1.
inline constexpr std::size_t kSearchSlots = 11;
using SearchLink = std::array<regmatch_t, kSearchSlots>;

// Every result link of a page line, in their order on the line, with the
// sub-matches REGEX_TEXT_SEARCH gives when it takes the last link of the
// line and then again of the text before it. Found by one scan instead, so
// that a long line full of links costs linear time. Nothing for a line of
// INT_MAX bytes or more, which no offset of regmatch_t can address.
std::vector<SearchLink> find_search_links(std::string_view line);

// Turns the result links of a page, line after line, into discs appended
// to a match list. A link text holding markup gives a result that keeps
// the artist and title of the result before it.
class SearchResults {
  public:
    enum class Status { kOk, kFull, kOutOfMemory };

    explicit SearchResults(std::vector<Match>& matches) noexcept : matches_(matches) {}

    // Adds a result for every link of the line (up to its first NUL byte,
    // as a C string ends there). kFull once the list holds
    // kMaxMatches results and the line has more; kOutOfMemory when a
    // result could not be made. Results added before stay in the list.
    Status add_line(std::string_view line);

  private:
    Status add_result(std::string_view line, const SearchLink& link);

    std::vector<Match>& matches_;
    bool has_result_ = false;  // this page's, the last in matches_
};

}  // namespace lumo

#endif
