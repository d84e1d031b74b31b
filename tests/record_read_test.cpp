// The record reader: line kinds, multi-line values, state order, the end
// of a record, numbers and caps (records fed as cache files), and the
// copy into the cache of a record read from the link.
#include <gtest/gtest.h>
#include <regex.h>

#include "failing_allocation.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache_support.h"
#include "handles.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_regex.h"
#include "cache_store.h"
#include "cmd_conn.h"
#include "record_disc.h"
#include "proto_session.h"
#include "record_match.h"
#include "cmd_commands.h"
#include "record_read.h"
#include "script_server.h"

using lumo_test::FailingAllocation;
using lumo_test::LogCapture;
using lumo_test::TempDir;

namespace {

using Conn = lumo_test::ConnPtr;

using Disc = lumo_test::DiscPtr;

// The same key is spelled three times: here as a number, in entry_path() as the file name
// "0a0b0c0d" and in header_lines() as the DISCID line. A change to one needs the other two, or
// read_cached() writes a file that the disc's key does not lead to.
constexpr uint32_t kDiscId = 0x0a0b0c0d;

// Every line gets its "\n", the last one too, and an empty list gives an empty text. Tests that
// compare whole files or count bytes rely on this.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The header of a disc of track_count tracks, as real records have it.
std::vector<std::string> header_lines(int track_count) {
    std::vector<std::string> lines = {"# xmcd", "#", "# Track frame offsets:"};
    // Track i starts at frame 150 + 20000 * i, so track 2 starts at 40150, a number that
    // KeepsWhatTheRecordDoesNotMention checks by value.
    for (int i = 0; i < track_count; ++i) lines.push_back("#\t" + std::to_string(150 + 20000 * i));
    for (const char* line : {"#", "# Disc length: 600 seconds", "#", "# Revision: 2",
                             "# Submitted via: x 1", "#", "DISCID=0a0b0c0d"}) {
        lines.push_back(line);
    }
    return lines;
}

// A whole record: that header, the keyword lines and the closing ".".
std::string record_with(const std::vector<std::string>& keyword_lines, int track_count = 5) {
    // With the default of five tracks, indexes 0 to 4 exist and TTITLE5 is the first that does
    // not. Several tests count on exactly that border, so a new default would change what they
    // prove.
    std::vector<std::string> lines = header_lines(track_count);
    lines.insert(lines.end(), keyword_lines.begin(), keyword_lines.end());
    lines.push_back(".");
    return join_lines(lines);
}

std::string text_of(const char* value) { return value ? value : "<none>"; }

// Looks at the track's own artist field, so nullptr here means that the track has no artist of its
// own. The index must name an existing track, as the result of lumo_disc_get_track() is
// dereferenced unchecked.
const char* track_artist(const lumo_disc_t* disc, int index) {
    return lumo_disc_get_track(disc, index)->artist
               ? lumo_disc_get_track(disc, index)->artist->c_str()
               : nullptr;
}

extern "C" {

// Keeps the expected error lines off the test output; allocates nothing,
// so it may run while allocations fail on purpose.
static void ignore_log(lumo_log_level_t, const char*) {}

}  // extern "C"

// Gives each test its own directory, connection and empty disc. A test puts a record into the
// directory as a cache file and reads it through lumo::cache_read(), so no server takes part.
// RecordCacheCopy builds on the same members and adds the link.
class RecordReader : public testing::Test {
  protected:
    void SetUp() override {
        // The handler is set without naming a connection, so it outlives conn_. The previous one
        // is kept and put back in TearDown(), or later tests would run with their log silenced.
        previous_log_ = lumo_log_set_handler(ignore_log);
        conn_.reset(lumo_new());
        // A fatal failure in SetUp() makes the framework skip the test body, and the return also
        // protects the lines below, which write through conn_.
        ASSERT_NE(conn_, nullptr);
        conn_->cache.dir = dir_.path();
        conn_->cache.mode = CACHE_ON;
        new_disc();
    }

    void TearDown() override { lumo_log_set_handler(previous_log_); }

    // An empty disc under the keys of the cache entry.
    void new_disc() { disc_.reset(lumo_test::disc_named(LUMO_CAT_MISC, kDiscId)); }

    // The path is the category word and then the disc ID as eight hex digits, leading zero
    // included. It has to agree with the keys that new_disc() gives the disc.
    std::string entry_path() const { return dir_ / "misc/0a0b0c0d"; }

    // Reads text the way lumo_cache_read() does: as the disc's cache file.
    bool read_cached(const std::string& text) {
        // The entry is written anew on each call, so one test can read many records in a loop. The
        // disc is not renewed here: what an earlier read left in it stays, and a test that needs
        // an empty disc calls new_disc() first.
        lumo_test::write_file(entry_path(), text);
        return lumo::cache_read(conn_.get(), *disc_);
    }

    // The track is looked up afresh in the current disc_, so a pointer taken from here should not
    // be kept across new_disc(), which replaces that disc.
    lumo_track_t* track(int index) const { return lumo_disc_get_track(disc_.get(), index); }

