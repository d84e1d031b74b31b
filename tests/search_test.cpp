// The text search: the request's parameter string, the result page's
// links, and lumo_search on each connection's own search link to the
// server lumo_search_conn names, directly and through a proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <regex.h>
#include <string>
#include <thread>
#include <vector>

#include "cache_support.h"
#include "handles.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_regex.h"
#include "cmd_conn.h"
#include "script_server.h"
#include "record_search_page.h"
#include "tinyproxy.h"

namespace {

using lumo_test::LogCapture;
using lumo_test::ScriptServer;

using Conn = lumo_test::ConnPtr;
using Disc = lumo_test::DiscPtr;

// The query is inserted as it stands, so a test can pass broken ids, and the text may hold markup
// or entities.
std::string link(const std::string& query, const std::string& text) {
    return "<a href=\"http://www.freedb.org/freedb_search_fmt.php?" + query + "\">" + text + "</a>";
}

std::string row(const std::string& cells) { return "<tr><td>" + cells + "</td></tr>"; }

// A match flattened into plain strings, so that tables can be written as literals and compared
// field by field.
struct Result {
    std::string category;
    std::string genre;
    uint32_t discid;
    std::string artist;
    std::string title;
};

std::string text(const char* value) { return lumo_test::text(value); }

// Merges each match into a new disc, so nothing can pass from one result to the next here. An
// artist repeated across results must already be in the match that the parser built.
std::vector<Result> results_of(const std::vector<lumo::Match>& matches) {
    std::vector<Result> results;
    for (const lumo::Match& match : matches) {
        Disc one(lumo_disc_new());
        lumo::merge_match(*one, match);
        const lumo_disc_t* disc = one.get();
        results.push_back({lumo_disc_get_category_str(disc), text(lumo_disc_get_genre(disc)),
                           lumo_disc_get_discid(disc), text(lumo_disc_get_artist(disc)),
                           text(lumo_disc_get_title(disc))});
    }
    return results;
}

void expect_results(const std::vector<Result>& actual, const std::vector<Result>& expected,
                    const std::string& name) {
    // The loop indexes both lists, so a difference in size has to end the helper first.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].category, expected[i].category) << name << " #" << i;
        EXPECT_EQ(actual[i].genre, expected[i].genre) << name << " #" << i;
        EXPECT_EQ(actual[i].discid, expected[i].discid) << name << " #" << i;
        EXPECT_EQ(actual[i].artist, expected[i].artist) << name << " #" << i;
        EXPECT_EQ(actual[i].title, expected[i].title) << name << " #" << i;
    }
}

std::vector<Result> parse_page(const std::vector<std::string>& lines) {
    std::vector<lumo::Match> matches;
    // One parser takes the whole page, because a link with a bare number as its text reuses the
    // names of the result before it, even from an earlier line.
    lumo::SearchResults results(matches);
    for (const std::string& line : lines) {
        EXPECT_EQ(results.add_line(line), lumo::SearchResults::Status::kOk);
    }
    return results_of(matches);
}

// The pattern applied as it was meant: to the line, then again to the text
// before the link it found.
void links_by_pattern(const std::string& line, std::vector<lumo::SearchLink>& found) {
    lumo::SearchLink match;
    // The end of the recursion: no link is left in this stretch of text.
    if (regexec(REGEX_TEXT_SEARCH, line.c_str(), match.size(), match.data(), 0) != 0) return;
    // The pattern finds the last link of the line, and slot 1 ends where that link begins.
    // Recursing before the push gives the links from left to right. For a line with a rock and
    // then a misc link, misc is matched first, rock is found in the text before it, and rock is
    // stored first. The shortened text starts at the same place as the line, so its offsets hold
    // for the whole line.
    links_by_pattern(line.substr(0, static_cast<std::size_t>(match[1].rm_eo)), found);
    found.push_back(match);
}

void expect_same_as_pattern(const std::string& line) {
    std::vector<lumo::SearchLink> expected;
    links_by_pattern(line, expected);
    const std::vector<lumo::SearchLink> found = lumo::find_search_links(line);
    ASSERT_EQ(found.size(), expected.size()) << line;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Compares every slot, including the -1 offsets of those that took no part, so the search
        // and the pattern must also agree on which alternative matched.
        for (std::size_t slot = 0; slot < lumo::kSearchSlots; ++slot) {
            EXPECT_EQ(found[i].at(slot).rm_so, expected[i].at(slot).rm_so) << line << " " << slot;
            EXPECT_EQ(found[i].at(slot).rm_eo, expected[i].at(slot).rm_eo) << line << " " << slot;
        }
    }
}

class SearchPage : public ::testing::Test {
  protected:
    // expect_same_as_pattern runs the global pattern directly, so the library has to be set up
    // before the first line is checked.
    void SetUp() override { liblumo_init(); }
};

// ---------------------------------------------------------------------
// The parameter string

