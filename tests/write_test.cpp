// The record writer and the submission: the exact record text, escapes,
// long values, the snprintf contract, and lumo_write over the text
// protocol, over HTTP and into the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache_support.h"
#include "handles.h"
#include "lumo/lumo_cache.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_track.h"
#include "cmd_conn.h"
#include "record_read.h"
#include "record_write.h"
#include "script_server.h"

namespace {

using lumo_test::LogCapture;
using lumo_test::ScriptServer;
using lumo_test::TempDir;
using lumo_test::Transport;

using Conn = lumo_test::ConnPtr;
using Disc = lumo_test::DiscPtr;

// The record of the example disc, 21 lines and 272 characters.
const char kExample[] =
    "# xmcd\n"
    "#\n"
    "# Track frame offsets:\n"
    "#         150\n"
    "#       20000\n"
    "#\n"
    "# Disc length:    600 seconds\n"
    "#\n"
    "# Revision:        0\n"
    "# Submitted via: C V\n"
    "#\n"
    "DISCID=10025602\n"
    "DTITLE=Some Artist / Some Title\n"
    "DYEAR=1998\n"
    "DGENRE=rock\n"
    "TTITLE0=One\n"
    "TTITLE1=Guest / Two\n"
    "EXTD=\n"
    "EXTT0=\n"
    "EXTT1=\n"
    "PLAYORDER=\n";

// Adds a track and returns a pointer that stays usable: big_disc() sets the extended data after
// the track has joined the disc, and the test never frees the track itself. A null artist leaves
// the track without one of its own, so its TTITLE line carries the title alone.
lumo_track_t* add_track(lumo_disc_t* disc, int offset, const char* title,
                        const char* artist = nullptr) {
    lumo_track_t* track = lumo_track_new();
    lumo_track_set_frame_offset(track, offset);
    lumo_track_set_title(track, title);
    if (artist) lumo_track_set_artist(track, artist);
    lumo_disc_add_track(disc, track);
    return track;
}

// Builds the disc whose record is kExample. Genre and revision are left unset on purpose: DGENRE
// then shows the category word and the revision prints as 0. Other tests change one property of
// this disc, so a new default here shifts kExample, its 272 bytes and its 21 lines, and with them
// the Content-Length in kPostFields.
Disc example_disc() {
    Disc disc(lumo_disc_new());
    lumo_disc_set_discid(disc.get(), 0x10025602);
    lumo_disc_set_category(disc.get(), LUMO_CAT_ROCK);
    lumo_disc_set_length(disc.get(), 600);
    lumo_disc_set_year(disc.get(), 1998);
    lumo_disc_set_artist(disc.get(), "Some Artist");
    lumo_disc_set_title(disc.get(), "Some Title");
    add_track(disc.get(), 150, "One");
    add_track(disc.get(), 20000, "Two", "Guest");
    return disc;
}

// The fixed client name and version end up in the "Submitted via: C V" line, so a record rendered
// here equals one that submit_conn() sends. The cache is disabled because these tests look at the
// text alone.
Conn writer_conn() {
    Conn conn(lumo_new());
    lumo_set_client(conn.get(), "C", "V");
    lumo_cache_disable(conn.get());
    return conn;
}

// The whole record through the exported writer; "<refused>" for -1.
std::string render(lumo_conn_t* conn, const lumo_disc_t* disc) {
    // The first call passes no buffer and just measures; the second gets one byte more than that
    // for the terminator and must report the same length. After a refusal the error stays on the
    // connection, where callers check it with lumo_errno.
    const int length = lumo_write_data(conn, nullptr, 0, disc);
    if (length < 0) return "<refused>";
    std::vector<char> buf(static_cast<std::size_t>(length) + 1);
    EXPECT_EQ(lumo_write_data(conn, buf.data(), static_cast<int>(buf.size()), disc), length);
    // Built from the length and not up to the first zero byte, so a stray zero inside the record
    // would show up in comparisons.
    return std::string(buf.data(), static_cast<std::size_t>(length));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        // Without a further line feed, end is npos and the huge count is clamped to the rest of
        // the text. A final line feed adds no empty line, but an empty line in the middle is kept:
        // "a\n\nb\n" gives "a", "" and "b".
        lines.push_back(text.substr(from, end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return lines;
}

// The lines of the record that start with keyword, the keyword removed.
std::vector<std::string> values_of(const std::string& record, const std::string& keyword) {
    std::vector<std::string> values;
    for (const std::string& line : lines_of(record)) {
        // Callers include the "=" in the keyword; without it "EXTT1" would also match the lines of
        // EXTT10 to EXTT19. A line shorter than the keyword simply compares unequal.
        if (line.compare(0, keyword.size(), keyword) == 0)
            values.push_back(line.substr(keyword.size()));
    }
    return values;
}

// The record applied by the reader, as from a cache file (no "." line).
Disc read_back(const std::string& record, const lumo_disc_t* keys) {
    Conn conn(lumo_new());
    lumo_cache_disable(conn.get());
    lumo::MemoryLines lines(record);
    Disc disc(lumo_disc_new());
    // Category and disc ID are set before reading, as a caller of lumo_read does. They come from
    // keys, so expect_same_disc() does not compare them.
    lumo_disc_set_category(disc.get(), lumo_disc_get_category(keys));
    lumo_disc_set_discid(disc.get(), lumo_disc_get_discid(keys));
    EXPECT_TRUE(lumo::read_record(conn.get(), lines, *disc)) << record;
    return disc;
}

std::string text(const char* value) { return lumo_test::text(value); }

// Compares what should survive writing and reading. The genre is left out because an unset one is
// written as the category word and so does not come back unset.
void expect_same_disc(const lumo_disc_t* expected, const lumo_disc_t* actual) {
    EXPECT_EQ(lumo_disc_get_length(actual), lumo_disc_get_length(expected));
    EXPECT_EQ(lumo_disc_get_revision(actual), lumo_disc_get_revision(expected));
    EXPECT_EQ(lumo_disc_get_year(actual), lumo_disc_get_year(expected));
    EXPECT_EQ(text(lumo_disc_get_artist(actual)), text(lumo_disc_get_artist(expected)));
    EXPECT_EQ(text(lumo_disc_get_title(actual)), text(lumo_disc_get_title(expected)));
    EXPECT_EQ(text(lumo_disc_get_ext_data(actual)), text(lumo_disc_get_ext_data(expected)));
    // The count must match before the loop indexes both discs. A failed ASSERT leaves this helper,
    // not the test that called it.
    ASSERT_EQ(lumo_disc_get_track_count(actual), lumo_disc_get_track_count(expected));
    for (int i = 0; i < lumo_disc_get_track_count(expected); ++i) {
        const lumo_track_t* want = lumo_disc_get_track(expected, i);
        const lumo_track_t* got = lumo_disc_get_track(actual, i);
        EXPECT_EQ(lumo_track_get_frame_offset(got), lumo_track_get_frame_offset(want)) << i;
        EXPECT_EQ(text(lumo_track_get_title(got)), text(lumo_track_get_title(want))) << i;
        // Looks at the stored artist itself, which is null for a track without its own, so that an
        // artist wrongly added by the reader is noticed.
        EXPECT_EQ(text(got->artist ? got->artist->c_str() : nullptr),
                  text(want->artist ? want->artist->c_str() : nullptr))
            << i;
        EXPECT_EQ(text(lumo_track_get_ext_data(got)), text(lumo_track_get_ext_data(want))) << i;
    }
}

// ---------------------------------------------------------------------
// The record text

TEST(RecordText, RendersTheExampleByteForByte) {
    Conn conn = writer_conn();
    Disc disc = example_disc();
    const std::string record = render(conn.get(), disc.get());
    EXPECT_EQ(record, kExample);
    EXPECT_EQ(record.size(), 272u);
    EXPECT_EQ(lines_of(record).size(), 21u);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
}

// One change to the example disc and a piece of text the record must then contain. The pieces
// start with a line feed to anchor them at a line start, and many run on into the next line to
// prove that nothing was written in between.
struct FieldCase {
    const char* name;
    void (*change)(lumo_disc_t*);
    const char* expected_piece;
};

const FieldCase kFieldCases[] = {
    {"year 0 gives an empty DYEAR", [](lumo_disc_t* d) { lumo_disc_set_year(d, 0); },
     "\nDYEAR=\nDGENRE=rock\n"},
    {"two-digit year as it is", [](lumo_disc_t* d) { lumo_disc_set_year(d, 98); },
     "\nDYEAR=98\nDGENRE=rock\n"},
    {"empty genre gives the category word", [](lumo_disc_t* d) { lumo_disc_set_genre(d, ""); },
     "\nDGENRE=rock\n"},
    {"a genre of its own", [](lumo_disc_t* d) { lumo_disc_set_genre(d, "Trip-Hop"); },
     "\nDGENRE=Trip-Hop\n"},
    {"category jazz without genre",
     [](lumo_disc_t* d) { lumo_disc_set_category(d, LUMO_CAT_JAZZ); }, "\nDGENRE=jazz\n"},
    {"track without own artist, disc artist set",
     [](lumo_disc_t* d) { lumo_track_set_artist(lumo_disc_get_track(d, 1), nullptr); },
     "\nTTITLE0=One\nTTITLE1=Two\n"},
    {"extended data",
     [](lumo_disc_t* d) {
         lumo_disc_set_ext_data(d, "liner notes");
         lumo_track_set_ext_data(lumo_disc_get_track(d, 1), "live");
     },
     "\nEXTD=liner notes\nEXTT0=\nEXTT1=live\nPLAYORDER=\n"},
    {"revision and length in their columns",
     [](lumo_disc_t* d) {
         // Numbers are right-aligned in a fixed width: 3822 has three spaces before it where 600
         // has four, and 12 has seven where 0 has eight.
         lumo_disc_set_revision(d, 12);
         lumo_disc_set_length(d, 3822);
     },
     "# Disc length:   3822 seconds\n#\n# Revision:       12\n"},
};

TEST(RecordText, WritesEachFieldAsTheFormatSays) {
    Conn conn = writer_conn();
    for (const FieldCase& c : kFieldCases) {
        // A new disc for each case keeps the changes from adding up.
        Disc disc = example_disc();
        c.change(disc.get());
        const std::string record = render(conn.get(), disc.get());
        EXPECT_NE(record.find(c.expected_piece), std::string::npos) << c.name << "\n" << record;
    }
}

struct EscapeCase {
    const char* name;
    const char* ext_data;
    const char* expected_line;  // null: refused
};

// Breaks are written as the two characters backslash and n. A carriage return with its line feed
// counts as one break, so "crlf\r\nend" yields a single escape. The other control bytes tried
// here, tab included, have no escape and make the writer refuse the whole record.
const EscapeCase kEscapeCases[] = {
    {"line feed", "line\nbreak", "EXTD=line\\nbreak"},
    {"carriage return and line feed", "crlf\r\nend", "EXTD=crlf\\nend"},
    {"lone carriage return", "cr\rend", "EXTD=cr\\nend"},
    {"a line holding a dot", "before\n.\nafter", "EXTD=before\\n.\\nafter"},
    {"trailing break", "last\n", "EXTD=last\\n"},
    {"tab", "a\tb", nullptr},
    {"escape sequence", "\x1b[31mred", nullptr},
    {"delete", "a\x7f", nullptr},
    {"start of heading", "\x01", nullptr},
};

TEST(RecordText, EscapesLineBreaksAndRefusesOtherControlBytes) {
    LogCapture log;
    for (const EscapeCase& c : kEscapeCases) {
        Conn conn = writer_conn();
        Disc disc = example_disc();
        lumo_disc_set_ext_data(disc.get(), c.ext_data);
        const std::string record = render(conn.get(), disc.get());
        if (!c.expected_line) {
            EXPECT_EQ(record, "<refused>") << c.name;
            EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID) << c.name;
            continue;
        }
        // Exactly one value is expected, so a break that split the field over two lines fails
        // here. substr(5) drops the "EXTD=" that the table shows for readability.
        EXPECT_EQ(values_of(record, "EXTD="),
                  std::vector<std::string>{std::string(c.expected_line).substr(5)})
            << c.name;
        // A break written raw would leave a line that is neither a comment nor a keyword line. For
        // "before\n.\nafter" that line would be a lone ".", which ends the record in the text
        // protocol.
        for (const std::string& line : lines_of(record)) {
            ASSERT_FALSE(line.empty()) << c.name;
            EXPECT_TRUE(line[0] == '#' || line.find('=') != std::string::npos) << c.name << line;
        }
    }
}

struct RefusedFieldCase {
    const char* name;
    void (*change)(lumo_conn_t*, lumo_disc_t*);
};

// One control byte in each text that reaches the record. The client name and version may not even
// hold a line break, which the disc's texts may: written as it is, "C\nDTITLE=x" would put a
// DTITLE line of its own into the comment header.
const RefusedFieldCase kRefusedFields[] = {
    {"disc artist", [](lumo_conn_t*, lumo_disc_t* d) { lumo_disc_set_artist(d, "A\tB"); }},
    {"disc title", [](lumo_conn_t*, lumo_disc_t* d) { lumo_disc_set_title(d, "\x02"); }},
    {"genre", [](lumo_conn_t*, lumo_disc_t* d) { lumo_disc_set_genre(d, "Ro\x1f"); }},
    {"track title",
     [](lumo_conn_t*, lumo_disc_t* d) { lumo_track_set_title(lumo_disc_get_track(d, 0), "\b"); }},
    {"track artist",
     [](lumo_conn_t*, lumo_disc_t* d) { lumo_track_set_artist(lumo_disc_get_track(d, 1), "\v"); }},
    {"track data",
     [](lumo_conn_t*, lumo_disc_t* d) {
         lumo_track_set_ext_data(lumo_disc_get_track(d, 1), "\f");
     }},
    {"client name", [](lumo_conn_t* c, lumo_disc_t*) { lumo_set_client(c, "C\nDTITLE=x", "V"); }},
    {"client version", [](lumo_conn_t* c, lumo_disc_t*) { lumo_set_client(c, "C", "V\r"); }},
};

TEST(RecordText, RefusesAControlByteInAnyText) {
    LogCapture log;
    for (const RefusedFieldCase& c : kRefusedFields) {
        Conn conn = writer_conn();
        Disc disc = example_disc();
        c.change(conn.get(), disc.get());
        // With 512 bytes there is room for the whole example, so size is not the reason for the
        // refusal. The first byte keeping its 'x' shows that the texts are checked before output
        // starts.
        char buf[512];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(lumo_write_data(conn.get(), buf, sizeof buf, disc.get()), -1) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID) << c.name;
        EXPECT_EQ(buf[0], 'x') << c.name;
    }
}

// Valid UTF-8 with characters of one to four bytes, line breaks and
// (unless it is a title) separators everywhere, so that naive cuts would
// land inside them.
std::string long_mixed_text(std::size_t bytes, bool has_separators = true) {
    // The result depends on the arguments alone, which lets a test call this again to get the text
    // it stored earlier. The value may pass the requested size by up to six bytes, since the last
    // piece, at most the 7 bytes of "Grüße", is added whole.
    const std::string pieces[] = {"Grüße", " / ", "€uro", "\xf0\x9f\x8e\xb5", "x", "\n", "abc"};
    std::string value;
    for (std::size_t i = 0; value.size() < bytes; ++i) {
        // Steps of 5 modulo 7 visit each piece once per round, and i / 7 shifts the start: the
        // first round takes 0, 5, 3, 1, 6, 4, 2 and the next begins at 1. The pieces thus meet the
        // line limit in varying places.
        const std::string& piece = pieces[(i * 5 + i / 7) % 7];
        if (has_separators || piece != " / ") value += piece;
    }
    return value;
}

// What the reader gives back for a text with line breaks: the escape.
std::string escaped_breaks(std::string value) {
    for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at)) {
        // The search goes on from the same place and still advances, because the inserted text
        // holds the letter n and no line feed.
        value.replace(at, 1, "\\n");
    }
    return value;
}