    lumo_log_handler_t previous_log_ = nullptr;
    // Members are destroyed in reverse order, so the disc and the connection go before the
    // directory that the connection's cache points to.
    TempDir dir_;
    Conn conn_;
    Disc disc_;
};

// Hand matchers against regexec() on the compiled patterns, on the lines
// the fuzzer found worth keeping as regressions.
class RecordMatch : public testing::Test {
  protected:
    // Runs once before the first test of the suite. The tests read the REGEX_ globals directly
    // without a connection, so the library has to be initialised here; they still assert that each
    // handle is set.
    static void SetUpTestSuite() { liblumo_init(); }
};

// Ties a compiled pattern to the hand-written function that has to give the same answer, so that
// one loop can check them all.
struct MatcherPair {
    // Holds the address of the global and not its value. The tables are built as namespace
    // constants, before SetUpTestSuite() runs, so a copy of the pointer could still be null;
    // reading through the address at test time gives the compiled pattern.
    regex_t* const* handle;
    bool (*matcher)(std::string_view, regmatch_t*) noexcept;
    // How many regmatch_t both sides fill, slot 0 being the whole match. It must not exceed the
    // size of the arrays in the test that uses the table.
    std::size_t slots;
};

// Every matcher here is run on every line of kMatchLines, so a new row is at once checked for
// false matches on all the other line kinds. The order of the rows has no effect.
const MatcherPair kMatchers[] = {
    {&REGEX_TRACK_FRAME_OFFSETS, lumo::match_track_frame_offsets, lumo::kTrackFrameOffsetsSlots},
    {&REGEX_TRACK_FRAME_OFFSET, lumo::match_track_frame_offset, lumo::kTrackFrameOffsetSlots},
    {&REGEX_DISC_LENGTH, lumo::match_disc_length, lumo::kDiscLengthSlots},
    {&REGEX_DISC_REVISION, lumo::match_disc_revision, lumo::kDiscRevisionSlots},
    {&REGEX_DISC_TITLE, lumo::match_disc_title, lumo::kDiscTitleSlots},
    {&REGEX_DISC_YEAR, lumo::match_disc_year, lumo::kDiscYearSlots},
    {&REGEX_DISC_GENRE, lumo::match_disc_genre, lumo::kDiscGenreSlots},
    {&REGEX_DISC_EXT, lumo::match_disc_ext, lumo::kDiscExtSlots},
    {&REGEX_TRACK_TITLE, lumo::match_track_title, lumo::kTrackTitleSlots},
    {&REGEX_TRACK_EXT, lumo::match_track_ext, lumo::kTrackExtSlots},
    {&REGEX_PLAY_ORDER, lumo::match_play_order, lumo::kPlayOrderSlots},
};

// No expected results stand here, because regexec() supplies them. Many entries are near misses of
// a neighbour, such as "# Disc length: 3822" and "# Disc length:3822", and bytes above 0x7f are
// included. The lines are zero-terminated strings, since regexec() reads up to the zero.
const char* const kMatchLines[] = {
    "# Track frame offsets:",
    "#\tTrack frame offsets: \t",
    "#Track frame offsets:x",
    "#       150",
    "#150 ",
    "# 150 1",
    "#",
    "# Disc length: 3822",
    "#Disc length:   3822 seconds",
    "# Disc length:3822",
    "# Disc length: 10 seconds seconds ",
    "# Disc length: 10  seconds",
    "# Revision: 3",
    "# Revision:3",
    "DTITLE=A / B / C",
    "DTITLE=A/B",
    "DTITLE=A / / B",
    "DTITLE= / ",
    "DTITLE=/ /",
    "DTITLE=A /",
    "DTITLE= /  / ",
    "DTITLE=",
    "DTITLE",
    "DYEAR=1998",
    "DYEAR= 1998",
    "DYEAR=",
    "dyear=1998",
    "DGENRE=Trip-Hop",
    "EXTD=",
    "EXTD= YEAR: 2004",
    "TTITLE12=X / Y",
    "TTITLE=X",
    "TTITLE1X=Y",
    "TTITLE0=a / b / ",
    "EXTT0=",
    "EXTT12=x=y",
    "EXTT=x",
    "PLAYORDER=",
    "PLAYORDER=1,2",
    ".",
    "\xff / \x80",
    "DTITLE=\xe9t\xe9 / \x01\x7f",
};

TEST_F(RecordMatch, AgreesWithTheCompiledPatterns) {
    for (const char* line : kMatchLines) {
        for (const MatcherPair& pair : kMatchers) {
            ASSERT_NE(*pair.handle, nullptr);
            // Six slots have to hold the largest slot count in kMatchers. A matcher with more
            // groups needs larger arrays, as both calls write pair.slots entries into them.
            regmatch_t expected[6];
            regmatch_t actual[6];
            const bool is_match = regexec(*pair.handle, line, pair.slots, expected, 0) == 0;
            // The verdict is compared with a fatal check, so the slots below are looked at only
            // when both sides agree on whether the line matches.
            ASSERT_EQ(pair.matcher(line, actual), is_match) << line;
            // Offsets are compared only after a match, since regexec() promises nothing about them
            // otherwise. A group that took no part has -1 in both fields, so the two sides must
            // also agree on which branch of a pattern was used.
            for (std::size_t i = 0; is_match && i < pair.slots; ++i) {
                EXPECT_EQ(actual[i].rm_so, expected[i].rm_so) << line << " slot " << i;
                EXPECT_EQ(actual[i].rm_eo, expected[i].rm_eo) << line << " slot " << i;
            }
        }
    }
}

// The query and site matchers, on lines where the blank a run stops at or
// the " / " the value splits at is easy to get wrong.
const MatcherPair kListLineMatchers[] = {
    {&REGEX_QUERY_MATCH, lumo::match_query_line, lumo::kQueryLineSlots},
    {&REGEX_SITE, lumo::match_site_line, lumo::kSiteLineSlots},
};

// Neighbouring entries often differ by one blank or one character, such as "rock abc / x" and
// "rock abc  / x", where the second blank decides how much is left for the separator. Each line
// goes to both the query and the site matcher.
const char* const kListLines[] = {
    "rock 8608460b Simon & Garfunkel / Bookends",
    "misc deadbeef Title without artist",
    "jazz 0a0b0c0d  / ",
    "rock abc def 1234 x",
    "rock abc / x",
    "rock abc  / x",
    "a b / / / ",
    "a b x /  / ",
    "a b / ",
    "a b ",
    "a b",
    "a\tb\tc",
    "rock  abc x",
    " rock abc x",
    "rock 12g4 x",
    "r0ck 1234 x",
    "rock\xe9 1234 x",
    "gnudb.gnudb.org cddbp 8880 - N000.00 W000.00 Random gnudb server",
    "gnudb.gnudb.org http 80 /~cddb/cddb.cgi N000.00 W000.00 Random gnudb server",
    "gnudb.gnudb.org http 80 /~cddb/cddb.cgi N000.00 W000.00 ",
    "gnudb.gnudb.org http 80 /~cddb/cddb.cgi N000.00 W000.00",
    "h\tp\t1\t-\tS.\tE.\t\t",
    "h p 1 - N0 W0 x",
    "h p 1 - X0 W0 x",
    "h p 1 - N W0 x",
    "h p 1 - N0  W0 x",
    "h p 1 - N0 W0.1.2 x",
    "h p1 1 - N0 W0 x",
    "h p 1x - N0 W0 x",
    "h\x7fx p 1 - N0 W0 x",
    "h p 1 -\xa0 N0 W0 x",
    "N0 p 1 N0 N0 W0 W0",
    "h  p 1 - N0 W0 x",
};

TEST_F(RecordMatch, ListLinesAgreeWithTheCompiledPatterns) {
    for (const char* line : kListLines) {
        for (const MatcherPair& pair : kListLineMatchers) {
            ASSERT_NE(*pair.handle, nullptr);
            // Both matchers share these arrays, so kSiteLineSlots must be at least as large as
            // kQueryLineSlots.
            regmatch_t expected[lumo::kSiteLineSlots];
            regmatch_t actual[lumo::kSiteLineSlots];
            const bool is_match = regexec(*pair.handle, line, pair.slots, expected, 0) == 0;
            ASSERT_EQ(pair.matcher(line, actual), is_match) << line;
            for (std::size_t i = 0; is_match && i < pair.slots; ++i) {
                EXPECT_EQ(actual[i].rm_so, expected[i].rm_so) << line << " slot " << i;
                EXPECT_EQ(actual[i].rm_eo, expected[i].rm_eo) << line << " slot " << i;
            }
        }
    }
}

// States the split in plain values, where the comparison with regexec() would still pass if
// pattern and matcher were both changed the same way.
TEST_F(RecordMatch, SplitsTitlesAtTheLastSeparator) {
    struct Case {
        const char* line;
        const char* artist;  // nullptr: the whole-value branch took part
        const char* title;
    };
    // The separator is a slash with a blank on each side, and the last one counts. In "A / / B"
    // the last " / " begins at the blank after the first slash, which leaves "A /" as artist and
    // "B" as title. "/ /" has no blank before its first slash or after its second, so it is not
    // split.
    const Case cases[] = {
        {"DTITLE=A / B / C", "A / B", "C"},
        {"DTITLE=A / / B", "A /", "B"},
        {"DTITLE= / ", "", ""},
        {"DTITLE=/ /", nullptr, "/ /"},
        {"DTITLE=A /", nullptr, "A /"},
        {"DTITLE=A/B", nullptr, "A/B"},
    };
    for (const Case& c : cases) {
        regmatch_t m[lumo::kDiscTitleSlots];
        ASSERT_TRUE(lumo::match_disc_title(c.line, m)) << c.line;
        // A split value fills slots 2 and 3 with artist and title and leaves slot 4 unused; an
        // unsplit value fills slot 4 alone. Callers can tell the two apart by rm_so being -1,
        // which is why the unused slot is checked as well.
        if (c.artist) {
            EXPECT_EQ(lumo::sub_match(c.line, m, 2), c.artist) << c.line;
            EXPECT_EQ(lumo::sub_match(c.line, m, 3), c.title) << c.line;
            EXPECT_EQ(m[4].rm_so, -1) << c.line;
        } else {
            EXPECT_EQ(m[2].rm_so, -1) << c.line;
            EXPECT_EQ(lumo::sub_match(c.line, m, 4), c.title) << c.line;
        }
    }
}

TEST_F(RecordReader, AppliesEveryLineKind) {
    // The DISCID line names a different disc than kDiscId. The last checks of the test then show
    // that the reader leaves the disc's own ID alone instead of taking the one in the text.
    const std::string record = join_lines({
        "# xmcd",
        "#",
        "# Track frame offsets:",
        "#       150",
        "#     20000",
        "#",
        "# Disc length: 600 seconds",
        "#",
        "# Revision: 2",
        "# Submitted via: x 1",
        "#",
        "DISCID=10025602",
        "DTITLE=Some Artist / Some Title",
        "DYEAR=1998",
        "DGENRE=Rock",
        "TTITLE0=One",
        "TTITLE1=Guest / Two",
        "EXTD=",
        "EXTT0=",
        "EXTT1=",
        "PLAYORDER=",
        ".",
    });
    ASSERT_TRUE(read_cached(record));
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    // Fatal, because the checks below dereference tracks 0 and 1.
    ASSERT_EQ(lumo_disc_get_track_count(disc_.get()), 2);
    EXPECT_EQ(lumo_track_get_frame_offset(track(0)), 150);
    EXPECT_EQ(lumo_track_get_frame_offset(track(1)), 20000);
    EXPECT_EQ(lumo_disc_get_length(disc_.get()), 600u);
    EXPECT_EQ(lumo_disc_get_revision(disc_.get()), 2u);
    EXPECT_EQ(text_of(lumo_disc_get_artist(disc_.get())), "Some Artist");
    EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), "Some Title");
    EXPECT_EQ(lumo_disc_get_year(disc_.get()), 1998u);
    EXPECT_EQ(text_of(lumo_disc_get_genre(disc_.get())), "Rock");
    // A track title without a separator leaves the track's artist unset, while "Guest / Two" on
    // the next track sets it.
    EXPECT_EQ(track_artist(disc_.get(), 0), nullptr);
    EXPECT_EQ(text_of(lumo_track_get_title(track(0))), "One");
    EXPECT_EQ(text_of(track_artist(disc_.get(), 1)), "Guest");
    EXPECT_EQ(text_of(lumo_track_get_title(track(1))), "Two");
    // An empty EXTD= or EXTT line leaves the data null and not an empty text.
    EXPECT_EQ(lumo_disc_get_ext_data(disc_.get()), nullptr);
    EXPECT_EQ(lumo_track_get_ext_data(track(0)), nullptr);
    // The disc ID and category are the keys the record was asked under.
    EXPECT_EQ(lumo_disc_get_discid(disc_.get()), kDiscId);
    EXPECT_EQ(lumo_disc_get_category(disc_.get()), LUMO_CAT_MISC);
}