TEST(SearchParams, BuildsTheParameterString) {
    struct Case {
        const char* name;
        uint32_t fields;
        uint32_t cats;
        const char* expected;
    };
    // The categories are a bit mask. A full mask becomes allcats=YES without a list, an empty one
    // allcats=NO without a list, and in between the names follow in the library's order: jazz
    // comes before rock although the case names rock first.
    const Case cases[] = {
        {"defaults", SEARCH_ARTIST | SEARCH_TITLE, 0xffffffffu,
         "&allfields=NO&fields=artist&fields=title&allcats=YES&grouping=cats"},
        {"all fields, rock and jazz", static_cast<uint32_t>(SEARCH_ALL),
         (1u << LUMO_CAT_ROCK) | (1u << LUMO_CAT_JAZZ),
         "&allfields=YES&allcats=NO&cats=jazz&cats=rock&grouping=cats"},
        {"track and other", SEARCH_TRACK | SEARCH_OTHER, 0xffffffffu,
         "&allfields=NO&fields=track&fields=rest&allcats=YES&grouping=cats"},
        {"no field, no category", SEARCH_NONE, 0, "&allfields=NO&allcats=NO&grouping=cats"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lumo::search_param_str({c.fields, c.cats}), c.expected) << c.name;
    }
    // Fields and categories are spelled out one by one for these masks, as the length shows: YES
    // for both would give 14 + 12 + 14 = 40 characters.
    const std::string longest = lumo::search_param_str({15, 0x7ff});
    EXPECT_EQ(longest.size(), 219u) << longest;
}

// ---------------------------------------------------------------------
// The page

struct LineCase {
    const char* name;
    std::vector<std::string> lines;
    // The results of all the lines together, in page order.
    std::vector<Result> expected;
};

TEST_F(SearchPage, GivesEachPageLineItsResults) {
    // A link text without " / " is used as both artist and title. A number in markup takes both
    // from the result before it, or leaves them unset when there is none. In the last case neither
    // "zz" as an id nor "<i>x</i>" as a text makes a link, so one result of three remains.
    // Entities that are unknown, zero or unfinished stay as written.
    const LineCase cases[] = {
        {"one link with artist and title",
         {row(link("cat=rock&id=0a0b0c0d", "Some Artist / Some Title"))},
         {{"rock", "rock", 0x0a0b0c0d, "Some Artist", "Some Title"}}},
        {"one link with one name",
         {row(link("cat=jazz&id=01020304", "Only Name"))},
         {{"jazz", "jazz", 0x01020304, "Only Name", "Only Name"}}},
        {"two links on one line",
         {row(link("cat=rock&id=0a0b0c0d", "A / B") + "</td><td>" +
              link("cat=misc&id=01020304", "C / D"))},
         {{"rock", "rock", 0x0a0b0c0d, "A", "B"}, {"misc", "misc", 0x01020304, "C", "D"}}},
        {"a link text with markup keeps the result before it",
         {row(link("cat=rock&id=0a0b0c0d", "A / B")),
          row(link("cat=blues&id=0f0f0f0f", "<b>2</b>"))},
         {{"rock", "rock", 0x0a0b0c0d, "A", "B"}, {"blues", "blues", 0x0f0f0f0f, "A", "B"}}},
        {"markup first on the page",
         {row(link("cat=blues&id=0f0f0f0f", "<b>2</b>"))},
         {{"blues", "blues", 0x0f0f0f0f, "<null>", "<null>"}}},
        {"no link", {"<tr><td>No entries found.</td></tr>", "<a href=\"/other.php\">x</a>"}, {}},
        {"three links in their order, markup in between",
         {link("cat=folk&id=1", "F / G") + link("cat=data&id=2", "<i>3</i>") +
          link("cat=newage&id=3", "N / O / P")},
         {{"folk", "folk", 1, "F", "G"},
          {"data", "data", 2, "F", "G"},
          {"newage", "newage", 3, "N / O", "P"}}},
        {"entities are decoded into UTF-8",
         {row(link("cat=folk&id=0a0b0c0d", "Simon &amp; Garfunkel / Caf&eacute; Songs"))},
         {{"folk", "folk", 0x0a0b0c0d, "Simon & Garfunkel", "Caf\xc3\xa9 Songs"}}},
        {"numeric references, the five of XML, and names that stay",
         {row(link("cat=rock&id=1", "&#233;&#xE9;&#X263A; &quot;&apos;&gt; / &foo; &#0; &amp"))},
         {{"rock", "rock", 1, "\xc3\xa9\xc3\xa9\xe2\x98\xba \"'>", "&foo; &#0; &amp"}}},
        {"a broken link is skipped",
         {link("cat=rock&id=0a", "A / B") + link("cat=jazz&id=zz", "C / D") +
          link("cat=misc&id=0b", "<i>x</i>")},
         {{"rock", "rock", 0x0a, "A", "B"}}},
    };
    for (const LineCase& c : cases) {
        // Checks the values first and then, line by line, that the link search gives the same
        // offsets as the pattern.
        expect_results(parse_page(c.lines), c.expected, c.name);
        for (const std::string& line : c.lines) expect_same_as_pattern(line);
    }
}