// UTF-8 bytes after the first have the top bits 10. A cut after the E2 of "€" (E2 82 AC) would
// leave 82 at the start of the next line, which this detects.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

// Every line at most 256 bytes; the cuts between the lines of one value
// fall between characters, outside escapes and outside " / ".
void expect_sound_lines(const std::string& record, const std::string& keyword) {
    const std::vector<std::string> chunks = values_of(record, keyword);
    ASSERT_FALSE(chunks.empty()) << keyword;
    // The limit is checked on the complete record, not just on the lines of keyword. The sizes
    // leave out the line feed, which lines_of() removes.
    for (const std::string& line : lines_of(record)) {
        EXPECT_LE(line.size(), lumo::kMaxRecordLineBytes) << line;
    }
    std::string joined;
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        joined += chunks[i];
        const std::size_t cut = joined.size();
        // Two bytes from each side of the cut, which lies between around[1] and around[2]. The
        // last chunk has no cut after it, so the loop stops one earlier.
        const std::string around = joined.substr(cut - 2) + chunks[i + 1].substr(0, 2);
        EXPECT_FALSE(is_continuation(around[2])) << keyword << " cut inside a character";
        // The texts checked here hold no backslash of their own, so one right before the cut is
        // the first half of an escape.
        EXPECT_NE(around[1], '\\') << keyword << " cut inside an escape";
        // A separator starting at 0 was cut before its last space, one starting at 1 after its
        // first. Those are the two ways to cut three bytes.
        EXPECT_NE(around.compare(0, 3, " / "), 0) << keyword << " cut inside ' / '";
        EXPECT_NE(around.compare(1, 3, " / "), 0) << keyword << " cut inside ' / '";
    }
}