TEST_F(RecordReader, ReadsHeaderVariants) {
    struct Case {
        const char* name;
        std::vector<std::string> header;
        int tracks;
        uint32_t length;
        uint32_t revision;
    };
    // In the third case "# some note" ends the list of offsets, so the "# 300" after it is no
    // second track and the count stays 1. In the fourth, "# Disc length:60" is passed over and the
    // search for a length goes on to the next line, which gives 61.
    const Case cases[] = {
        {"tabs and no seconds",
         {"# Track frame offsets:", "#\t150", "#\t\t900", "# Disc length:\t77", "# Revision:\t4"},
         2,
         77,
         4},
        {"no blank after the hash",
         {"#Track frame offsets:", "#150", "#Disc length: 60 seconds", "#Revision: 1"},
         1,
         60,
         1},
        {"lines between the header lines are skipped",
         {"# Track frame offsets:", "# 150", "# some note", "# 300", "# Disc length: 60", "# other",
          "# Revision: 9"},
         1,
         60,
         9},
        {"length without a blank after the colon is no length",
         {"# Track frame offsets:", "# 150", "# Disc length:60", "# Disc length: 61",
          "# Revision: 1"},
         1,
         61,
         1},
    };
    for (const Case& c : cases) {
        // Reading never removes tracks from a disc. Without a new disc the second case, which has
        // one track, would still count the two of the first.
        new_disc();
        std::vector<std::string> lines = c.header;
        lines.insert(lines.end(), {"DTITLE=A / B", "PLAYORDER=", "."});
        ASSERT_TRUE(read_cached(join_lines(lines))) << c.name;
        EXPECT_EQ(lumo_disc_get_track_count(disc_.get()), c.tracks) << c.name;
        EXPECT_EQ(lumo_disc_get_length(disc_.get()), c.length) << c.name;
        EXPECT_EQ(lumo_disc_get_revision(disc_.get()), c.revision) << c.name;
        EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), "B") << c.name;
    }
}

// The lines of a case go between the header and a DYEAR line, and artist and title are what the
// disc must hold afterwards.
struct DiscTitleCase {
    const char* name;
    std::vector<std::string> lines;
    const char* artist;
    const char* title;
};

// The values of a block are joined as they stand and split only then, at the last " / ". So "Foo
// /" and " Bar" become "Foo / Bar" and split into "Foo" and "Bar", though neither line holds a
// whole separator. Without a separator the one name serves as both artist and title. A foreign
// line closes the block, and a later DTITLE replaces the value instead of adding to it.
const DiscTitleCase kDiscTitles[] = {
    {"artist and title", {"DTITLE=Some Artist / Some Title"}, "Some Artist", "Some Title"},
    {"one name alone", {"DTITLE=Only One Name"}, "Only One Name", "Only One Name"},
    {"continued over three lines",
     {"DTITLE=A Very Long Art", "DTITLE=ist / The Tit", "DTITLE=le"},
     "A Very Long Artist",
     "The Title"},
    {"split at the last separator", {"DTITLE=A / B / C"}, "A / B", "C"},
    {"a later separator moves the split, never glues onto the artist",
     {"DTITLE=A / B", "DTITLE= / C"},
     "A / B",
     "C"},
    {"a separator across two lines", {"DTITLE=Foo /", "DTITLE= Bar"}, "Foo", "Bar"},
    {"one name over two lines",
     {"DTITLE=Only One", "DTITLE= Name"},
     "Only One Name",
     "Only One Name"},
    {"empty value", {"DTITLE="}, "", ""},
    {"separator alone", {"DTITLE= / "}, "", ""},
    {"slashes without blanks", {"DTITLE=AC/DC"}, "AC/DC", "AC/DC"},
    {"trailing slash", {"DTITLE=A /"}, "A /", "A /"},
    {"a comment inside the block",
     {"DTITLE=Art", "# note", "DTITLE=ist / Title"},
     "Artist",
     "Title"},
    {"a new block after a foreign line starts over",
     {"DTITLE=Old / Name", "DISCID=0a0b0c0d", "DTITLE=New / One"},
     "New",
     "One"},
};

TEST_F(RecordReader, GathersTheDiscTitle) {
    for (const DiscTitleCase& c : kDiscTitles) {
        new_disc();
        // With an old title in place, a case that wrote nothing would show "before". This matters
        // for the empty values, where the title must become "" and not merely stay unset.
        lumo_disc_set_title(disc_.get(), "before");
        std::vector<std::string> lines = c.lines;
        // The year line is what closes the title block. Checking the year afterwards shows that
        // this line is also applied itself and not used up by ending the block.
        lines.push_back("DYEAR=2001");
        ASSERT_TRUE(read_cached(record_with(lines))) << c.name;
        EXPECT_EQ(text_of(lumo_disc_get_artist(disc_.get())), c.artist) << c.name;
        EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), c.title) << c.name;
        EXPECT_EQ(lumo_disc_get_year(disc_.get()), 2001u) << c.name;
    }
}

// One block of track title lines and what the named track must hold after it. The track index has
// to stay below five, the track count of the default header.
struct TrackTitleCase {
    const char* name;
    std::vector<std::string> lines;
    int track;
    const char* artist;  // nullptr: no artist of its own
    const char* title;
};

// Unlike the disc title, a track title without a separator sets no artist. Lines with the same
// number are joined before the split: "...Troubled Wa" and "ter / Scarborough Fair" give one value
// that splits at its last separator. A different number in between closes the block, so TTITLE2=A,
// TTITLE3=B, TTITLE2=C leaves "C" and not "AC".
const TrackTitleCase kTrackTitles[] = {
    {"title alone", {"TTITLE0=One"}, 0, nullptr, "One"},
    {"artist and title", {"TTITLE1=Guest / Two"}, 1, "Guest", "Two"},
    {"separator on the second line",
     {"TTITLE3=Long Tr", "TTITLE3=ack Artist / Song"},
     3,
     "Long Track Artist",
     "Song"},
    {"a second separator keeps the first artist",
     {"TTITLE4=Art Garfunkel / Bridge Over Troubled Wa", "TTITLE4=ter / Scarborough Fair"},
     4,
     "Art Garfunkel / Bridge Over Troubled Water",
     "Scarborough Fair"},
    {"title continued without separator",
     {"TTITLE0=Sonata No. 14 in C-sharp Minor, Op. 27, No. 2 Moonlight - I. A",
      "TTITLE0=dagio sostenuto"},
     0,
     nullptr,
     "Sonata No. 14 in C-sharp Minor, Op. 27, No. 2 Moonlight - I. Adagio sostenuto"},
    {"a separator across two lines", {"TTITLE2=X /", "TTITLE2= Y"}, 2, "X", "Y"},
    {"empty value", {"TTITLE0="}, 0, nullptr, ""},
    {"leading zeros", {"TTITLE002=Two"}, 2, nullptr, "Two"},
    {"a number seen again starts over", {"TTITLE2=A", "TTITLE3=B", "TTITLE2=C"}, 2, nullptr, "C"},
    {"a comment inside the block",
     {"TTITLE1=Gu", "# note", "TTITLE1=est / Two"},
     1,
     "Guest",
     "Two"},
};