TEST_F(SearchPage, FindsTheSameLinksAsThePattern) {
    // Edge cases of the pattern itself: empty parts, separators at either end, markup that does
    // not close as expected, and a link cut off before its last character. There are no expected
    // values, since the pattern decides what is right.
    const std::string lines[] = {
        link("cat=rock&id=0a", "x>5") + "y</a>",
        link("cat=rock&id=0a", "A / B / C"),
        link("cat=rock&id=0a", " / B"),
        link("cat=rock&id=0a", "A / "),
        link("cat=rock&id=0a", "A /  / B"),
        link("cat=rock&id=0a", "<b>2</a>"),
        link("cat=rock&id=0a", "A / B") + "5<br></a>",
        link("cat=rock&id=0a", "a<b>3</b>"),
        link("cat=rock&id=0a", "<b>2</b>") + " and " + link("cat=jazz&id=0b", "<b>3</b>"),
        "/freedb_search_fmt.php?cat=rock&id=0a\">A</a>/freedb_search_fmt.php?cat=x&id=1\">",
        "/freedb_search_fmt.php?cat=&id=0a\">A</a>",
        "/freedb_search_fmt.php?cat=rock&id=\">A</a>",
        "/freedb_search_fmt.php?cat=rock&id=0a\"></a>",
        "/freedb_search_fmt.php?cat=rock&id=0a\">A</a",
    };
    for (const std::string& line : lines) expect_same_as_pattern(line);
}

// The expected list is built next to the line. links_by_pattern would recurse 3000 levels deep
// here and copy the start of the line at each of them.
TEST_F(SearchPage, FindsEveryLinkOfALongLineInOrder) {
    std::string line = "<table>";
    std::vector<Result> expected;
    for (uint32_t i = 1; i <= 3000; ++i) {
        const std::string artist = "Artist " + std::to_string(i);
        // Eight hex digits and the closing NUL fit with room to spare.
        char id[16];
        std::snprintf(id, sizeof id, "%08x", i);
        line += row(link(std::string("cat=misc&id=") + id, artist + " / Album"));
        expected.push_back({"misc", "misc", i, artist, "Album"});
    }
    line += "</table>";
    // Makes sure the line is as long as the test needs, should the row or link text ever be
    // shortened.
    ASSERT_GT(line.size(), 200000u);
    expect_results(parse_page({line}), expected, "3000 links");
}

// ---------------------------------------------------------------------
// lumo_search

// Points the library's search connection at the scripted server for the
// test and puts it back afterwards.
class Search : public ::testing::Test {
  protected:
    // Runs after the member initialisers, which have saved the name and time-out of the search
    // connection before they are changed here.
    void SetUp() override {
        conn_.reset(lumo_new());
        ASSERT_NE(lumo_search_conn, nullptr);
        lumo_set_server_name(lumo_search_conn, "127.0.0.1");
        lumo_set_server_port(lumo_search_conn, server_.port());
        lumo_set_timeout(lumo_search_conn, 2);
        lumo_set_timeout(conn_.get(), 2);
        // Longer than the library's two seconds, so in a stuck exchange the library gives up first
        // and its own error is what the test sees.
        server_.set_step_timeout(std::chrono::seconds(3));
    }
    // lumo_search_conn is a global shared by the whole program, so a value left behind would send
    // later tests to a server that is gone.
    void TearDown() override {
        lumo_set_server_name(lumo_search_conn, saved_name_.c_str());
        lumo_set_server_port(lumo_search_conn, 80);
        lumo_set_timeout(lumo_search_conn, saved_timeout_);
        // Drops any proxy settings a search may have left on the shared connection, then sets the
        // port, here to 8080.
        lumo_search_conn->proxy = lumo::ProxySettings{};
        lumo_search_conn->proxy.port = 8080;
        lumo_http_enable(lumo_search_conn);
    }

    // Whether the connection's own search link was left open.
    bool search_link_is_open() const {
        // The link is missing until a search has made one, so both states count as not open.
        return conn_->search_link && conn_->search_link->link.is_open();
    }

    // The request line of link index, without its line end.
    std::string request_line(std::size_t index = 0) const {
        const std::vector<std::string> lines = server_.received_lines(index);
        // An empty string for a connection without input makes the comparison fail with a readable
        // message, where an index into an empty list would be undefined.
        return lines.empty() ? std::string() : lines[0];
    }