TEST(RecordText, SplitsLongValuesAndTheReaderJoinsThemBack) {
    Conn conn = writer_conn();
    Disc disc = example_disc();
    const std::string ext = long_mixed_text(1500);
    std::string artist(300, 'a');
    std::string title = "T" + std::string(400, 't');
    lumo_disc_set_ext_data(disc.get(), ext.c_str());
    lumo_disc_set_artist(disc.get(), artist.c_str());
    lumo_disc_set_title(disc.get(), title.c_str());
    lumo_track_set_artist(lumo_disc_get_track(disc.get(), 1), std::string(260, 'g').c_str());
    // Track 0 has no artist, so its title must not contain " / ": the reader would take the part
    // before it for an artist.
    const std::string track_title = long_mixed_text(700, false);
    lumo_track_set_title(lumo_disc_get_track(disc.get(), 0), track_title.c_str());
    lumo_track_set_ext_data(lumo_disc_get_track(disc.get(), 1), long_mixed_text(900).c_str());

    const std::string record = render(conn.get(), disc.get());
    for (const char* keyword : {"EXTD=", "DTITLE=", "TTITLE1=", "EXTT1=", "TTITLE0="}) {
        expect_sound_lines(record, keyword);
    }
    // At most 251 bytes of a value fit behind "EXTD=", so 1500 bytes or more need at least six
    // lines.
    EXPECT_GT(values_of(record, "EXTD=").size(), 5u);

    // Line breaks come back as the escape, which the reader keeps.
    Disc expected(lumo_disc_clone(disc.get()));
    lumo_disc_set_ext_data(expected.get(), escaped_breaks(ext).c_str());
    lumo_track_set_title(lumo_disc_get_track(expected.get(), 0),
                         escaped_breaks(track_title).c_str());
    lumo_track_set_ext_data(lumo_disc_get_track(expected.get(), 1),
                            escaped_breaks(long_mixed_text(900)).c_str());
    // The reader appends the values of repeated keyword lines, so a byte lost or added at a cut
    // shows up as a difference in the joined text.
    Disc back = read_back(record, disc.get());
    expect_same_disc(expected.get(), back.get());
}

struct BoundaryCase {
    const char* name;
    std::string ext_data;
    std::vector<std::string> expected_values;
};

TEST(RecordText, CutsLongLinesAtTheLastSafePlace) {
    const std::string fill(251, 'a');  // "EXTD=" + 251 bytes = 256
    // In each case that moves something on, the unit would end past byte 251 of the value: 250 + 3
    // for "€", 250 + 2 for the escape, 249 + 3 for " / ", and 249 + 1 + 2 for a backslash with
    // "é". The first line then stays shorter than 256 bytes. The literal "\\é" holds one
    // backslash, which is written as it is and not doubled.
    const BoundaryCase cases[] = {
        {"exactly 256 bytes stay one line", fill, {fill}},
        {"257 bytes make two lines", fill + "b", {fill, "b"}},
        {"a character across the limit moves on",
         std::string(250, 'a') + "€z",
         {std::string(250, 'a'), "€z"}},
        {"an escape across the limit moves on",
         std::string(250, 'a') + "\nz",
         {std::string(250, 'a'), "\\nz"}},
        {"the separator is never cut",
         std::string(249, 'a') + " / z",
         {std::string(249, 'a'), " / z"}},
        {"a backslash keeps the whole character after it",
         std::string(249, 'a') + "\\éz",
         {std::string(249, 'a'), "\\éz"}},
    };
    Conn conn = writer_conn();
    for (const BoundaryCase& c : cases) {
        Disc disc = example_disc();
        lumo_disc_set_ext_data(disc.get(), c.ext_data.c_str());
        EXPECT_EQ(values_of(render(conn.get(), disc.get()), "EXTD="), c.expected_values) << c.name;
    }
}

