// Feeds arbitrary result pages, line by line, to the search-page parser,
// and checks on every short line that the one-scan link finder agrees
// with the pattern applied the way it was meant: to the line, then again
// to the text before the link it found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/lumo_disc.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_regex.h"
#include "record_search_page.h"

namespace {

// Bounded so that the pattern's own cost (and the recursion) stays small.
constexpr std::size_t kCompareLimit = 4096;

void links_by_pattern(const std::string& text, std::vector<lumo::SearchLink>& found) {
    lumo::SearchLink link;
    if (regexec(REGEX_TEXT_SEARCH, text.c_str(), link.size(), link.data(), 0) != 0) return;
    links_by_pattern(text.substr(0, static_cast<std::size_t>(link[1].rm_eo)), found);
    found.push_back(link);
}

bool same(const lumo::SearchLink& a, const lumo::SearchLink& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].rm_so != b[i].rm_so || a[i].rm_eo != b[i].rm_eo) return false;
    }
    return true;
}

void compare_with_pattern(std::string_view line) {
    const std::string text(line.substr(0, line.find('\0')));
    if (text.size() > kCompareLimit) return;
    std::vector<lumo::SearchLink> expected;
    links_by_pattern(text, expected);
    const std::vector<lumo::SearchLink> found = lumo::find_search_links(text);
    if (found.size() != expected.size()) std::abort();
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!same(found[i], expected[i])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        liblumo_init();
        return true;
    }();
    (void)started;
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    std::vector<lumo::Match> matches;
    lumo::SearchResults results(matches);
    std::size_t from = 0;
    while (from <= page.size()) {
        std::size_t end = page.find('\n', from);
        if (end == std::string_view::npos) end = page.size();
        const std::string_view line = page.substr(from, end - from);
        compare_with_pattern(line);
        if (results.add_line(line) != lumo::SearchResults::Status::kOk) break;
        from = end + 1;
    }
    return 0;
}