TEST_F(RecordReader, GathersTrackTitles) {
    for (const TrackTitleCase& c : kTrackTitles) {
        new_disc();
        // A disc title comes first because the reader takes track titles only after it.
        std::vector<std::string> lines = {"DTITLE=D / T"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        ASSERT_TRUE(read_cached(record_with(lines))) << c.name;
        const char* artist = track_artist(disc_.get(), c.track);
        if (c.artist) {
            EXPECT_EQ(text_of(artist), c.artist) << c.name;
        } else {
            EXPECT_EQ(artist, nullptr) << c.name;
        }
        EXPECT_EQ(text_of(lumo_track_get_title(track(c.track))), c.title) << c.name;
    }
}

TEST_F(RecordReader, ReplacesAnOldTrackArtist) {
    // The disc already has one track when the record is read. The record's track 0 is laid over
    // it, and a title without a separator must clear the artist it had.
    lumo_track_t* old = lumo_track_new();
    lumo_track_set_artist(old, "Old Artist");
    lumo_disc_add_track(disc_.get(), old);
    ASSERT_TRUE(read_cached(record_with({"DTITLE=D / T", "TTITLE0=Plain"})));
    EXPECT_EQ(track_artist(disc_.get(), 0), nullptr);
    EXPECT_EQ(text_of(lumo_track_get_title(track(0))), "Plain");
}

// Expected data after a read into a disc that started with "old", "old0" and "old1". Those words
// in a case mean that the read left the value alone.
struct ExtCase {
    const char* name;
    std::vector<std::string> lines;
    const char* disc_ext;  // nullptr: none
    const char* track0_ext;
    const char* track1_ext;
};

// Lines of a block are joined with nothing between them, so "line one", an empty line and "line
// two" give "line oneline two". A block that is empty as a whole clears the old data, while the
// absence of any line keeps it. For tracks, another number in between starts over: "a", then track
// 1, then "c" gives "c".
const ExtCase kExtCases[] = {
    {"disc data over three lines",
     {"EXTD=line one", "EXTD=", "EXTD=line two"},
     "line oneline two",
     "old0",
     "old1"},
    {"empty disc data clears the old", {"EXTD="}, nullptr, "old0", "old1"},
    {"track data joined per track", {"EXTT0=a", "EXTT0=b", "EXTT1=c"}, "old", "ab", "c"},
    {"a track seen again starts over", {"EXTT0=a", "EXTT1=b", "EXTT0=c"}, "old", "c", "b"},
    {"no data lines keep the old", {}, "old", "old0", "old1"},
    {"a comment among the disc data", {"EXTD=x", "# note", "EXTD=y"}, "xy", "old0", "old1"},
};

TEST_F(RecordReader, GathersExtendedData) {
    for (const ExtCase& c : kExtCases) {
        new_disc();
        lumo_disc_set_ext_data(disc_.get(), "old");
        for (const char* ext : {"old0", "old1"}) {
            lumo_track_t* added = lumo_track_new();
            lumo_track_set_ext_data(added, ext);
            lumo_disc_add_track(disc_.get(), added);
        }
        std::vector<std::string> lines = {"DTITLE=D / T", "TTITLE0=x"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        // Closes whatever block of extended data the case left open, so its value is stored before
        // the record ends.
        lines.push_back("PLAYORDER=");
        // The header has two tracks to match the two added above, whose old data the checks look
        // at.
        ASSERT_TRUE(read_cached(record_with(lines, 2))) << c.name;
        auto expect_text = [&](const char* actual, const char* expected, const char* what) {
            if (expected) {
                EXPECT_EQ(text_of(actual), expected) << c.name << ": " << what;
            } else {
                // A case that expects no data wants a null pointer; an empty text would fail here.
                EXPECT_EQ(actual, nullptr) << c.name << ": " << what;
            }
        };
        expect_text(lumo_disc_get_ext_data(disc_.get()), c.disc_ext, "disc");
        expect_text(lumo_track_get_ext_data(track(0)), c.track0_ext, "track 0");
        expect_text(lumo_track_get_ext_data(track(1)), c.track1_ext, "track 1");
    }
}

// A read updates the disc in place and touches only what the record names, so fields and tracks
// from an earlier source survive.
TEST_F(RecordReader, KeepsWhatTheRecordDoesNotMention) {
    // A disc filled by a query: its genre is the category word.
    lumo_disc_set_genre(disc_.get(), "misc");
    lumo_disc_set_year(disc_.get(), 1975);
    for (int i = 0; i < 5; ++i) {
        lumo_track_t* added = lumo_track_new();
        lumo_track_set_title(added, ("old " + std::to_string(i)).c_str());
        lumo_disc_add_track(disc_.get(), added);
    }
    // The record has three tracks and the disc five. Tracks 0 to 2 take the record's offsets, and
    // the count is not cut down to three.
    ASSERT_TRUE(read_cached(record_with({"DTITLE=D / T", "TTITLE0=new 0"}, 3)));
    EXPECT_EQ(text_of(lumo_disc_get_genre(disc_.get())), "misc");
    EXPECT_EQ(lumo_disc_get_year(disc_.get()), 1975u);
    ASSERT_EQ(lumo_disc_get_track_count(disc_.get()), 5);
    EXPECT_EQ(text_of(lumo_track_get_title(track(0))), "new 0");
    EXPECT_EQ(lumo_track_get_frame_offset(track(2)), 40150);
    // -1 is the offset of a track that was never given one, which shows that the header did not
    // reach beyond track 2.
    EXPECT_EQ(lumo_track_get_frame_offset(track(3)), -1);
    EXPECT_EQ(text_of(lumo_track_get_title(track(4))), "old 4");
}

// The reader moves forward through its states and does not go back. A keyword may be left out, but
// once a later one was taken, an earlier one is logged as unexpected and skipped, and the read
// still succeeds.
TEST_F(RecordReader, TakesKeywordsOnlyInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // 0 stands for a year that was empty, missing or refused, as a new disc starts without
        // one.
        uint32_t year;
        const char* genre;
        const char* title0;
        const char* unexpected;  // the line logged as unexpected, or nullptr
    };
    // With DGENRE=Pop before DYEAR=1999 the genre is taken and the state moves past the year, so
    // the year line finds no taker and the year stays 0. The same happens to TTITLE0 after EXTD
    // and to EXTD after PLAYORDER.
    const Case cases[] = {
        {"in order", {"DYEAR=1998", "DGENRE=Rock", "TTITLE0=x"}, 1998, "Rock", "x", nullptr},
        {"empty year", {"DYEAR=", "TTITLE0=x"}, 0, "<none>", "x", nullptr},
        {"two-digit year", {"DYEAR=98"}, 98, "<none>", "<none>", nullptr},
        {"year after the track titles",
         {"DGENRE=Rock", "TTITLE0=x", "DYEAR=1999"},
         0,
         "Rock",
         "x",
         "DYEAR=1999"},
        {"genre after the year is taken, before it not",
         {"DGENRE=Pop", "DYEAR=1999"},
         0,
         "Pop",
         "<none>",
         "DYEAR=1999"},
        {"track title after the disc data",
         {"EXTD=x", "TTITLE0=late"},
         0,
         "<none>",
         "<none>",
         "TTITLE0=late"},
        {"a line after the play order",
         {"TTITLE0=x", "PLAYORDER=", "EXTD=late"},
         0,
         "<none>",
         "x",
         "EXTD=late"},
        {"an unknown keyword", {"TTITLE0=x", "FOO=bar"}, 0, "<none>", "x", "FOO=bar"},
    };
    for (const Case& c : cases) {
        new_disc();
        std::vector<std::string> lines = {"DTITLE=D / T"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        // A new capture for each case, so the error count below covers this read alone.
        LogCapture log;
        ASSERT_TRUE(read_cached(record_with(lines))) << c.name;
        EXPECT_EQ(lumo_disc_get_year(disc_.get()), c.year) << c.name;
        EXPECT_EQ(text_of(lumo_disc_get_genre(disc_.get())), c.genre) << c.name;
        EXPECT_EQ(text_of(lumo_track_get_title(track(0))), c.title0) << c.name;
        // The count is exact: one refused line must give one error and must not make the lines
        // after it count as unexpected too.
        EXPECT_EQ(log.count_at(LUMO_LOG_ERROR), c.unexpected ? 1 : 0) << c.name;
        if (c.unexpected) {
            EXPECT_TRUE(
                log.has(LUMO_LOG_ERROR, std::string("unexpected line = '") + c.unexpected + "'"))
                << c.name;
        }
    }
}

// A line that nobody knows right after the disc title is logged and dropped without moving the
// state on. Otherwise one stray line would make the reader refuse the year, genre and track titles
// that follow.
TEST_F(RecordReader, ReadsOnAfterAForeignLineAfterTheDiscTitle) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        uint32_t year;
        const char* title;
        const char* title0;
        const char* unexpected;
    };
    const Case cases[] = {
        {"a disc ID line before the year",
         {"DTITLE=D / T", "DISCID=0a0b0c0d", "DYEAR=1998", "TTITLE0=x"},
         1998,
         "T",
         "x",
         "DISCID=0a0b0c0d"},
        {"an unknown keyword before the track titles",
         {"DTITLE=D / T", "FOO=bar", "TTITLE0=x"},
         0,
         "T",
         "x",
         "FOO=bar"},
        {"a foreign line and then the end",
         {"DTITLE=D / T", "FOO=bar"},
         0,
         "T",
         "<none>",
         "FOO=bar"},
        {"a block over two lines, then a foreign line",
         {"DTITLE=D", "DTITLE= / T", "junk", "DYEAR=7"},
         7,
         "T",
         "<none>",
         "junk"},
    };
    for (const Case& c : cases) {
        new_disc();
        LogCapture log;
        ASSERT_TRUE(read_cached(record_with(c.lines))) << c.name;
        EXPECT_EQ(lumo_disc_get_year(disc_.get()), c.year) << c.name;
        EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), c.title) << c.name;
        EXPECT_EQ(text_of(lumo_track_get_title(track(0))), c.title0) << c.name;
        EXPECT_EQ(log.count_at(LUMO_LOG_ERROR), 1) << c.name;
        EXPECT_TRUE(
            log.has(LUMO_LOG_ERROR, std::string("unexpected line = '") + c.unexpected + "'"))
            << c.name;
    }
}