TEST(RecordText, KeepsTitlesWholeAcrossLines) {
    // "DTITLE=" leaves 249 bytes: the separator would straddle the cut.
    const std::string artist(248, 'A');
    // With 248 bytes of artist, one byte is left on the first DTITLE line, too few for the
    // separator. It moves on whole, so the first value is the artist alone and the next one starts
    // with " / ".
    const std::string title = std::string(300, 'T');
    Conn conn = writer_conn();
    Disc disc = example_disc();
    lumo_disc_set_artist(disc.get(), artist.c_str());
    lumo_disc_set_title(disc.get(), title.c_str());
    // "TTITLE1=" is one byte longer than "DTITLE=", so here the same artist fills its line to
    // exactly 256 bytes and the separator again opens the next one.
    lumo_track_set_artist(lumo_disc_get_track(disc.get(), 1), artist.c_str());
    const std::string record = render(conn.get(), disc.get());
    const std::vector<std::string> dtitle = values_of(record, "DTITLE=");
    ASSERT_GE(dtitle.size(), 2u);
    EXPECT_EQ(dtitle[0], artist);
    Disc back = read_back(record, disc.get());
    expect_same_disc(disc.get(), back.get());
}

TEST(RecordText, RefusesAGenreLongerThanOneLine) {
    LogCapture log;
    Conn conn = writer_conn();
    Disc disc = example_disc();
    // "DGENRE=" and 249 bytes make 256, the longest line allowed. One byte more would need a
    // second line, and a genre is refused rather than split, unlike titles and extended data.
    lumo_disc_set_genre(disc.get(), std::string(249, 'g').c_str());
    EXPECT_NE(render(conn.get(), disc.get()), "<refused>");
    lumo_disc_set_genre(disc.get(), std::string(250, 'g').c_str());
    EXPECT_EQ(render(conn.get(), disc.get()), "<refused>");
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID);
}

// ---------------------------------------------------------------------
// The snprintf contract of lumo_write_data

TEST(WriteData, WritesWhatFitsAndReturnsTheFullLength) {
    Conn conn = writer_conn();
    Disc disc = example_disc();
    const std::string full = kExample;
    // The record has 272 characters and needs 273 bytes with its terminator. Size 272 therefore
    // still loses the last character, 273 is the first that holds everything, and size 1 has room
    // for the terminator alone.
    const int sizes[] = {1, 10, 271, 272, 273, 400};
    for (int size : sizes) {
        // The 16 extra bytes are never announced to the writer, so they must keep their '#'.
        std::vector<char> buf(static_cast<std::size_t>(size) + 16, '#');
        EXPECT_EQ(lumo_write_data(conn.get(), buf.data(), size, disc.get()), 272) << size;
        const std::size_t kept =
            std::min<std::size_t>(full.size(), static_cast<std::size_t>(size) - 1);
        EXPECT_EQ(std::string(buf.data(), kept), full.substr(0, kept)) << size;
        EXPECT_EQ(buf[kept], '\0') << size;
        for (std::size_t i = static_cast<std::size_t>(size); i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], '#') << "written past size " << size;
        }
    }
    // A null buffer is accepted with size 0, which is how callers measure. RefusesBadArguments
    // shows that null with a size of 5 is an error.
    EXPECT_EQ(lumo_write_data(conn.get(), nullptr, 0, disc.get()), 272);
}

TEST(WriteData, RefusesBadArguments) {
    LogCapture log;
    Conn conn = writer_conn();
    Disc disc = example_disc();
    char buf[8];
    // A null connection has nowhere to store an error, so just the return value is checked.
    EXPECT_EQ(lumo_write_data(nullptr, buf, sizeof buf, disc.get()), -1);
    EXPECT_EQ(lumo_write_data(conn.get(), buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_write_data(conn.get(), buf, -1, disc.get()), -1);
    EXPECT_EQ(lumo_write_data(conn.get(), nullptr, 5, disc.get()), -1);
}

// A record of 99 tracks, the most that may be submitted, with notes that grow from track to track.
// The 'n' runs alone add up to 99 * 60 + 3 * 4851 = 20493 bytes, which is what carries the record
// past 4096 * 4.
Disc big_disc() {
    Disc disc(lumo_disc_new());
    lumo_disc_set_discid(disc.get(), 0xa1b2c363);
    lumo_disc_set_category(disc.get(), LUMO_CAT_CLASSICAL);
    lumo_disc_set_length(disc.get(), 4400);
    lumo_disc_set_artist(disc.get(), "Orchestra");
    lumo_disc_set_title(disc.get(), "Ninety-nine Pieces");
    lumo_disc_set_ext_data(disc.get(), long_mixed_text(600).c_str());
    for (int i = 0; i < 99; ++i) {
        const std::string title = "Piece " + std::to_string(i + 1);
        lumo_track_t* track = add_track(disc.get(), 150 + i * 4000, title.c_str());
        const std::string notes = "Notes on piece " + std::to_string(i + 1) + ": " +
                                  std::string(static_cast<std::size_t>(60 + i * 3), 'n');
        lumo_track_set_ext_data(track, notes.c_str());
    }
    return disc;
}

TEST(WriteData, RendersA99TrackRecordBeyond4096Bytes) {
    Conn conn = writer_conn();
    Disc disc = big_disc();
    const int length = lumo_write_data(conn.get(), nullptr, 0, disc.get());
    ASSERT_GT(length, 4096 * 4);
    std::vector<char> small(4096 + 8, '#');
    EXPECT_EQ(lumo_write_data(conn.get(), small.data(), 4096, disc.get()), length);
    // The writer was told 4096, so the terminator sits at index 4095 and the guard bytes begin
    // right after it.
    EXPECT_EQ(small[4095], '\0');
    EXPECT_EQ(small[4096], '#');
    const std::string record = render(conn.get(), disc.get());
    EXPECT_EQ(static_cast<int>(record.size()), length);
    // The notes of the last track have 19 + 354 = 373 bytes. "EXTT98=" leaves 249 for the first
    // line, so they take two.
    EXPECT_EQ(values_of(record, "EXTT98=").size(), 2u);
    EXPECT_EQ(record.substr(record.size() - 11), "PLAYORDER=\n");
    Disc back = read_back(record, disc.get());
    Disc expected(lumo_disc_clone(disc.get()));
    // The disc's extended data is the one text here with line breaks; titles and notes compare as
    // they are.
    lumo_disc_set_ext_data(expected.get(), escaped_breaks(long_mixed_text(600)).c_str());
    expect_same_disc(expected.get(), back.get());
}

// ---------------------------------------------------------------------
// lumo_write

// A connection that may submit: an address of its own, short time-outs,
// the scripted server, a scratch cache.
Conn submit_conn(uint16_t port, Transport transport, const TempDir& cache) {
    Conn conn(lumo_test::conn_for(port, transport, cache.path()));
    lumo_set_client(conn.get(), "C", "V");
    EXPECT_EQ(lumo_set_email_address(conn.get(), "me@example.org"), 1);
    return conn;
}

std::string cache_entry(const TempDir& cache, const char* category, const char* discid) {
    return lumo_test::read_file(cache / (std::string(category) + "/" + discid)).value_or("<none>");
}

TEST(Write, RefusesTheDefaultAddressBeforeAnything) {
    LogCapture log;
    // Null means that no address is set at all. The other two are accepted by the setter, which
    // returns 1, and refused just when writing: one for its host, the other for its user name.
    const char* const addresses[] = {nullptr, "me@localhost", "anonymous@example.org"};
    for (const bool is_cache_only : {false, true}) {
        for (const char* address : addresses) {
            const std::string name = text(address) + (is_cache_only ? ", cache only" : "");
            ScriptServer server;
            TempDir cache;
            Conn conn(lumo_test::conn_for(server.port(), Transport::kText, cache.path()));
            if (address) {
                ASSERT_EQ(lumo_set_email_address(conn.get(), address), 1);
            }
            Disc disc = example_disc();
            if (is_cache_only) {
                // A disc that cache-only mode would store for any other address.
                lumo_cache_only(conn.get());
            } else {
                // Had rendering come first, the error would be LUMO_ERR_INVALID. Getting
                // LUMO_ERR_EMAIL_INVALID instead proves that the address is checked earlier.
                lumo_disc_set_ext_data(disc.get(), "bad\tbyte");  // rendering would fail
            }
            EXPECT_EQ(lumo_write(conn.get(), disc.get()), 0) << name;
            EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_EMAIL_INVALID) << name;
            EXPECT_TRUE(lumo_test::dir_entries(cache.path()).empty()) << name;
            EXPECT_EQ(server.accepted(), 0u) << name;
        }
    }
}