    // Declared first and therefore destroyed last, after the connection that talks to it.
    ScriptServer server_;
    Conn conn_;
    Disc disc_{lumo_disc_new()};
    // Initialised before saved_timeout_, and the order matters: the helper called here sets up the
    // library, so the next line finds lumo_search_conn in place.
    std::string saved_name_ = lumo_get_server_name(lumo_search_conn_or_new());
    unsigned saved_timeout_ = lumo_get_timeout(lumo_search_conn);

  private:
    // Member initialisers run before SetUp, so the library has to be started from within one of
    // them.
    static lumo_conn_t* lumo_search_conn_or_new() {
        liblumo_init();
        return lumo_search_conn;
    }
};

// PORT in text replaced by port.
std::string with_port(std::string text, uint16_t port) {
    // Replaces the first "PORT", four characters, and returns a text without it unchanged. The
    // tables need this because the port is not known until the server runs.
    const std::size_t at = text.find("PORT");
    if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
    return text;
}

// The request line for "blue moon" with the default fields and categories. The blank becomes a
// plus sign.
const char kBlueMoonRequest[] =
    "GET /freedb_search.php?words=blue+moon&allfields=NO&fields=artist&fields=title&allcats=YES"
    "&grouping=cats HTTP/1.0";

std::vector<std::string> result_page() {
    // Three links, of which the second has just a number as its text and so takes over the artist
    // and title of the first.
    return {"<html><body><table>", row(link("cat=rock&id=a50cc70c", "The Marcels / Blue Moon")),
            row(link("cat=rock&id=a50cc70d", "<font size=-1>2</font>")),
            row(link("cat=jazz&id=6b0e4808", "Billie Holiday / Blue Moon")),
            "</table></body></html>"};
}

TEST_F(Search, SendsTheRequestAndReturnsTheMatches) {
    server_.connection().http_reply(result_page());
    // A search returns the number of matches and puts the first one into the disc.
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "blue moon"), 3);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    ASSERT_TRUE(server_.wait_done());
    // Compares the complete bytes, so an extra header or a different line end would show.
    EXPECT_EQ(server_.received(0), std::string(kBlueMoonRequest) + "\r\nHost: 127.0.0.1:" +
                                       std::to_string(server_.port()) + "\r\n\r\n");
    // The search link is used for one request and closed afterwards.
    EXPECT_FALSE(search_link_is_open());

    EXPECT_EQ(lumo_disc_get_discid(disc_.get()), 0xa50cc70cu);
    EXPECT_STREQ(lumo_disc_get_artist(disc_.get()), "The Marcels");
    // The first match is already in the disc, so this call gives the second. The function returns
    // 1 for each further match and 0 when none is left, which makes two successful calls for three
    // matches.
    EXPECT_EQ(lumo_search_next(conn_.get(), disc_.get()), 1);
    EXPECT_EQ(lumo_disc_get_discid(disc_.get()), 0xa50cc70du);
    EXPECT_STREQ(lumo_disc_get_title(disc_.get()), "Blue Moon");
    EXPECT_EQ(lumo_search_next(conn_.get(), disc_.get()), 1);
    EXPECT_EQ(lumo_disc_get_category(disc_.get()), LUMO_CAT_JAZZ);
    EXPECT_STREQ(lumo_disc_get_artist(disc_.get()), "Billie Holiday");
    EXPECT_EQ(lumo_search_next(conn_.get(), disc_.get()), 0);
}

TEST_F(Search, SendsCategoriesAndFieldsOfTheCaller) {
    // The choice is made on the caller's connection and has to reach the request, although the
    // search runs over another link.
    lumo_search_set_fields(conn_.get(), static_cast<unsigned>(SEARCH_ALL));
    lumo_search_set_categories(conn_.get(), (1u << LUMO_CAT_ROCK) | (1u << LUMO_CAT_JAZZ));
    server_.connection().http_reply({});
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "moon"), 0);
    ASSERT_TRUE(server_.wait_done());
    EXPECT_EQ(request_line(),
              "GET /freedb_search.php?words=moon&allfields=YES&allcats=NO&cats=jazz&cats=rock"
              "&grouping=cats HTTP/1.0");
}

TEST_F(Search, SendsTheWordsAsOneFormValue) {
    // A slash stays as it is, a blank becomes a plus and a real plus becomes %2B, so the two
    // remain distinct. Two blanks give two plus signs, and the bytes of a UTF-8 character are
    // encoded one by one. The split literal keeps the "e" from being read as part of the hex
    // escape.
    const struct {
        const char* words;
        const char* value;
    } cases[] = {
        {"AC/DC & friends", "AC/DC+%26+friends"},
        {"100% = 1+1 #2", "100%25+%3D+1%2B1+%232"},
        {"M\xc3\xb6tley Cr\xc3\xbc"
         "e",
         "M%C3%B6tley+Cr%C3%BCe"},
        {"blue  moon", "blue++moon"},
    };
    // Queues one script per search, since each search opens its own connection. Script i then
    // belongs to case i.
    for (std::size_t i = 0; i < std::size(cases); ++i) server_.connection().http_reply({});
    for (const auto& c : cases) {
        EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), c.words), 0) << c.words;
    }
    ASSERT_TRUE(server_.wait_done());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(request_line(i), std::string("GET /freedb_search.php?words=") + cases[i].value +
                                       "&allfields=NO&fields=artist&fields=title&allcats=YES"
                                       "&grouping=cats HTTP/1.0");
    }
}