// A line longer than the line buffer (32 bytes here) is still read whole:
// the buffer bounds what is sent, not what is read.
constexpr unsigned kSmallLineSize = 32;

// Pads head with "x" to 31 characters, one less than the buffer size to leave room for the closing
// zero, so rest begins exactly where a cut would fall. "TTITLE0=" has 8 characters and gets 23.
// The head must not be longer than 31, or the unsigned subtraction wraps to a huge length.
std::string long_line(const std::string& head, const std::string& rest) {
    return head + std::string(kSmallLineSize - 1 - head.size(), 'x') + rest;
}

// The same padding that long_line() puts after this head, for building the expected value. The two
// formulas have to stay alike.
std::string padding_after(const std::string& head) {
    return std::string(kSmallLineSize - 1 - head.size(), 'x');
}

TEST_F(RecordReader, ReadsALineLongerThanTheLineBufferWhole) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // after the header
        uint32_t year;
        std::string title;
        std::string title0;
    };
    // Where rest starts with a dot, a reader that took the line in pieces would see a second piece
    // beginning with "." and end the record there. The TTITLE1 line after each long one would then
    // be lost, which the check for "Next" catches.
    const Case cases[] = {
        {"a long track title",
         {"DTITLE=D / T", long_line("TTITLE0=", "rest"), "TTITLE1=Next"},
         0,
         "T",
         padding_after("TTITLE0=") + "rest"},
        {"a dot where the buffer would have cut it",
         {"DTITLE=D / T", long_line("TTITLE0=", ". Vol. 2"), "TTITLE1=Next"},
         0,
         "T",
         padding_after("TTITLE0=") + ". Vol. 2"},
        {"a long disc title",
         {long_line("DTITLE=D / ", ". Vol"), "DYEAR=1998", "TTITLE1=Next"},
         1998,
         padding_after("DTITLE=D / ") + ". Vol",
         "<none>"},
        {"a long header comment",
         {long_line("# Submitted via: ", "."), "DTITLE=D / T", "TTITLE1=Next"},
         0,
         "T",
         "<none>"},
    };
    for (const Case& c : cases) {
        new_disc();
        lumo_set_buf_size(conn_.get(), kSmallLineSize);
        LogCapture log;
        ASSERT_TRUE(read_cached(record_with(c.lines, 2))) << c.name;
        EXPECT_EQ(lumo_disc_get_year(disc_.get()), c.year) << c.name;
        EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), c.title) << c.name;
        EXPECT_EQ(text_of(lumo_track_get_title(track(0))), c.title0) << c.name;
        // The lines after the long one are read.
        EXPECT_EQ(text_of(lumo_track_get_title(track(1))), "Next") << c.name;
        EXPECT_EQ(log.count_at(LUMO_LOG_ERROR), 0) << c.name;
    }
    // A "." at the start of a line still ends the record after a long line.
    new_disc();
    // Here the title line is exactly 31 characters, the most that fits, and the "." is a line of
    // its own. It must count as the end, so the title after it is not read and track 1 stays
    // without one.
    ASSERT_TRUE(read_cached(record_with(
        {"DTITLE=D / T", "TTITLE0=" + padding_after("TTITLE0="), ".", "TTITLE1=After"}, 2)));
    EXPECT_EQ(lumo_track_get_title(track(1)), nullptr);
}

// Comment lines are dropped in any state without closing a block or moving the state. They are
// reported at debug level, so the error count stays 0.
TEST_F(RecordReader, IgnoresCommentsAmongTheKeywords) {
    LogCapture log;
    const bool is_applied = read_cached(record_with({
        "DTITLE=Some Artist / Some Title",
        "# a comment between DTITLE and DYEAR",
        "DYEAR=1998",
        "#",
        "DGENRE=Rock",
        "TTITLE0=One",
        "# another",
        "TTITLE1=Two",
        "PLAYORDER=",
        "# after the play order",
    }));
    ASSERT_TRUE(is_applied);
    EXPECT_EQ(text_of(lumo_disc_get_artist(disc_.get())), "Some Artist");
    EXPECT_EQ(lumo_disc_get_year(disc_.get()), 1998u);
    EXPECT_EQ(text_of(lumo_disc_get_genre(disc_.get())), "Rock");
    EXPECT_EQ(text_of(lumo_track_get_title(track(0))), "One");
    EXPECT_EQ(text_of(lumo_track_get_title(track(1))), "Two");
    EXPECT_EQ(log.count_at(LUMO_LOG_ERROR), 0);
    EXPECT_TRUE(
        log.has(LUMO_LOG_DEBUG, "...ignoring comment line '# a comment between DTITLE and DYEAR'"));
}

TEST_F(RecordReader, TracesEveryStateItLooksAt) {
    LogCapture log;
    // The record has no line for any state after the disc title. The reader has to hand the "." on
    // from state to state without reading more input, and the trace shows each of them, down to
    // STOP.
    ASSERT_TRUE(read_cached(record_with({"DTITLE=D / T"})));
    EXPECT_TRUE(log.has(LUMO_LOG_DEBUG, "lumo_parse_record()"));
    // The final "." passes from the open title block through every state.
    for (const char* state :
         {"START", "TRACK OFFSETS", "DISC LENGTH", "DISC REVISION", "DISC TITLE", "DISC YEAR",
          "DISC GENRE", "TRACK TITLE", "DISC EXT", "TRACK EXT", "PLAY ORDER", "STOP"}) {
        EXPECT_TRUE(log.has(LUMO_LOG_DEBUG, std::string("...state: ") + state)) << state;
    }
}