// change gets the owning pointer by reference, so that a case can put a different disc in place of
// the example and not merely alter it.
struct RefusedDiscCase {
    const char* name;
    void (*change)(Disc&);
    lumo_error_t error;
};

const RefusedDiscCase kRefusedDiscs[] = {
    {"disc ID 0", [](Disc& d) { lumo_disc_set_discid(d.get(), 0); }, LUMO_ERR_DATA_MISSING},
    {"no category", [](Disc& d) { lumo_disc_set_category(d.get(), LUMO_CAT_INVALID); },
     LUMO_ERR_DATA_MISSING},
    {"category out of range", [](Disc& d) { d->category = 42; }, LUMO_ERR_DATA_MISSING},
    {"length 0", [](Disc& d) { lumo_disc_set_length(d.get(), 0); }, LUMO_ERR_DATA_MISSING},
    {"no artist", [](Disc& d) { lumo_disc_set_artist(d.get(), nullptr); }, LUMO_ERR_DATA_MISSING},
    {"no title", [](Disc& d) { lumo_disc_set_title(d.get(), nullptr); }, LUMO_ERR_DATA_MISSING},
    {"no tracks",
     [](Disc& d) {
         // Builds a disc that has everything but tracks, so that their absence is the sole reason
         // for the refusal.
         d.reset(lumo_disc_new());
         lumo_disc_set_discid(d.get(), 0x10025602);
         lumo_disc_set_category(d.get(), LUMO_CAT_ROCK);
         lumo_disc_set_length(d.get(), 600);
         lumo_disc_set_artist(d.get(), "A");
         lumo_disc_set_title(d.get(), "T");
     },
     LUMO_ERR_DATA_MISSING},
    {"track offset unknown",
     [](Disc& d) { lumo_track_set_frame_offset(lumo_disc_get_track(d.get(), 1), -1); },
     LUMO_ERR_DATA_MISSING},
    // The reader stops at an offset line it cannot take.
    {"track offset negative",
     [](Disc& d) { lumo_track_set_frame_offset(lumo_disc_get_track(d.get(), 1), -20); },
     LUMO_ERR_DATA_MISSING},
    {"track without title",
     [](Disc& d) { lumo_track_set_title(lumo_disc_get_track(d.get(), 0), nullptr); },
     LUMO_ERR_DATA_MISSING},
    {"a control byte",
     [](Disc& d) { lumo_track_set_title(lumo_disc_get_track(d.get(), 0), "One\x1b"); },
     LUMO_ERR_INVALID},
    // The reader takes at most 99 tracks.
    {"100 tracks",
     [](Disc& d) {
         // The same disc with 99 tracks is accepted in cache-only mode by another test, so this
         // pins the limit to the hundredth track.
         d = big_disc();
         add_track(d.get(), 400000, "One Too Many");
     },
     LUMO_ERR_INVALID},
};

TEST(Write, RefusesADiscItCannotSubmit) {
    ScriptServer server;
    TempDir cache;
    Conn conn = submit_conn(server.port(), Transport::kText, cache);
    LogCapture log;
    for (const RefusedDiscCase& c : kRefusedDiscs) {
        Disc disc = example_disc();
        c.change(disc);
        EXPECT_EQ(lumo_write(conn.get(), disc.get()), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.error) << c.name;
    }
    // Checked after the loop for all cases together: each refusal happened before a cache file was
    // written or a connection made.
    EXPECT_TRUE(lumo_test::dir_entries(cache.path()).empty());
    EXPECT_EQ(server.accepted(), 0u);
}