TEST_F(Search, RefusesWordsWithAControlByte) {
    LogCapture log;
    // Line ends, tabs, escape, DEL and other control bytes are refused wherever they stand in the
    // words.
    for (const char* words : {"blue\r\nmoon", "blue\nHost: evil", "moon\r", "blue\tmoon",
                              "blue\vmoon", "\x1b[2Jmoon", "moon\x7f", "moon\x01"}) {
        EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), words), -1);
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID);
    }
    // A missing argument fails in the same way. With no connection at all there is nowhere to
    // store an error code, so just the return value is checked.
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), nullptr), -1);
    EXPECT_EQ(lumo_search(conn_.get(), nullptr, "moon"), -1);
    EXPECT_EQ(lumo_search(nullptr, disc_.get(), "moon"), -1);
    // All of the calls above must fail before a connection is opened.
    EXPECT_EQ(server_.accepted(), 0u);
}

TEST_F(Search, GivesZeroForAPageWithoutLinks) {
    server_.connection().http_reply({"<html><body>", "<p>No entries found.</p>", "</body></html>"});
    // An empty result is a success: 0 with LUMO_ERR_OK, as opposed to -1 for a page that could not
    // be read.
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "zzzqqq"), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    EXPECT_EQ(static_cast<int>(conn_->matches.size()), 0);
    EXPECT_EQ(lumo_search_next(conn_.get(), disc_.get()), 0);
}

TEST_F(Search, FailsOnAnAnswerOtherThan200) {
    LogCapture log;
    const struct {
        int status;
        const char* detail;
    } cases[] = {{404, "HTTP/1.0 404 Not Found"},
                 {302, "HTTP/1.0 302 Found"},
                 {500, "HTTP/1.0 500 Internal Server Error"}};
    for (const auto& c : cases) {
        // The body holds a valid result, so a search that ignored the status would return 1 here.
        server_.connection().http_reply({row(link("cat=rock&id=0a0b0c0d", "A / B"))}, c.status);
        EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "moon"), -1) << c.status;
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_SERVER_ERROR) << c.status;
        // The detail is the server's status line, word for word.
        EXPECT_STREQ(lumo_error_detail(conn_.get()), c.detail) << c.status;
        EXPECT_FALSE(search_link_is_open()) << c.status;
    }
}

// No page came: never an empty result with LUMO_ERR_OK.
TEST_F(Search, FailsWhenNoWholePageCame) {
    // The leading line end closes the head in front of it, so the raw answers below are complete
    // but for the fault they test.
    const std::string page = "\r\n" + row(link("cat=rock&id=0a0b0c0d", "A / B")) + "\r\n";
    // 70 KiB is above the 64 KiB limit for a head. Here a single line exceeds it, and in the next
    // text the sum of many short lines does.
    const std::string huge_head =
        "HTTP/1.0 200 OK\r\nX-Long: " + std::string(70 * 1024, 'x') + "\r\n";
    std::string many_headers = "HTTP/1.0 200 OK\r\n";
    while (many_headers.size() < 70 * 1024) many_headers += "X-Filler: yes\r\n";
    const struct {
        const char* name;
        std::string raw;
        // Keeps the connection open past the caller's time-out, so that the time limit and not a
        // close ends the search.
        bool stalls;
        int kept;  // results read before the failure stay in the list
        std::string detail;
    } cases[] = {
        {"closed without an answer", "", false, 0, "127.0.0.1 port PORT closed the connection"},
        {"a head of many lines over 64 KiB", many_headers + page, false, 0,
         "the answer head from 127.0.0.1 port PORT did not end"},
        {"a head line over 64 KiB", huge_head + page, false, 0,
         "the answer head from 127.0.0.1 port PORT did not end"},
        {"a head cut by the time-out", "HTTP/1.0 200 OK\r\nServer: slow\r\n", true, 0,
         "the answer head from 127.0.0.1 port PORT did not end"},
        // A body ends where the server closes; a stall means the page was cut.
        {"a page cut by the time-out", "HTTP/1.0 200 OK\r\n" + page, true, 1,
         "no answer from 127.0.0.1 port PORT within 1 s"},
    };
    // The caller's time-out bounds the search, not the template's.
    lumo_set_timeout(conn_.get(), 1);
    // If this value were used, the detail could not name 1 s and the stall of 1.5 s would not end
    // the search.
    lumo_set_timeout(lumo_search_conn, 30);
    LogCapture log;
    for (const auto& c : cases) {
        lumo_test::Script& script = server_.connection().read_http_request();
        if (!c.raw.empty()) script.send_raw(c.raw);
        // Half a second longer than the caller's limit, so the library gives up before the server
        // closes.
        if (c.stalls) script.stall(std::chrono::milliseconds(1500));
        script.close();
        EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "moon"), -1) << c.name;
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_UNEXPECTED_EOF) << c.name;
        EXPECT_EQ(std::string(lumo_error_detail(conn_.get())), with_port(c.detail, server_.port()))
            << c.name;
        EXPECT_EQ(static_cast<int>(conn_->matches.size()), c.kept) << c.name;
        EXPECT_FALSE(search_link_is_open()) << c.name;
        // No match was handed out by the failed search, so the walk starts at the first kept one:
        // one kept result gives one step, where a successful search would give none.
        int walked = 0;
        while (lumo_search_next(conn_.get(), disc_.get()) == 1) ++walked;
        EXPECT_EQ(walked, c.kept) << c.name;
    }
    EXPECT_TRUE(server_.wait_done());
}