TEST_F(RecordReader, EndsAtTheFinalLine) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // after the header
    };
    // Any line that begins with a dot ends the record, ".end" as well. The last case has no such
    // line: once PLAYORDER was read, the end of the file is accepted in its place.
    const Case cases[] = {
        {"open disc title block", {"DTITLE=D / T", "."}},
        {"after the year", {"DTITLE=D / T", "DYEAR=1", "."}},
        {"in the track titles", {"DTITLE=D / T", "TTITLE0=x", "."}},
        {"after the play order", {"DTITLE=D / T", "PLAYORDER=", "."}},
        {"a line that starts with a dot", {"DTITLE=D / T", "PLAYORDER=", ".end"}},
        {"at the end of a file in STOP", {"DTITLE=D / T", "PLAYORDER="}},
    };
    for (const Case& c : cases) {
        new_disc();
        std::vector<std::string> lines = header_lines(1);
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        // What follows the end is never read.
        lines.push_back("DTITLE=After / End");
        // Takes the extra title off again for the case without a dot, so its file really ends
        // after PLAYORDER. With the line left in, the case would test an ignored line instead.
        if (c.lines.back() == "PLAYORDER=") lines.pop_back();
        ASSERT_TRUE(read_cached(join_lines(lines))) << c.name;
        EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), "T") << c.name;
        EXPECT_TRUE(lumo_test::read_file(entry_path())) << c.name;
    }
}

// A record is whole only if it ended after its disc title, by a dot or by the file's end in the
// last state. The rejected file is reported and skipped but neither deleted nor changed.
TEST_F(RecordReader, RejectsACachedRecordThatEndsTooEarly) {
    const std::string whole = record_with({"DTITLE=D / T", "DYEAR=1998", "TTITLE0=x"});
    struct Case {
        const char* name;
        std::string text;
    };
    // The third case has a complete title but no ending, which cannot be told from a cut file. In
    // the last two a dot comes before the disc title was read, and the good lines behind it do not
    // save the record.
    const Case cases[] = {
        {"empty file", ""},
        {"header only", join_lines(header_lines(2))},
        {"cut in the disc title", join_lines(header_lines(2)) + "DTITLE=D / T\n"},
        {"cut in the track titles", whole.substr(0, whole.rfind(".\n"))},
        {"a dot before the offsets", ".\n" + whole},
        {"a dot before the disc title", join_lines(header_lines(2)) + ".\nDTITLE=D / T\n.\n"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The connection is shared by all cases, so the error is cleared to make sure each case
        // sets its own.
        conn_->errnum = LUMO_ERR_OK;
        EXPECT_FALSE(read_cached(c.text)) << c.name;
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID_RESPONSE) << c.name;
        // "<gone>" keeps a deleted file apart from an empty one, which matters for the first case,
        // where the expected content is "".
        EXPECT_EQ(lumo_test::read_file(entry_path()).value_or("<gone>"), c.text)
            << c.name << ": the file must stay as it was";
        EXPECT_TRUE(log.has(LUMO_LOG_WARN, "skipping invalid cache entry '" + entry_path() + "'"))
            << c.name;
    }
}

// A title or data line for a track that is not in the header stops the read with an error, unlike
// an unknown keyword, which is only logged.
TEST_F(RecordReader, StopsAtATrackTheDiscLacks) {
    // The header gives tracks 0 to 4, so 5 is the first number refused. 18446744073709551616 is 2
    // to the power of 64: arithmetic that wrapped at 64 bits would turn it into 0 and write into
    // track 0.
    const char* const lines[] = {
        "TTITLE7=X",
        "TTITLE5=X",
        "TTITLE99999999999999999999999999999999=X",
        "EXTT5=X",
        "EXTT18446744073709551616=X",
    };
    for (const char* line : lines) {
        new_disc();
        const std::string record = record_with({"DTITLE=D / T", "TTITLE0=Kept", line});
        EXPECT_FALSE(read_cached(record)) << line;
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_TRACK_NOT_FOUND) << line;
        // The disc keeps what was applied so far; the file stays, since
        // whether a track exists depends on the disc it was read into.
        EXPECT_EQ(text_of(lumo_track_get_title(track(0))), "Kept") << line;
        EXPECT_TRUE(lumo_test::read_file(entry_path())) << line;
    }
    new_disc();
    // The length of a number is no reason to refuse it. These digits are zeros up to the last, the
    // value is 4, and that track exists.
    ASSERT_TRUE(
        read_cached(record_with({"DTITLE=D / T", "TTITLE00000000000000000000000004=Four"})));
    EXPECT_EQ(text_of(lumo_track_get_title(track(4))), "Four");
}

// A number beyond its field is held at the field's largest value instead of wrapping or failing
// the read. The offset is a signed 32-bit field and stops at 2147483647; length, revision and year
// are unsigned and stop at 4294967295.
TEST_F(RecordReader, SaturatesNumbersTooLargeForTheirField) {
    struct Case {
        const char* name;
        const char* offset;
        const char* length;
        const char* revision;
        const char* year;
        int32_t frame_offset;
        // 0 marks the leading zeros case, whose three numbers differ from each other and are
        // checked by value in the branch below.
        uint32_t expected;  // length, revision and year alike
    };
    const Case cases[] = {
        {"largest values that fit", "2147483647", "4294967295", "4294967295", "4294967295",
         INT32_MAX, UINT32_MAX},
        {"one beyond", "2147483648", "4294967296", "4294967296", "4294967296", INT32_MAX,
         UINT32_MAX},
        {"many digits", "99999999999999999999999999", "99999999999999999999999999",
         "99999999999999999999999999", "99999999999999999999999999", INT32_MAX, UINT32_MAX},
        {"leading zeros", "000000000000000000000150", "0000000000000000000000000600",
         "00000000000000000000000002", "000000000000000000000001998", 150, 0},
    };
    for (const Case& c : cases) {
        new_disc();
        const std::string record = join_lines({
            "# Track frame offsets:",
            std::string("# ") + c.offset,
            std::string("# Disc length: ") + c.length + " seconds",
            std::string("# Revision: ") + c.revision,
            "DTITLE=D / T",
            std::string("DYEAR=") + c.year,
            ".",
        });
        ASSERT_TRUE(read_cached(record)) << c.name;
        EXPECT_EQ(lumo_track_get_frame_offset(track(0)), c.frame_offset) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(lumo_disc_get_length(disc_.get()), 600u) << c.name;
            EXPECT_EQ(lumo_disc_get_revision(disc_.get()), 2u) << c.name;
            EXPECT_EQ(lumo_disc_get_year(disc_.get()), 1998u) << c.name;
        } else {
            EXPECT_EQ(lumo_disc_get_length(disc_.get()), c.expected) << c.name;
            EXPECT_EQ(lumo_disc_get_revision(disc_.get()), c.expected) << c.name;
            EXPECT_EQ(lumo_disc_get_year(disc_.get()), c.expected) << c.name;
        }
    }
}

TEST_F(RecordReader, TakesAtMost99Tracks) {
    // Numbering starts at 0, so with 99 tracks the last is TTITLE98. This shows the limit itself
    // is allowed.
    ASSERT_TRUE(read_cached(record_with({"DTITLE=D / T", "TTITLE98=Last"}, 99)));
    EXPECT_EQ(lumo_disc_get_track_count(disc_.get()), 99);
    EXPECT_EQ(text_of(lumo_track_get_title(track(98))), "Last");

    new_disc();
    LogCapture log;
    // The hundredth offset line rejects the whole record; it is not cut down to 99 tracks.
    EXPECT_FALSE(read_cached(record_with({"DTITLE=D / T"}, 100)));
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID_RESPONSE);
    EXPECT_TRUE(log.has(LUMO_LOG_WARN, "record has more than 99 tracks"));
    EXPECT_TRUE(lumo_test::read_file(entry_path()));  // skipped, never deleted
}

// A record of exactly size bytes (line ends included).
std::string record_of_size(std::size_t size) {
    // The filler goes behind PLAYORDER=, where each EXTD line is unexpected and skipped but still
    // counts towards the size. The base record must be no longer than the size asked for, as
    // nothing here shortens it.
    std::string text = record_with({"DTITLE=D / T", "PLAYORDER="});
    const std::string end = ".\n";
    // Takes off the closing dot so that the filler lands inside the record; it is put back at the
    // return.
    text.resize(text.size() - end.size());
    const std::string filler_head = "EXTD=";
    // Lines of at most 1000 bytes, as a server's line size allows.
    while (text.size() + end.size() < size) {
        // The bytes still to fill, with the closing ".\n" already set aside.
        const std::size_t room = size - text.size() - end.size();
        // "EXTD=" and a line end take 6 bytes, so a smaller rest is filled by a comment line. With
        // 1010 bytes left, a line of 1000 "x" uses 1006, and the remaining 4 become "###" and a
        // line end.
        if (room < filler_head.size() + 1) {
            text += std::string(room - 1, '#') + "\n";
            continue;
        }
        const std::size_t value = std::min<std::size_t>(room - filler_head.size() - 1, 1000);
        text += filler_head + std::string(value, 'x') + "\n";
    }
    return text + end;
}