TEST(Write, CacheOnlyStoresTheRecordAndSendsNothing) {
    ScriptServer server;
    TempDir cache;
    Conn conn = submit_conn(server.port(), Transport::kText, cache);
    lumo_cache_only(conn.get());
    Disc example = example_disc();
    EXPECT_EQ(lumo_write(conn.get(), example.get()), 1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_EQ(cache_entry(cache, "rock", "10025602"), kExample);
    // The directory must hold the entry and nothing else, so a temporary file left behind would
    // fail the test.
    EXPECT_EQ(lumo_test::dir_entries(cache / "rock"), std::vector<std::string>{"10025602"});
    // A record far beyond 4096 bytes is cached whole.
    Disc big = big_disc();
    ASSERT_EQ(lumo_write(conn.get(), big.get()), 1);
    EXPECT_EQ(cache_entry(cache, "classical", "a1b2c363"), render(conn.get(), big.get()));
    EXPECT_EQ(server.accepted(), 0u);
}

TEST(Write, CacheOnlyFailsWhenNothingCouldBeStored) {
    ScriptServer server;
    TempDir cache;
    LogCapture log;
    // A plain file named "rock" makes it impossible to create the directory of that name. In
    // cache-only mode storing is the whole job, so this failure has to reach the caller.
    lumo_test::write_file(cache / "rock", "a file where the category directory belongs");
    Conn conn = submit_conn(server.port(), Transport::kText, cache);
    lumo_cache_only(conn.get());
    Disc disc = example_disc();
    EXPECT_EQ(lumo_write(conn.get(), disc.get()), 0);
    EXPECT_NE(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_EQ(server.accepted(), 0u);
}

// The text protocol up to the record: greeting, "cddb write", invitation.
lumo_test::Script& expect_text_submission(
    ScriptServer& server, const std::string& record,
    const std::string& invitation = "320 OK, input CDDB data") {
    // Queues the steps on the server before lumo_write runs. The command is fixed to the example's
    // category and disc ID, so record has to belong to that disc. The script is returned after the
    // "." line, where each caller adds the server's answer or closes.
    lumo_test::Script& script =
        server.connection().greet().expect_line("cddb write rock 10025602").send_line(invitation);
    for (const std::string& line : lines_of(record)) script.expect_line(line);
    return script.expect_line(".");
}

TEST(Write, SubmitsOverTheTextProtocolByteForByte) {
    ScriptServer server;
    TempDir cache;
    Conn conn = submit_conn(server.port(), Transport::kText, cache);
    expect_text_submission(server, kExample).send_line("200 CDDB entry accepted").wait_for_close();
    Disc disc = example_disc();
    EXPECT_EQ(lumo_write(conn.get(), disc.get()), 1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_TRUE(conn->link.is_open());  // the session stays open
    EXPECT_EQ(cache_entry(cache, "rock", "10025602"), kExample);
    // The script ends by waiting for the client to close, so the connection has to go before
    // wait_done(), or the server would still be waiting.
    conn.reset();
    ASSERT_TRUE(server.wait_done());
    // The message after << is evaluated just when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
    const std::string sent = server.received(0);
    const std::string tail = std::string(kExample) + ".\n";
    ASSERT_GE(sent.size(), tail.size());
    EXPECT_EQ(sent.substr(sent.size() - tail.size()), tail);
    const std::vector<std::string> lines = server.received_lines(0);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "cddb write rock 10025602");
    // Two lines of the opening exchange and the write command, then the 21 record lines, then the
    // ".". The exact count also shows that nothing follows the record when the connection closes.
    EXPECT_EQ(lines.size(), 3u + 21u + 1u);
}

// One run of the submission dialogue. An invitation that is set replaces the 320 and ends the run
// before any data; an empty one means that the server closes without inviting. With a null
// invitation the record is sent and outcome decides how it ends.
struct CodeCase {
    const char* name;
    const char* invitation;  // null: the record is invited (320)
    const char* outcome;     // null: the server closes instead of answering
    int result;
    lumo_error_t error;
    bool is_link_open;
};

// The same code means different things before and after the data: 401 gives
// LUMO_ERR_PERMISSION_DENIED instead of the invitation but LUMO_ERR_REJECTED as the outcome. Clear
// refusals keep the link open for further commands. The codes 409 and 530, codes that do not fit
// the step, and a lost answer close it.
const CodeCase kTextCodes[] = {
    {"401 instead of 320", "401 Permission denied", nullptr, 0, LUMO_ERR_PERMISSION_DENIED, true},
    {"402 instead of 320", "402 Server file system full", nullptr, 0, LUMO_ERR_PERMISSION_DENIED,
     true},
    {"501 instead of 320", "501 Entry rejected", nullptr, 0, LUMO_ERR_PERMISSION_DENIED, true},
    {"409 instead of 320", "409 No handshake", nullptr, 0, LUMO_ERR_NOT_CONNECTED, false},
    {"530 instead of 320", "530 Server error", nullptr, 0, LUMO_ERR_NOT_CONNECTED, false},
    {"another code instead of 320", "210 OK", nullptr, 0, LUMO_ERR_UNKNOWN, false},
    {"no invitation", "", nullptr, 0, LUMO_ERR_UNEXPECTED_EOF, false},
    {"accepted", nullptr, "200 CDDB entry accepted", 1, LUMO_ERR_OK, true},
    {"401 after the data", nullptr, "401 CDDB entry rejected", 0, LUMO_ERR_REJECTED, true},
    {"500 after the data", nullptr, "500 Command syntax error", 0, LUMO_ERR_REJECTED, true},
    {"501 after the data", nullptr, "501 Entry rejected", 0, LUMO_ERR_REJECTED, true},
    {"530 after the data", nullptr, "530 Server error", 0, LUMO_ERR_NOT_CONNECTED, false},
    {"another code after the data", nullptr, "202 Odd", 0, LUMO_ERR_UNKNOWN, false},
    {"no outcome", nullptr, nullptr, 0, LUMO_ERR_UNEXPECTED_EOF, false},
};

// A refused or failed submission leaves the record the cache held before.
TEST(Write, RefusedSubmissionLeavesTheCachedRecord) {
    LogCapture log;
    const char* const outcomes[] = {"401 CDDB entry rejected", nullptr};
    for (const char* outcome : outcomes) {
        ScriptServer server;
        server.set_step_timeout(std::chrono::seconds(2));
        TempDir cache;
        // This text is no complete record and need not be: the file is compared and never read as
        // a disc.
        const std::string earlier = "# the good record read before\n";
        std::filesystem::create_directories(cache / "rock");
        lumo_test::write_file(cache / "rock/10025602", earlier);
        Conn conn = submit_conn(server.port(), Transport::kText, cache);
        if (outcome) {
            expect_text_submission(server, kExample).send_line(outcome).wait_for_close();
        } else {
            expect_text_submission(server, kExample).close();
        }
        Disc disc = example_disc();
        EXPECT_EQ(lumo_write(conn.get(), disc.get()), 0);
        EXPECT_EQ(cache_entry(cache, "rock", "10025602"), earlier) << (outcome ? outcome : "cut");
        conn.reset();
        EXPECT_TRUE(server.wait_done());
    }
}

TEST(Write, GivesEachTextProtocolCodeItsResult) {
    LogCapture log;
    for (const CodeCase& c : kTextCodes) {
        ScriptServer server;
        server.set_step_timeout(std::chrono::seconds(2));
        TempDir cache;
        Conn conn = submit_conn(server.port(), Transport::kText, cache);
        // The empty string has to be tested first, because it is a non-null pointer and would
        // otherwise be sent as an invitation line.
        if (c.invitation && !*c.invitation) {
            server.connection().greet().expect_line("cddb write rock 10025602").close();
        } else if (c.invitation) {
            server.connection()
                .greet()
                .expect_line("cddb write rock 10025602")
                .send_line(c.invitation)
                .wait_for_close();
        } else if (c.outcome) {
            expect_text_submission(server, kExample).send_line(c.outcome).wait_for_close();
        } else {
            expect_text_submission(server, kExample).close();
        }
        Disc disc = example_disc();
        EXPECT_EQ(lumo_write(conn.get(), disc.get()), c.result) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.error) << c.name;
        EXPECT_EQ(conn->link.is_open(), c.is_link_open) << c.name;
        // Cached only once the server took it.
        EXPECT_EQ(cache_entry(cache, "rock", "10025602"), c.result == 1 ? kExample : "<none>")
            << c.name;
        // Closing the client ends the server's wait_for_close step, so wait_done() can return.
        conn.reset();
        EXPECT_TRUE(server.wait_done()) << c.name;
        EXPECT_TRUE(server.failures().empty()) << c.name << ": " << server.failures().front();
    }
}

// The outcome of a submission comes after 1.5 s, within the per-wait
// time-out of 2 s but past the command's limit of 1 s.
TEST(Write, CommandTimeLimitEndsTheWaitForTheOutcome) {
    LogCapture log;
    ScriptServer server;
    server.set_step_timeout(std::chrono::seconds(3));
    TempDir cache;
    Conn conn = submit_conn(server.port(), Transport::kText, cache);
    lumo_set_timeout(conn.get(), 2);
    lumo_set_command_timeout(conn.get(), 1);
    expect_text_submission(server, kExample)
        .stall(std::chrono::milliseconds(1500))
        .send_line("200 CDDB entry accepted");
    Disc disc = example_disc();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lumo_write(conn.get(), disc.get()), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNEXPECTED_EOF);
    // The bounds tell the three possible endings apart: about 1 s is the command limit, 1.5 s
    // would be the late answer and 2 s the time-out of a single wait. Widening the upper bound
    // past 1.5 s would let the wrong ending pass.
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 1.5);
    // The link must not be used again: the 200 that is still due could be taken for the answer to
    // the next command.
    EXPECT_FALSE(conn->link.is_open());
}