// A page that never ends, one result line every 0.4 s: the caller's
// command time limit ends the search, not the per-wait time-out.
TEST_F(Search, CommandTimeLimitEndsAnEndlessPage) {
    // The reference stays bound to the one script, and the loop below goes on adding steps to it.
    lumo_test::Script& script =
        server_.connection().read_http_request().send_raw("HTTP/1.0 200 OK\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "%08x", 0x0a0b0c00u + static_cast<unsigned>(i));
        script.stall(std::chrono::milliseconds(400))
            .send_line(row(link(std::string("cat=rock&id=") + id, "A / B")));
    }
    // Longer than the 0.4 s between two lines, so this limit is never reached and cannot be what
    // ends the search.
    lumo_set_timeout(conn_.get(), 2);
    lumo_set_command_timeout(conn_.get(), 1);
    lumo_set_command_timeout(lumo_search_conn, 30);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "moon"), -1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // TearDown does not reset this value on the shared connection, so the test does it itself.
    lumo_set_command_timeout(lumo_search_conn, 60);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_STREQ(lumo_error_detail(conn_.get()), "command took longer than its limit of 1 s");
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 1.5);
    EXPECT_FALSE(search_link_is_open());
    int walked = 0;
    while (lumo_search_next(conn_.get(), disc_.get()) == 1) ++walked;
    // Lines leave after 0.4 s and 0.8 s, so about two fit into one second. The bounds allow one
    // more or less for a slow machine.
    EXPECT_GE(walked, 1);
    EXPECT_LE(walked, 3);
}

// The detail names where the search went, not the caller's own server.
TEST_F(Search, CopiesTheConnectErrorOfTheSearchConnection) {
    const uint16_t refused = lumo_test::refused_port();
    lumo_set_server_port(lumo_search_conn, refused);
    // A name that differs from the search server's, so the detail shows which of the two was used.
    lumo_set_server_name(conn_.get(), "cddb.example");
    LogCapture log;
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "moon"), -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_CONNECT);
    EXPECT_EQ(std::string(lumo_error_detail(conn_.get())),
              with_port("connect to 127.0.0.1 port PORT: Connection refused", refused));
    // A search that succeeds leaves none.
    lumo_set_server_port(lumo_search_conn, server_.port());
    server_.connection().http_reply(result_page());
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "blue moon"), 3);
    EXPECT_STREQ(lumo_error_detail(conn_.get()), "");
}

TEST_F(Search, MatchesALongLineWhole) {
    // Padding of 3000 bytes puts the first link past byte 3000 and the second past byte 6000, so
    // both are found only if the line is joined before it is searched.
    const std::string padding(3000, ' ');
    const std::string line = padding + row(link("cat=rock&id=0a0b0c0d", "Long / Line")) + padding +
                             row(link("cat=jazz&id=01020304", "Second / One"));
    ASSERT_GT(line.size(), 4 * 1024u);
    server_.connection().http_reply({"<table>", line, "</table>"});
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "long"), 2);
    expect_results(results_of(conn_->matches),
                   {{"rock", "rock", 0x0a0b0c0d, "Long", "Line"},
                    {"jazz", "jazz", 0x01020304, "Second", "One"}},
                   "long line");
}

TEST_F(Search, SkipsALineOverOneMebibyteWithAWarning) {
    // The limit is 1048576 bytes. The filler alone is ten bytes longer, and the link behind it
    // goes missing with the line.
    const std::string huge =
        std::string((1u << 20) + 10, 'x') + row(link("cat=misc&id=0b0b0b0b", "Lost / Link"));
    server_.connection().http_reply({row(link("cat=rock&id=0a0a0a0a", "First / One")), huge,
                                     row(link("cat=jazz&id=0c0c0c0c", "Last / One"))});
    LogCapture log;
    // The lines before and after the skipped one still count, so the search succeeds with two
    // results.
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "x"), 2);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    EXPECT_TRUE(log.has(LUMO_LOG_WARN, "skipping a search page line longer than 1048576 bytes"));
    expect_results(
        results_of(conn_->matches),
        {{"rock", "rock", 0x0a0a0a0a, "First", "One"}, {"jazz", "jazz", 0x0c0c0c0c, "Last", "One"}},
        "huge line");
}