TEST_F(RecordReader, TakesAtMostOneMebibyte) {
    // Checks the helper itself first, since the test of the limit means nothing if the text is a
    // byte off.
    EXPECT_EQ(record_of_size(lumo::kMaxRecordBytes).size(), lumo::kMaxRecordBytes);
    ASSERT_TRUE(read_cached(record_of_size(lumo::kMaxRecordBytes)));

    LogCapture log;
    // The limit is inclusive: 1048576 bytes pass above, and one more is refused.
    EXPECT_FALSE(read_cached(record_of_size(lumo::kMaxRecordBytes + 1)));
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID_RESPONSE);
    EXPECT_TRUE(log.has(LUMO_LOG_WARN, "record is longer than 1048576 bytes"));
    EXPECT_TRUE(lumo_test::read_file(entry_path()));  // skipped, never deleted
}

TEST_F(RecordReader, ReadsTheRealRecords) {
    struct Case {
        const char* discid;
        int tracks;
        const char* artist;
        const char* title;
        // nullptr means that genre, year and the single track title are not checked for this
        // record; the -1 and nullptr at the end of such a row are never used.
        const char* genre;
        uint32_t year;
        int track;
        const char* track_title;
    };
    const Case cases[] = {
        {"12025d03", 3, "Ernest Ray Everett - Single CD", "Ernest Ray Everett - Single CD",
         "Country", 2009, 2, "If You Don't Like Country"},
        {"6f0c6509", 9, "Beethoven", "Beethoven Piano Sonatas", "Classical", 1998, 3,
         "Sonata No. 8 in C Minor, Op. 13 Pathetique - I. Grove; Allegro molto e con brio"},
        {"770bf909", 9, "Nightwish", "Angels Fall First", "Metal", 1997, 8, "Lappi (Lapland)"},
        {"840e160b", 11, "Nightwish", "Once", "Symphonic Metal", 2004, 10, "Higher Than Hope"},
        {"8608460b", 11, "Van Halen", "Van Halen", "Rock", 1978, 1, "Eruption"},
        {"9c0eac0c", 12, "Mozart", "The Classics: Mozart", "Classical", 0, 8, "Rondo Alla Turka"},
        {"9e0e740c", 12, "Madonna", "Ray of light", nullptr, 0, -1, nullptr},
        {"b20cd40d", 13, "Adele", "21", nullptr, 0, -1, nullptr},
        {"c00ccd0d", 13, "Adele", "21", nullptr, 0, -1, nullptr},
        {"d1115d11", 17, "Madonna", "The Immaculate Collection", nullptr, 0, -1, nullptr},
        {"fd0b9912", 18, "Ray Charles", "Ray Charles Sings The Blues", nullptr, 0, -1, nullptr},
    };
    for (const Case& c : cases) {
        new_disc();
        LogCapture log;
        // The record is stored under the fixture's key and not under its own disc ID. That works
        // because the reader does not compare the DISCID line with the key.
        ASSERT_TRUE(read_cached(lumo_test::record_text(c.discid))) << c.discid;
        EXPECT_EQ(log.count_at(LUMO_LOG_ERROR), 0) << c.discid;
        EXPECT_EQ(lumo_disc_get_track_count(disc_.get()), c.tracks) << c.discid;
        EXPECT_EQ(text_of(lumo_disc_get_artist(disc_.get())), c.artist) << c.discid;
        EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), c.title) << c.discid;
        for (int i = 0; i < c.tracks; ++i) {
            EXPECT_NE(lumo_track_get_title(track(i)), nullptr) << c.discid << " track " << i;
        }
        if (!c.genre) continue;
        EXPECT_EQ(text_of(lumo_disc_get_genre(disc_.get())), c.genre) << c.discid;
        EXPECT_EQ(lumo_disc_get_year(disc_.get()), c.year) << c.discid;
        EXPECT_EQ(text_of(lumo_track_get_title(track(c.track))), c.track_title) << c.discid;
    }
}

// Records hold UTF-8, and each text is converted as it is stored in the disc. A text that cannot
// be converted fails the read.
TEST_F(RecordReader, ConvertsTheTextsToTheUsersCharacterSet) {
    ASSERT_EQ(lumo_set_charset(conn_.get(), "ISO-8859-1"), 1);
    // The two bytes c3 b6 are one letter in UTF-8 and become the single byte f6 in ISO-8859-1. In
    // these literals a hex escape takes in every hex digit that follows, so the character after it
    // must not be one of 0 to 9 or a to f.
    ASSERT_TRUE(read_cached(record_with(
        {"DTITLE=Bj\xc3\xb6rk / Homog\xc3\xa9nic", "DGENRE=Pop", "TTITLE0=J\xc3\xb3ga"})));
    EXPECT_EQ(text_of(lumo_disc_get_artist(disc_.get())), "Bj\xf6rk");
    EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), "Homog\xe9nic");
    EXPECT_EQ(text_of(lumo_track_get_title(track(0))), "J\xf3ga");

    // A text that is no UTF-8 cannot be converted.
    new_disc();
    // The byte f6 cannot stand in UTF-8, so the conversion set above, which still holds for this
    // connection, has to fail.
    EXPECT_FALSE(read_cached(record_with({"DTITLE=Bj\xf6rk / Homogenic"})));
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_ICONV_FAIL);
    // The record itself was whole, so the entry stays.
    EXPECT_TRUE(lumo_test::read_file(entry_path()));
}

TEST_F(RecordReader, RefusesNullHandles) {
    // Without a connection there is nowhere to keep an error, so only the return value is checked.
    // With one, the missing disc is also reported as LUMO_ERR_INVALID.
    EXPECT_EQ(lumo_parse_record(nullptr, disc_.get()), 0);
    EXPECT_EQ(lumo_parse_record(conn_.get(), nullptr), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID);
}

TEST_F(RecordReader, ReportsAFailedAllocation) {
    const std::string record = lumo_test::record_text("840e160b");
    bool has_succeeded = false;
    // Each round hands FailingAllocation a count one higher, which moves the failure further along
    // the read, until a round ends without any. The bound of 400 keeps the loop finite, and the
    // check at the end fails if it was too small to reach a full read.
    for (int allocations = 0; allocations < 400 && !has_succeeded; ++allocations) {
        new_disc();
        int result = 0;
        bool has_failed = false;
        {
            // Built before the failure is armed, so that only allocations of the reader are hit.
            // The inner block ends before the EXPECT lines, since their messages may allocate too.
            lumo::MemoryLines lines(record);
            FailingAllocation failure(allocations);
            result = lumo::read_record(conn_.get(), lines, *disc_) ? 1 : 0;
            has_failed = failure.has_failed();
        }
        if (has_failed) {
            // The same connection serves all rounds, so a failed read must also leave it fit for
            // the next one.
            EXPECT_EQ(result, 0) << allocations;
            EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OUT_OF_MEMORY) << allocations;
        } else {
            EXPECT_EQ(result, 1) << allocations;
            has_succeeded = true;
        }
    }
    EXPECT_TRUE(has_succeeded);
}

