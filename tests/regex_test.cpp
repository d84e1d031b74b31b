/*
 * Checks the compiled patterns of the regex table and the getters that turn a sub-match into a
 * string, an int, a hex number or a float. The pattern tests run tables of sample lines through
 * check_case, which matches a line and compares the listed sub-matches by way of sub_text. The
 * patterns live in global handles that lumo_regex_init fills and lumo_regex_destroy sets back to
 * null, so a suite that matches lines has to compile them first. The getter tests need no pattern,
 * since they build the offsets by hand with around.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "handles.h"
#include "lumo/lumo_regex.h"

namespace {

// Holds the addresses of the global handles, not their values, so one table can be read before and
// after lumo_regex_init and lumo_regex_destroy and shows what the handles hold at that moment.
regex_t** const kHandles[] = {
    &REGEX_TRACK_FRAME_OFFSETS,
    &REGEX_TRACK_FRAME_OFFSET,
    &REGEX_DISC_LENGTH,
    &REGEX_DISC_REVISION,
    &REGEX_DISC_TITLE,
    &REGEX_DISC_YEAR,
    &REGEX_DISC_GENRE,
    &REGEX_DISC_EXT,
    &REGEX_TRACK_TITLE,
    &REGEX_TRACK_EXT,
    &REGEX_PLAY_ORDER,
    &REGEX_QUERY_MATCH,
    &REGEX_SITE,
    &REGEX_TEXT_SEARCH,
};

class Patterns : public testing::Test {
  protected:
    // Runs once for the suite, not once per test, so its tests share the compiled patterns and
    // must not release them.
    static void SetUpTestSuite() { lumo_regex_init(); }
    static void TearDownTestSuite() { lumo_regex_destroy(); }
};

// Sub-match expectations: nullptr stands for "did not take part".
struct Sub {
    int idx;
    const char* text;
};

struct MatchCase {
    const char* name;
    // Points at the global instead of copying it, because the tables are built before the suite
    // compiles the patterns. check_case reads the handle at the time of the match.
    regex_t* const* handle;
    // Number of entries handed to regexec, with slot 0 for the whole match included, so an index
    // in subs must stay below it. Zero asks for a plain yes or no.
    int slots;
    const char* line;
    bool matches;
    std::vector<Sub> subs;
};

std::string sub_text(const char* line, const regmatch_t* m, int idx) {
    // The getter hands out a heap copy, which FreePtr releases after the returned string has been
    // built from it.
    const lumo_test::FreePtr<char> copy(lumo_regex_get_string(line, m, idx));
    EXPECT_NE(copy, nullptr);
    return copy != nullptr ? copy.get() : "";
}

// A failed ASSERT leaves just this function, so one bad line does not keep the rest of its table
// from being checked.
void check_case(const MatchCase& c) {
    ASSERT_NE(*c.handle, nullptr) << c.name;
    std::vector<regmatch_t> m(static_cast<std::size_t>(c.slots));
    const int status = regexec(*c.handle, c.line, m.size(), m.data(), 0);
    ASSERT_EQ(status == 0, c.matches) << c.name;
    for (const Sub& s : c.subs) {
        const regmatch_t& sm = m[static_cast<std::size_t>(s.idx)];
        // The getter gives an empty string for an absent sub-match as well as for an empty one, so
        // the raw offset is looked at too: -1 means it took no part.
        if (s.text == nullptr) {
            EXPECT_EQ(sm.rm_so, -1) << c.name << " sub-match " << s.idx;
            EXPECT_EQ(sub_text(c.line, m.data(), s.idx), "") << c.name << " sub-match " << s.idx;
        } else {
            EXPECT_EQ(sub_text(c.line, m.data(), s.idx), s.text)
                << c.name << " sub-match " << s.idx;
        }
    }
}

// A title splits at its last " / ", so "A / B / C" gives "A / B" in slot 2 and "C" in slot 3.
// Without that separator, as in "A/B", both stay absent and slot 4 carries the text.
const MatchCase kRecordLines[] = {
    {"disc length", &REGEX_DISC_LENGTH, 2, "# Disc length: 3822", true, {{1, "3822"}}},
    {"disc length, seconds",
     &REGEX_DISC_LENGTH,
     2,
     "#Disc length:   3822 seconds",
     true,
     {{1, "3822"}}},
    {"disc length, no blank", &REGEX_DISC_LENGTH, 2, "# Disc length:3822", false, {}},
    {"disc length, carriage return", &REGEX_DISC_LENGTH, 2, "# Disc length: 3822\r", false, {}},
    {"year", &REGEX_DISC_YEAR, 2, "DYEAR=1998", true, {{1, "1998"}}},
    {"year, empty", &REGEX_DISC_YEAR, 2, "DYEAR=", true, {{1, ""}}},
    {"year, blank", &REGEX_DISC_YEAR, 2, "DYEAR= 1998", false, {}},
    {"year, lower case", &REGEX_DISC_YEAR, 2, "dyear=1998", false, {}},
    {"title, split at last",
     &REGEX_DISC_TITLE,
     5,
     "DTITLE=A / B / C",
     true,
     {{2, "A / B"}, {3, "C"}, {4, nullptr}}},
    {"title, no split",
     &REGEX_DISC_TITLE,
     5,
     "DTITLE=A/B",
     true,
     {{2, nullptr}, {3, nullptr}, {4, "A/B"}}},
    {"track title",
     &REGEX_TRACK_TITLE,
     6,
     "TTITLE12=X / Y",
     true,
     {{1, "12"}, {3, "X"}, {4, "Y"}, {5, nullptr}}},
    {"track title, plain",
     &REGEX_TRACK_TITLE,
     6,
     "TTITLE3=Planet Hell",
     true,
     {{1, "3"}, {3, nullptr}, {5, "Planet Hell"}}},
    {"frame offsets header", &REGEX_TRACK_FRAME_OFFSETS, 0, "# Track frame offsets:", true, {}},
    {"frame offsets header, tabs",
     &REGEX_TRACK_FRAME_OFFSETS,
     0,
     "#\tTrack frame offsets:\t ",
     true,
     {}},
    {"frame offset", &REGEX_TRACK_FRAME_OFFSET, 2, "#\t150", true, {{1, "150"}}},
    {"frame offset, text", &REGEX_TRACK_FRAME_OFFSET, 2, "# 150 frames", false, {}},
    {"revision", &REGEX_DISC_REVISION, 2, "# Revision: 7 ", true, {{1, "7"}}},
    {"genre", &REGEX_DISC_GENRE, 2, "DGENRE=Gothic Metal", true, {{1, "Gothic Metal"}}},
    {"disc ext", &REGEX_DISC_EXT, 2, "EXTD= YEAR: 2001", true, {{1, " YEAR: 2001"}}},
    {"track ext", &REGEX_TRACK_EXT, 3, "EXTT0=live", true, {{1, "0"}, {2, "live"}}},
    {"play order", &REGEX_PLAY_ORDER, 2, "PLAYORDER=", true, {{1, ""}}},
};

TEST_F(Patterns, RecordLines) {
    for (const auto& c : kRecordLines) check_case(c);
}

// In a search result slot 1 is the text before the link's path, which lets a caller look there for
// earlier links. A link text with a separator fills slots 6 and 7, while a number in markup such
// as "<b>2</b>" fills slots 9 and 10.
const MatchCase kServerLines[] = {
    {"query match",
     &REGEX_QUERY_MATCH,
     7,
     "rock 7a0a0b0c Metallica / Kill 'Em All",
     true,
     {{1, "rock"}, {2, "7a0a0b0c"}, {4, "Metallica"}, {5, "Kill 'Em All"}, {6, nullptr}}},
    {"query match, no artist",
     &REGEX_QUERY_MATCH,
     7,
     "misc 01020304 Untitled",
     true,
     {{1, "misc"}, {2, "01020304"}, {4, nullptr}, {6, "Untitled"}}},
    {"query match, bad id", &REGEX_QUERY_MATCH, 7, "rock 7g0a0b0c X", false, {}},
    {"site",
     &REGEX_SITE,
     10,
     "freedb.freedb.org cddbp 8880 - N000.00 W000.00 Random freedb server",
     true,
     {{1, "freedb.freedb.org"},
      {2, "cddbp"},
      {3, "8880"},
      {4, "-"},
      {5, "N"},
      {6, "000.00"},
      {7, "W"},
      {8, "000.00"},
      {9, "Random freedb server"}}},
    {"site, bad hemisphere",
     &REGEX_SITE,
     10,
     "a.example http 80 /cgi X12.5 E3.0 Somewhere",
     false,
     {}},
    {"search result",
     &REGEX_TEXT_SEARCH,
     11,
     "<tr><td><a href=\"http://www.freedb.org/freedb_search_fmt.php?cat=rock&id=7a0a0b0c\">"
     "Metallica / Kill 'Em All</a></td></tr>",
     true,
     {{1, "<tr><td><a href=\"http://www.freedb.org"},
      {2, "rock"},
      {3, "7a0a0b0c"},
      {4, "Metallica / Kill 'Em All"},
      {6, "Metallica"},
      {7, "Kill 'Em All"},
      {8, nullptr},
      {10, nullptr}}},
    {"search result, numbered",
     &REGEX_TEXT_SEARCH,
     11,
     "<a href=\"http://www.freedb.org/freedb_search_fmt.php?cat=misc&id=00000001\"><b>2</b></a>",
     true,
     {{2, "misc"}, {3, "00000001"}, {5, nullptr}, {8, nullptr}, {9, "<b>2</b>"}, {10, "2"}}},
    {"search, no link", &REGEX_TEXT_SEARCH, 11, "<p>No results</p>", false, {}},
};

TEST_F(Patterns, ServerLines) {
    for (const auto& c : kServerLines) check_case(c);
}

// Stands outside the Patterns fixture because it releases the shared patterns itself. The last
// destroy leaves the handles null again for whatever suite runs next.
TEST(PatternTable, DestroyClearsAndInitRecompiles) {
    lumo_regex_init();
    for (regex_t** handle : kHandles) EXPECT_NE(*handle, nullptr);
    lumo_regex_destroy();
    for (regex_t** handle : kHandles) EXPECT_EQ(*handle, nullptr);
    lumo_regex_destroy();  // a second release is harmless
    lumo_regex_init();
    for (regex_t** handle : kHandles) EXPECT_NE(*handle, nullptr);
    lumo_regex_destroy();
}

// The getters take offsets into a longer line, so each value sits behind a
// prefix that must not be read.
struct SubMatch {
    std::string line;
    // Slot 0 stays zeroed. The getters are asked for slot 1.
    regmatch_t m[2];
};

SubMatch around(const std::string& value) {
    SubMatch s{"KEY=" + value + ";tail", {}};
    // "KEY=" is four bytes long, so "3822" lies at offsets 4 to 8 of "KEY=3822;tail", the end
    // being exclusive. Offsets, unlike pointers, stay valid when the struct is returned by value.
    s.m[1].rm_so = 4;
    s.m[1].rm_eo = static_cast<regoff_t>(4 + value.size());
    return s;
}

TEST(Getters, StringOfAbsentSubMatchIsEmpty) {
    // An offset of -1 marks slot 1 as absent. The string getter still returns an allocated empty
    // string, not null, and the number getters return zero.
    const regmatch_t m[2] = {{0, 3}, {-1, -1}};
    const lumo_test::FreePtr<char> text(lumo_regex_get_string("abc", m, 1));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "");
    EXPECT_EQ(lumo_regex_get_int("abc", m, 1), 0);
    EXPECT_EQ(lumo_regex_get_hex("abc", m, 1), 0u);
    EXPECT_EQ(lumo_regex_get_float("abc", m, 1), 0.0);
}

TEST(Getters, IntReadsDecimalAndSaturates) {
    // Reading skips leading blanks, takes one sign and stops at the first non-digit, so "
    // \t+12abc" gives 12. A value out of range sticks at the nearest limit: 2147483648 gives
    // INT_MAX.
    struct Case {
        const char* in;
        int value;
    } const cases[] = {
        {"3822", 3822},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {" \t+12abc", 12},
        {"-45", -45},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        const SubMatch s = around(c.in);
        EXPECT_EQ(lumo_regex_get_int(s.line.c_str(), s.m, 1), c.value) << c.in;
    }
}

TEST(Getters, HexKeepsLow32Bits) {
    // Too many digits drop the high bits and do not saturate: "FFFFFFFF00000001" gives 1, and of
    // the 39-digit value the last eight digits, 01234567, remain. A minus sign wraps, so "-1"
    // becomes 0xffffffff.
    struct Case {
        const char* in;
        uint32_t value;
    } const cases[] = {
        {"7a0a0b0c", 0x7a0a0b0cu},
        {"ffffffff", 4294967295u},
        {"1ffffffff", 4294967295u},
        {"FFFFFFFF00000001", 1u},
        {"123456789abcdef0123456789abcdef01234567", 0x01234567u},
        {"0x1F", 0x1fu},
        {"0x", 0u},
        {"  a", 0xau},
        {"-1", 0xffffffffu},
        {"zz", 0u},
        {"", 0u},
    };
    for (const auto& c : cases) {
        const SubMatch s = around(c.in);
        EXPECT_EQ(lumo_regex_get_hex(s.line.c_str(), s.m, 1), c.value) << c.in;
    }
}

TEST(Getters, FloatReadsFromStart) {
    struct Case {
        const char* in;
        double value;
    } const cases[] = {
        {"000.00", 0.0}, {"51.50", 51.5}, {"12.5N", 12.5}, {" -1.25", -1.25}, {"+2.5", 2.5},
        {".5", 0.5},     {"", 0.0},       {"abc", 0.0},    {"+-1", 0.0},      {"1e3", 1000.0},
    };
    for (const auto& c : cases) {
        const SubMatch s = around(c.in);
        EXPECT_DOUBLE_EQ(lumo_regex_get_float(s.line.c_str(), s.m, 1), c.value) << c.in;
    }
    // An exponent beyond the range of a double gives infinity, unlike the int getter, which stops
    // at its limit.
    const SubMatch huge = around("1e999");
    EXPECT_TRUE(std::isinf(lumo_regex_get_float(huge.line.c_str(), huge.m, 1)));
}

}  // namespace