TEST_F(Search, StopsAtTenThousandMatches) {
    std::vector<std::string> page;
    // Runs up to and including the limit, which makes one result more than is allowed.
    for (int i = 0; i <= lumo::kMaxMatches; ++i) {
        page.push_back(row(link("cat=misc&id=" + std::to_string(i + 1), "A / B")));
    }
    server_.connection().http_reply(page);
    LogCapture log;
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "x"), -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID_RESPONSE);
    // The search fails, but the matches stored before the limit was hit stay in the list.
    EXPECT_EQ(static_cast<int>(conn_->matches.size()), lumo::kMaxMatches);
    EXPECT_FALSE(search_link_is_open());
}

TEST_F(Search, TouchesNothingWithoutASearchConnection) {
    server_.connection().http_reply(result_page());
    ASSERT_EQ(lumo_search(conn_.get(), disc_.get(), "blue moon"), 3);
    // The shared pointer is put back directly after the one call that needs it missing, because
    // TearDown works through it.
    lumo_conn_t* saved = lumo_search_conn;
    lumo_search_conn = nullptr;
    LogCapture log;
    Disc other(lumo_disc_new());
    EXPECT_EQ(lumo_search(conn_.get(), other.get(), "moon"), -1);
    lumo_search_conn = saved;
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OUT_OF_MEMORY);
    // The failed call must not touch the earlier result list or the new disc.
    EXPECT_EQ(static_cast<int>(conn_->matches.size()), 3);
    EXPECT_EQ(lumo_disc_get_discid(other.get()), 0u);
    // The walk through the first search goes on with its second match, as if the failed call had
    // not happened.
    EXPECT_EQ(lumo_search_next(conn_.get(), disc_.get()), 1);
}

TEST_F(Search, CarriesTheCallersProxyOntoTheSearchConnection) {
    // The scripted server plays the proxy; the search server's name is
    // only ever written into the request.
    lumo_set_server_name(lumo_search_conn, "search.example");
    lumo_set_server_port(lumo_search_conn, 80);
    lumo_set_http_proxy_server_name(conn_.get(), "127.0.0.1");
    lumo_set_http_proxy_server_port(conn_.get(), server_.port());
    lumo_set_http_proxy_credentials(conn_.get(), "user", "pw");
    lumo_http_proxy_enable(conn_.get());
    server_.connection().http_reply(result_page());
    // For the second search, which reaches the same scripted server directly.
    server_.connection().http_reply({});
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "blue moon"), 3);
    conn_.reset();
    // A later search from a connection without a proxy goes straight to
    // the search server: nothing of the first, now gone, carries over.
    lumo_set_server_name(lumo_search_conn, "127.0.0.1");
    lumo_set_server_port(lumo_search_conn, server_.port());
    Conn plain(lumo_new());
    EXPECT_EQ(lumo_search(plain.get(), disc_.get(), "moon"), 0);
    ASSERT_TRUE(server_.wait_done());
    const std::vector<std::string> lines = server_.received_lines(0);
    ASSERT_GE(lines.size(), 3u);
    // Through a proxy the request line carries the full address of the search server, with its
    // port even though it is 80.
    EXPECT_EQ(lines[0],
              "GET http://search.example:80/freedb_search.php?words=blue+moon&allfields=NO"
              "&fields=artist&fields=title&allcats=YES&grouping=cats HTTP/1.0");
    EXPECT_EQ(lines[1], "Host: search.example:80");
    EXPECT_EQ(lines[2], "Proxy-Authorization: Basic dXNlcjpwdw==");
    const std::vector<std::string> direct = server_.received_lines(1);
    // The direct request starts with the path alone, and the loop below makes sure no credentials
    // came along.
    EXPECT_EQ(direct.at(0).rfind("GET /freedb_search.php?words=moon&", 0), 0u);
    for (const std::string& line : direct) {
        EXPECT_EQ(line.find("Proxy-Authorization"), std::string::npos) << line;
    }
}