TEST(RecordParserCore, TakesLinesOneAtATime) {
    // This test uses no fixture, so it has to initialise the library itself before the parser
    // needs the patterns.
    liblumo_init();
    Disc disc(lumo_disc_new());
    std::vector<std::string> head = header_lines(2);
    head.push_back("DTITLE=D / T");
    lumo::RecordParser parser(*disc);
    using Status = lumo::RecordParser::Status;
    // Header and disc title leave the parser waiting for more, which is where each of the three
    // parsers below starts its own ending.
    for (const std::string& line : head) ASSERT_EQ(parser.feed(line), Status::kReading);
    EXPECT_EQ(parser.feed("TTITLE1=Guest / Two"), Status::kReading);
    // The input ends in the track titles without a dot. Although the record counts as cut, the
    // open title block was applied, as the check for "Guest" shows.
    EXPECT_EQ(parser.end_of_input(), Status::kEndedTooEarly);
    EXPECT_FALSE(parser.has_read_end_line());
    // Once stopped, it takes no more lines.
    EXPECT_EQ(parser.feed("."), Status::kEndedTooEarly);
    EXPECT_EQ(text_of(track_artist(disc.get(), 1)), "Guest");

    lumo::RecordParser again(*disc);
    for (const std::string& line : head) again.feed(line);
    // The parsers share one disc. The second header is laid over the two tracks already there, so
    // the count stays two and index 2 does not exist.
    EXPECT_EQ(again.feed("TTITLE2=X"), Status::kTrackNotFound);
    lumo::RecordParser whole(*disc);
    for (const std::string& line : head) whole.feed(line);
    EXPECT_EQ(whole.feed("."), Status::kComplete);
    EXPECT_TRUE(whole.has_read_end_line());
}

// Over the link: the lines of a record from the server.
class RecordCacheCopy : public RecordReader {
  protected:
    // The base part comes first because it creates the connection that the lines below configure.
    // The server is a member and so exists already, with its port known.
    void SetUp() override {
        RecordReader::SetUp();
        lumo_set_server_name(conn_.get(), "127.0.0.1");
        lumo_set_server_port(conn_.get(), server_.port());
        lumo_set_timeout(conn_.get(), 1);
    }

    // Connects, lets the server send the lines (CR LF ended), and reads
    // them as the answer to a read command.
    // line_size: the line buffer's size once connected (0: as it is).
    bool read_from_link(const std::vector<std::string>& lines, bool is_closed_early = false,
                        unsigned line_size = 0) {
        // The whole script is laid down before the client connects, so the greeting and the lines
        // are ready when it asks for them.
        lumo_test::Script& script = server_.connection().greet().send_lines(lines);
        if (is_closed_early) {
            script.close();
        } else {
            // The link stays open after the last line, so the reader has to stop at the dot by
            // itself and cannot lean on the link being closed.
            script.wait_for_close();
        }
        if (!lumo::connect(conn_.get())) {
            // The ASSERT macros return without a value, which a function returning bool does not
            // allow; hence a recorded failure and an explicit return.
            ADD_FAILURE() << "no connection";
            return false;
        }
        if (line_size != 0) lumo_set_buf_size(conn_.get(), line_size);
        const bool is_applied =
            lumo::parse_record_from_link(conn_.get(), *disc_, &has_read_end_line_);
        // Taken before the disconnect, which clears it.
        error_ = lumo_errno(conn_.get());
        lumo::disconnect(conn_.get());
        return is_applied;
    }

    lumo_test::ScriptServer server_;
    // Tells whether the record's dot was taken from the link. It can be true for a rejected
    // record, when the dot came too early, and false when the read stopped at a line before it.
    bool has_read_end_line_ = false;
    lumo_error_t error_ = LUMO_ERR_OK;
};

// Undoes join_lines(). Text behind the last "\n" is dropped, so "a\nb" gives only "a"; callers
// pass texts that end with a line end.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST_F(RecordCacheCopy, StoresTheRecordReadFromTheLink) {
    // The added title arrives when the keyword lines are over, so it is passed over and the title
    // stays "Once". It is still part of what was read before the dot, and therefore part of the
    // copy.
    const std::string record = lumo_test::record_text("840e160b") + "DTITLE=Ignored\n.\n";
    ASSERT_TRUE(read_from_link(split_lines(record)));
    EXPECT_TRUE(has_read_end_line_);
    EXPECT_EQ(text_of(lumo_disc_get_title(disc_.get())), "Once");
    // Every line read, the ignored and the final one included, with "\n".
    EXPECT_EQ(lumo_test::read_file(entry_path()).value_or(""), record);
    // The entry is the only file in the directory, so nothing that was used while writing is left
    // beside it.
    EXPECT_EQ(lumo_test::dir_entries(dir_ / "misc"), std::vector<std::string>{"0a0b0c0d"});

    // Read again from the cache, it yields the same disc.
    Disc first(lumo_disc_clone(disc_.get()));
    // Starts from an empty disc, so that every title compared below comes from the cached text and
    // none from the read over the link.
    new_disc();
    ASSERT_TRUE(read_cached(record));
    EXPECT_EQ(text_of(lumo_disc_get_artist(disc_.get())), "Nightwish");
    ASSERT_EQ(lumo_disc_get_track_count(disc_.get()), lumo_disc_get_track_count(first.get()));
    for (int i = 0; i < lumo_disc_get_track_count(first.get()); ++i) {
        EXPECT_EQ(text_of(lumo_track_get_title(track(i))),
                  text_of(lumo_track_get_title(lumo_disc_get_track(first.get(), i))));
    }
}

TEST_F(RecordCacheCopy, LeavesNoFileForARejectedRecord) {
    struct Case {
        const char* name;
        std::string record;
        bool is_closed_early;
        lumo_error_t error;
        bool has_read_end_line;
    };
    const std::string whole = record_with({"DTITLE=D / T", "TTITLE0=x"});
    // The third case is the one that is refused at the dot itself, so it alone has read the end
    // line. In the others the read stops at the bad track line, at the closed link or at the
    // hundredth offset.
    const Case cases[] = {
        {"unknown track", record_with({"DTITLE=D / T", "TTITLE9=x"}), false,
         LUMO_ERR_TRACK_NOT_FOUND, false},
        {"link closed before the end", whole.substr(0, whole.rfind(".\n")), true,
         LUMO_ERR_INVALID_RESPONSE, false},
        {"end before the keyword lines", join_lines(header_lines(2)) + ".\n", false,
         LUMO_ERR_INVALID_RESPONSE, true},
        {"too many tracks", record_with({"DTITLE=D / T"}, 100), false, LUMO_ERR_INVALID_RESPONSE,
         false},
    };
    for (const Case& c : cases) {
        new_disc();
        EXPECT_FALSE(read_from_link(split_lines(c.record), c.is_closed_early)) << c.name;
        // The saved value is used because the connection's own error is gone after the disconnect.
        EXPECT_EQ(error_, c.error) << c.name;
        EXPECT_EQ(has_read_end_line_, c.has_read_end_line) << c.name;
        // An empty directory means neither an entry nor a half-written file remains, so a later
        // read cannot pick up part of a rejected record.
        EXPECT_EQ(lumo_test::dir_entries(dir_ / "misc"), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(RecordCacheCopy, CopiesALongLineWhole) {
    const std::string record =
        record_with({"DTITLE=D / T", long_line("TTITLE0=", ". Vol. 2"), "TTITLE1=Next"}, 2);
    // The buffer is 32 bytes while the title line has 39. The disc and the file must both hold it
    // in one piece, without a line end where the buffer was full.
    ASSERT_TRUE(read_from_link(split_lines(record), false, kSmallLineSize));
    EXPECT_TRUE(has_read_end_line_);
    EXPECT_EQ(text_of(lumo_track_get_title(track(0))), padding_after("TTITLE0=") + ". Vol. 2");
    EXPECT_EQ(text_of(lumo_track_get_title(track(1))), "Next");
    EXPECT_EQ(lumo_test::read_file(entry_path()).value_or(""), record);
}

TEST_F(RecordCacheCopy, NeverTouchesAnExistingEntry) {
    // The old text is no valid record, yet it is kept. The copy gives way to any file already
    // under that name, without looking at what it holds.
    lumo_test::write_file(entry_path(), "an older entry\n");
    ASSERT_TRUE(read_from_link(split_lines(record_with({"DTITLE=D / T"}))));
    EXPECT_EQ(lumo_test::read_file(entry_path()).value_or(""), "an older entry\n");
    EXPECT_EQ(lumo_test::dir_entries(dir_ / "misc"), std::vector<std::string>{"0a0b0c0d"});
}

TEST_F(RecordCacheCopy, CopiesNothingWithTheCacheOff) {
    // Switched off before the read, since the copy is made while the lines arrive.
    conn_->cache.mode = CACHE_OFF;
    ASSERT_TRUE(read_from_link(split_lines(record_with({"DTITLE=D / T"}))));
    // Looks at the cache's top directory, so even an empty "misc" left behind would fail the test.
    EXPECT_EQ(lumo_test::dir_entries(dir_.path()), std::vector<std::string>{});
}

}  // namespace