// Content-Length is the size of kExample and the address is the one from submit_conn(), so the
// three must change together. The empty line at the end separates the head from the record.
const char kPostFields[] =
    "Category: rock\r\n"
    "Discid: 10025602\r\n"
    "User-Email: me@example.org\r\n"
    "Submit-Mode: submit\r\n"
    "Content-Length: 272\r\n"
    "Charset: UTF-8\r\n"
    "\r\n";

// The head of the example's submission to a scripted server on port.
std::string post_head(uint16_t port) {
    // The head is put together at run time because each scripted server has its own port, which
    // the Host line repeats.
    return "POST /~cddb/submit.cgi HTTP/1.0\r\n"
           "Host: 127.0.0.1:" +
           std::to_string(port) + "\r\n" + kPostFields;
}

TEST(Write, SubmitsOverHttpByteForByte) {
    ScriptServer server;
    TempDir cache;
    Conn conn = submit_conn(server.port(), Transport::kHttp, cache);
    server.connection().http_reply({"200 CDDB entry accepted"});
    Disc disc = example_disc();
    EXPECT_EQ(lumo_write(conn.get(), disc.get()), 1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_FALSE(conn->link.is_open());
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
    // Compares the entire request. The length in the head marks the end of the body, so the "."
    // line of the text protocol must not appear here.
    EXPECT_EQ(server.received(0), post_head(server.port()) + kExample);
}

// Over HTTP the record goes out with the request, so there is no invitation and that column stays
// null. For the same reason a 320 is an unknown code here. The link is closed in each row, success
// included.
const CodeCase kHttpCodes[] = {
    {"accepted", nullptr, "200 CDDB entry accepted", 1, LUMO_ERR_OK, false},
    {"401", nullptr, "401 CDDB entry rejected", 0, LUMO_ERR_REJECTED, false},
    {"500", nullptr, "500 Command syntax error", 0, LUMO_ERR_REJECTED, false},
    {"501", nullptr, "501 Entry rejected", 0, LUMO_ERR_REJECTED, false},
    {"530", nullptr, "530 Server error", 0, LUMO_ERR_NOT_CONNECTED, false},
    {"another code", nullptr, "320 OK", 0, LUMO_ERR_UNKNOWN, false},
};

TEST(Write, GivesEachHttpOutcomeItsResult) {
    LogCapture log;
    for (const CodeCase& c : kHttpCodes) {
        ScriptServer server;
        TempDir cache;
        Conn conn = submit_conn(server.port(), Transport::kHttp, cache);
        server.connection().http_reply({c.outcome});
        Disc disc = example_disc();
        EXPECT_EQ(lumo_write(conn.get(), disc.get()), c.result) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.error) << c.name;
        EXPECT_FALSE(conn->link.is_open()) << c.name;
        EXPECT_TRUE(server.wait_done()) << c.name;
    }
    // A reply without a body: the response head is skipped, nothing follows.
    ScriptServer server;
    TempDir cache;
    Conn conn = submit_conn(server.port(), Transport::kHttp, cache);
    // The status line itself contains 200. It must not be mistaken for the outcome, which is
    // expected in the body, so an empty body counts as a lost answer.
    server.connection().read_http_request().send_raw("HTTP/1.0 200 OK\r\n\r\n").close();
    Disc disc = example_disc();
    EXPECT_EQ(lumo_write(conn.get(), disc.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNEXPECTED_EOF);

    // No submission page: the status the HTTP server gave, not its page.
    for (int status : {404, 500}) {
        ScriptServer missing;
        TempDir other_cache;
        Conn other = submit_conn(missing.port(), Transport::kHttp, other_cache);
        // A 500 inside the body, as in the table above, means that the entry was rejected. A 500
        // as the HTTP status means that the submission page did not work, and gives a different
        // error.
        missing.connection().http_reply({"<html>Not Found</html>"}, status);
        EXPECT_EQ(lumo_write(other.get(), disc.get()), 0) << status;
        EXPECT_EQ(lumo_errno(other.get()), LUMO_ERR_SERVER_ERROR) << status;
        EXPECT_EQ(lumo_test::dir_entries(other_cache.path()), std::vector<std::string>{})
            << "a refused record is not cached";
    }
}

TEST(Write, LeavesTheCallersDiscAsItWas) {
    LogCapture log;
    lumo_test::TempDir cache;
    // The port refuses connections, so both attempts in the loop fail after the disc was handed
    // over. Had the conversion to UTF-8 been done in the caller's disc, the first attempt would
    // already have changed the artist.
    Conn conn = submit_conn(lumo_test::refused_port(), Transport::kText, cache);
    lumo_cache_disable(conn.get());
    ASSERT_EQ(lumo_set_charset(conn.get(), "ISO-8859-1"), 1);
    Disc disc = example_disc();
    lumo_disc_set_artist(disc.get(),
                         "M\xf6tley Cr\xfc"
                         "e");
    const lumo_disc_t* const_disc = disc.get();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(lumo_write(conn.get(), const_disc), 0);
        EXPECT_NE(lumo_errno(conn.get()), LUMO_ERR_OK);
        EXPECT_STREQ(lumo_disc_get_artist(disc.get()),
                     "M\xf6tley Cr\xfc"
                     "e");
    }
    // The retry that gets through sends the texts converted once.
    ScriptServer server;
    // The same connection now points to a live server, so any effect of the two failed attempts on
    // the texts would be sent.
    lumo_set_server_port(conn.get(), server.port());
    Conn plain = writer_conn();
    Disc utf8 = example_disc();
    // The expected record comes from a disc that is UTF-8 from the start and a connection with no
    // character set chosen. In it "ö" is C3 B6; a text converted twice would carry C3 83 C2 B6 and
    // miss the script.
    lumo_disc_set_artist(utf8.get(), "Mötley Crüe");
    expect_text_submission(server, render(plain.get(), utf8.get()))
        .send_line("200 CDDB entry accepted")
        .wait_for_close();
    EXPECT_EQ(lumo_write(conn.get(), const_disc), 1);
    EXPECT_STREQ(lumo_disc_get_artist(disc.get()),
                 "M\xf6tley Cr\xfc"
                 "e");
    conn.reset();
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

TEST(Write, ReadsBackFromTheCacheAsTheSameDisc) {
    TempDir cache;
    Conn conn = submit_conn(lumo_test::refused_port(), Transport::kText, cache);
    // In cache-only mode, and with a port that refuses connections, what lumo_read returns can
    // come just from the file that lumo_write stored.
    lumo_cache_only(conn.get());
    Disc discs[] = {example_disc(), big_disc(), example_disc()};
    lumo_disc_set_genre(discs[0].get(), "Trip-Hop");
    lumo_disc_set_ext_data(discs[0].get(), "notes");
    // Every value on several lines, titles with " / " inside the title.
    std::string long_text;
    while (long_text.size() < 600) long_text += "Grüße €uro \xf0\x9f\x8e\xb5 ";
    lumo_disc_t* split = discs[2].get();
    // An ID of its own gives this disc its own cache file, apart from the one of the unchanged
    // example disc.
    lumo_disc_set_discid(split, 0x10025604);
    lumo_disc_set_artist(split, ("Artist " + long_text).c_str());
    lumo_disc_set_title(split, ("Title " + long_text).c_str());
    lumo_disc_set_ext_data(split, long_text.c_str());
    lumo_track_set_title(lumo_disc_get_track(split, 0), ("One " + long_text).c_str());
    lumo_track_set_artist(lumo_disc_get_track(split, 1), ("Guest / Band " + long_text).c_str());
    lumo_track_set_title(lumo_disc_get_track(split, 1), ("Two " + long_text).c_str());
    lumo_track_set_ext_data(lumo_disc_get_track(split, 1), long_text.c_str());
    for (Disc& disc : discs) {
        ASSERT_EQ(lumo_write(conn.get(), disc.get()), 1);
        // Reading starts from an empty disc that has just the two keys which locate the cache
        // file, so each value compared below came from the record.
        Disc back(lumo_disc_new());
        lumo_disc_set_category(back.get(), lumo_disc_get_category(disc.get()));
        lumo_disc_set_discid(back.get(), lumo_disc_get_discid(disc.get()));
        ASSERT_EQ(lumo_read(conn.get(), back.get()), 1);
        Disc expected(lumo_disc_clone(disc.get()));
        // The reader keeps the escape of a line break as it stands.
        if (const char* ext = lumo_disc_get_ext_data(disc.get())) {
            lumo_disc_set_ext_data(expected.get(), escaped_breaks(ext).c_str());
        }
        expect_same_disc(expected.get(), back.get());
    }
    // Without a genre the record names the category, which reads back.
    Disc no_genre = example_disc();
    lumo_disc_set_discid(no_genre.get(), 0x10025603);
    ASSERT_EQ(lumo_write(conn.get(), no_genre.get()), 1);
    Disc back(lumo_disc_new());
    lumo_disc_set_category(back.get(), LUMO_CAT_ROCK);
    lumo_disc_set_discid(back.get(), 0x10025603);
    ASSERT_EQ(lumo_read(conn.get(), back.get()), 1);
    // The writer filled in the category word for the missing genre, and the reader takes it as an
    // ordinary genre. This is why expect_same_disc() leaves the genre out.
    EXPECT_STREQ(lumo_disc_get_genre(back.get()), "rock");
}

TEST(Write, SubmitsARecordReadAndChanged) {
    ScriptServer server;
    TempDir cache;
    Conn conn = submit_conn(server.port(), Transport::kText, cache);
    const std::vector<std::string> record = lumo_test::record_lines("770bf909");
    Disc keys(lumo_disc_new());
    lumo_disc_set_category(keys.get(), LUMO_CAT_ROCK);
    lumo_disc_set_discid(keys.get(), 0x770bf909);
    // What the server must receive, known before the script starts.
    Disc expected = read_back(lumo_test::record_text("770bf909"), keys.get());
    // The expected disc gets the same edit as the disc below. Both start from the same record, one
    // read locally and one through the server, so their rendered texts must agree byte for byte.
    lumo_track_set_title(lumo_disc_get_track(expected.get(), 2), "A Changed Title");
    const std::string changed = render(conn.get(), expected.get());
    ASSERT_NE(changed.find("TTITLE2=A Changed Title\n"), std::string::npos) << changed;

    std::vector<std::string> reply = {"210 rock 770bf909 CD database entry follows"};
    reply.insert(reply.end(), record.begin(), record.end());
    reply.push_back(".");
    // A single connection carries both commands: the greeting appears once, and the write follows
    // the read in the same session.
    lumo_test::Script& script = server.connection()
                                    .greet()
                                    .expect_line("cddb read rock 770bf909")
                                    .send_lines(reply)
                                    .expect_line("cddb write rock 770bf909")
                                    .send_line("320 OK, input CDDB data");
    for (const std::string& line : lines_of(changed)) script.expect_line(line);
    script.expect_line(".").send_line("200 CDDB entry accepted").wait_for_close();

    Disc disc(lumo_disc_new());
    lumo_disc_set_category(disc.get(), LUMO_CAT_ROCK);
    lumo_disc_set_discid(disc.get(), 0x770bf909);
    ASSERT_EQ(lumo_read(conn.get(), disc.get()), 1);
    // Taken between read and write, this shows that lumo_read cached the record as the server sent
    // it and that the old title is still there.
    const std::string as_read = cache_entry(cache, "rock", "770bf909");
    EXPECT_NE(as_read, "<none>");
    EXPECT_EQ(as_read.find("A Changed Title"), std::string::npos);
    lumo_track_set_title(lumo_disc_get_track(disc.get(), 2), "A Changed Title");
    EXPECT_EQ(lumo_write(conn.get(), disc.get()), 1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    // The accepted submission replaces the entry from the read. Equality with the rendered text
    // also shows that lumo_write changes nothing by itself, the revision included.
    EXPECT_EQ(cache_entry(cache, "rock", "770bf909"), changed);
    conn.reset();
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

}  // namespace