// A proxy that never answers, or never accepts, costs the caller's
// time-out, not the template's.
TEST_F(Search, SilentProxyCostsTheCallersTimeOut) {
    ScriptServer silent;
    // The stall outlasts both time-outs, 2 s for the caller and 10 s for the shared connection.
    // The server's destructor cuts it short, so the test does not wait it out.
    silent.connection().read_http_request().stall(std::chrono::seconds(15));
    lumo_test::NonAcceptingPort never_accepts;
    const struct {
        const char* name;
        uint16_t port;
        lumo_error_t error;
        const char* detail;  // naming the proxy
    } cases[] = {
        {"accepts, never answers", silent.port(), LUMO_ERR_UNEXPECTED_EOF,
         "no answer from 127.0.0.1 port PORT within 2 s"},
        {"never accepts", never_accepts.port(), LUMO_ERR_CONNECT,
         "connect to 127.0.0.1 port PORT: timed out"},
    };
    // The two limits lie far apart so that the time measured below tells which one was applied.
    lumo_set_timeout(lumo_search_conn, 10);
    lumo_set_timeout(conn_.get(), 2);
    lumo_set_http_proxy_server_name(conn_.get(), "127.0.0.1");
    lumo_http_proxy_enable(conn_.get());
    LogCapture log;
    for (const auto& c : cases) {
        lumo_set_http_proxy_server_port(conn_.get(), c.port);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "moon"), -1) << c.name;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(lumo_errno(conn_.get()), c.error) << c.name;
        EXPECT_EQ(std::string(lumo_error_detail(conn_.get())), with_port(c.detail, c.port))
            << c.name;
        // The window around 2 s leaves slack on both sides and still excludes the 10 s limit.
        EXPECT_GE(seconds, 1.5) << c.name;
        EXPECT_LT(seconds, 4.0) << c.name;
    }
    // One accept means the search did not try the silent proxy again.
    EXPECT_EQ(silent.accepted(), 1u);
    // Nor did it fall back to the search server without the proxy.
    EXPECT_EQ(server_.accepted(), 0u);
}

TEST_F(Search, RunsThroughARealProxy) {
    lumo_test::TinyProxy proxy("user", "secret");
    lumo_set_http_proxy_server_name(conn_.get(), "127.0.0.1");
    lumo_set_http_proxy_server_port(conn_.get(), proxy.port());
    lumo_set_http_proxy_credentials(conn_.get(), "user", "secret");
    lumo_http_proxy_enable(conn_.get());
    server_.connection().http_reply(result_page());
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "blue moon"), 3) << proxy.log();
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    EXPECT_STREQ(lumo_disc_get_artist(disc_.get()), "The Marcels");
    ASSERT_TRUE(server_.wait_done());
    // The proxy has reduced the full address to a path before passing the request on.
    EXPECT_EQ(request_line().rfind("GET /freedb_search.php?words=blue+moon&", 0), 0u)
        << request_line();
}

TEST_F(Search, ReportsTheProxysRefusal) {
    lumo_set_http_proxy_server_name(conn_.get(), "127.0.0.1");
    // In this first part the scripted server plays the proxy and turns the request away with 407.
    lumo_set_http_proxy_server_port(conn_.get(), server_.port());
    lumo_http_proxy_enable(conn_.get());
    server_.connection().http_reply({"<html>Proxy Authentication Required</html>"}, 407);
    LogCapture log;
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "blue moon"), -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_PROXY_AUTH);
    EXPECT_STREQ(lumo_error_detail(conn_.get()), "HTTP/1.0 407 Proxy Authentication Required");

    // tinyproxy turns wrong credentials away with 401; which code that
    // gives is the session layer's business, that it fails is ours.
    lumo_test::TinyProxy proxy("user", "secret");
    lumo_set_http_proxy_server_port(conn_.get(), proxy.port());
    lumo_set_http_proxy_credentials(conn_.get(), "user", "wrong");
    EXPECT_EQ(lumo_search(conn_.get(), disc_.get(), "blue moon"), -1);
    EXPECT_NE(lumo_errno(conn_.get()), LUMO_ERR_OK) << proxy.log();
    // Still the one connection from the first part, so the real proxy did not pass the second
    // request on.
    EXPECT_EQ(server_.accepted(), 1u);
}

TEST_F(Search, ConnectionsOnThreadsSearchEachOnItsOwnLink) {
    constexpr int kThreads = 4;
    for (int i = 0; i < kThreads; ++i) server_.connection().http_reply(result_page());
    // A failed search returns -1, so -2 marks a thread that never stored a count.
    std::vector<int> counts(kThreads, -2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // A thread writes to its own element, and the vector keeps its size while they run, so no
        // lock is needed. The counts are read after all threads have been joined.
        threads.emplace_back([&counts, i] {
            Conn conn(lumo_new());
            Disc disc(lumo_disc_new());
            counts[static_cast<std::size_t>(i)] = lumo_search(conn.get(), disc.get(), "blue moon");
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int count : counts) EXPECT_EQ(count, 3);
    EXPECT_TRUE(server_.wait_done());
    // One connection per search: no link was shared between threads and none was opened twice.
    EXPECT_EQ(server_.accepted(), static_cast<std::size_t>(kThreads));
}

}  // namespace
