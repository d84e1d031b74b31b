/*
 * Tests the track record of the library through its C functions, and in places through the
 * struct's own fields. The fixture resets the global flags around each test and captures the log,
 * so that tests can compare exact debug lines. Tracks are either loose, held by a Track handle, or
 * part of a disc built by disc_with_offsets() and fetched by index. Much of what is tested depends
 * on that difference: on a disc, a track can take its artist, length or frame offset from the disc
 * or its neighbours. Unknown numbers read as -1 and missing texts as NULL, or as an empty string
 * under LUMO_F_EMPTY_STR.
 */
#include "lumo/lumo_track.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <functional>
#include <string>
#include <vector>

#include "lumo/lumo_disc.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "handles.h"
#include "iconv_handle.h"
#include "log_capture.h"
#include "record_disc.h"

namespace {

using Disc = lumo_test::DiscPtr;
using Track = lumo_test::TrackPtr;

// Each test starts with no flags and the log captured.
class TrackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        liblumo_reset_flags(LUMO_F_EMPTY_STR | LUMO_F_NO_TRACK_ARTIST);
        log_.clear();
    }
    // The flags belong to the whole process, and some tests end with one still set, so they are
    // cleared here for whatever runs next.
    void TearDown() override { liblumo_reset_flags(LUMO_F_EMPTY_STR | LUMO_F_NO_TRACK_ARTIST); }

    // A disc with one track per offset, in order.
    static Disc disc_with_offsets(const std::vector<int32_t>& offsets, uint32_t length) {
        Disc disc(lumo_disc_new());
        lumo_disc_set_length(disc.get(), length);
        for (int32_t offset : offsets) {
            // The track gets no handle of its own: the pointer goes to the disc, and tests fetch
            // it again with lumo_disc_get_track().
            lumo_track_t* track = lumo_track_new();
            lumo_track_set_frame_offset(track, offset);
            lumo_disc_add_track(disc.get(), track);
        }
        return disc;
    }

    // Only debug lines are returned, so messages at other levels do not disturb the exact
    // comparisons.
    std::vector<std::string> debug_lines() const { return log_.lines_at(LUMO_LOG_DEBUG); }

    lumo_test::LogCapture log_;
};

TEST_F(TrackTest, NewTrackIsEmpty) {
    Track track(lumo_track_new());
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(lumo_track_get_number(track.get()), -1);
    EXPECT_EQ(lumo_track_get_frame_offset(track.get()), -1);
    EXPECT_EQ(lumo_track_get_length(track.get()), -1);
    EXPECT_EQ(lumo_track_get_title(track.get()), nullptr);
    EXPECT_EQ(lumo_track_get_artist(track.get()), nullptr);
    EXPECT_EQ(lumo_track_get_ext_data(track.get()), nullptr);
}

TEST_F(TrackTest, NullTrackGivesNeutralValues) {
    // The calls without a result pass simply by returning.
    lumo_track_destroy(nullptr);
    lumo_track_set_frame_offset(nullptr, 150);
    lumo_track_set_length(nullptr, 10);
    lumo_track_set_title(nullptr, "x");
    lumo_track_append_artist(nullptr, "x");
    EXPECT_EQ(lumo_track_get_number(nullptr), -1);
    EXPECT_EQ(lumo_track_get_frame_offset(nullptr), -1);
    EXPECT_EQ(lumo_track_get_length(nullptr), -1);
    EXPECT_EQ(lumo_track_get_title(nullptr), nullptr);
    EXPECT_EQ(lumo_track_get_artist(nullptr), nullptr);
    EXPECT_EQ(lumo_track_get_ext_data(nullptr), nullptr);

    // The flag changes the text getters alone; an unknown number stays -1.
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    EXPECT_STREQ(lumo_track_get_title(nullptr), "");
    EXPECT_STREQ(lumo_track_get_artist(nullptr), "");
    EXPECT_STREQ(lumo_track_get_ext_data(nullptr), "");
    EXPECT_EQ(lumo_track_get_length(nullptr), -1);
}

// What each remaining function does with a NULL track, the same as the
// disc and site functions do with theirs.
TEST_F(TrackTest, EveryFunctionTreatsANullTrackAsDocumented) {
    Track track(lumo_track_new());
    // The offset 150 is the witness: after a copy with NULL on either side it must still be there.
    lumo_track_set_frame_offset(track.get(), 150);
    const struct {
        const char* name;
        std::function<bool()> holds;
    } cases[] = {
        {"clone gives NULL", [] { return lumo_track_clone(nullptr) == nullptr; }},
        {"copy into NULL does nothing",
         [&] {
             lumo_track_copy(nullptr, track.get());
             return lumo_track_get_frame_offset(track.get()) == 150;
         }},
        {"copy from NULL leaves the track",
         [&] {
             lumo_track_copy(track.get(), nullptr);
             return lumo_track_get_frame_offset(track.get()) == 150;
         }},
        {"print prints nothing",
         [] {
             testing::internal::CaptureStdout();
             lumo_track_print(nullptr);
             return testing::internal::GetCapturedStdout().empty();
         }},
        {"conversion gives 0",
         [] { return lumo_track_iconv(static_cast<iconv_t>(0), nullptr) == 0; }},
    };
    // The name is printed with a failure, since the line number is the same for all cases.
    for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.name;
}

// The functions of one text field, so that a single test body can hold title, artist and extended
// data to the same rules.
struct TextField {
    const char* name;
    const char* (*get)(const lumo_track_t*);
    void (*set)(lumo_track_t*, const char*);
    void (*append)(lumo_track_t*, const char*);
};
const TextField kTextFields[] = {
    {"title", lumo_track_get_title, lumo_track_set_title, lumo_track_append_title},
    {"artist", lumo_track_get_artist, lumo_track_set_artist, lumo_track_append_artist},
    {"ext_data", lumo_track_get_ext_data, lumo_track_set_ext_data, lumo_track_append_ext_data},
};

TEST_F(TrackTest, TextSettersCopyAppendAndClear) {
    for (const auto& field : kTextFields) {
        Track track(lumo_track_new());
        std::string argument = "Side A";
        field.set(track.get(), argument.c_str());
        // Changing the caller's buffer after the call shows that the setter took a copy.
        argument = "changed";
        EXPECT_STREQ(field.get(track.get()), "Side A") << field.name;

        // Appending NULL must leave the text alone, unlike setting NULL, which clears it.
        field.append(track.get(), nullptr);
        field.append(track.get(), " (live)");
        EXPECT_STREQ(field.get(track.get()), "Side A (live)") << field.name;

        // The record's own text as argument.
        field.append(track.get(), field.get(track.get()));
        EXPECT_STREQ(field.get(track.get()), "Side A (live)Side A (live)") << field.name;
        // The argument points into the text being replaced, 7 characters in, past "Side A ". A
        // setter that freed the old text before copying would read freed memory.
        field.set(track.get(), field.get(track.get()) + 7);
        EXPECT_STREQ(field.get(track.get()), "(live)Side A (live)") << field.name;

        field.set(track.get(), nullptr);
        EXPECT_EQ(field.get(track.get()), nullptr) << field.name;
        // The getter alone turns the missing text into an empty string; the flag is cleared again
        // so that the next field starts under the same conditions.
        liblumo_set_flags(LUMO_F_EMPTY_STR);
        EXPECT_STREQ(field.get(track.get()), "") << field.name;
        liblumo_reset_flags(LUMO_F_EMPTY_STR);

        // Appending to a missing text starts from empty.
        field.append(track.get(), "B");
        EXPECT_STREQ(field.get(track.get()), "B") << field.name;
    }
}

// A track's own artist comes first, then the disc's. LUMO_F_NO_TRACK_ARTIST switches off the
// second step only, so the guest artist is still returned under it.
TEST_F(TrackTest, ArtistFallsBackToDiscArtist) {
    Disc disc = disc_with_offsets({150, 20000}, 600);
    lumo_disc_set_artist(disc.get(), "Disc Artist");
    lumo_track_t* own = lumo_disc_get_track(disc.get(), 0);
    lumo_track_t* inherited = lumo_disc_get_track(disc.get(), 1);
    lumo_track_set_artist(own, "Guest");
    Track loose(lumo_track_new());

    EXPECT_STREQ(lumo_track_get_artist(own), "Guest");
    EXPECT_STREQ(lumo_track_get_artist(inherited), "Disc Artist");
    EXPECT_EQ(lumo_track_get_artist(loose.get()), nullptr);

    liblumo_set_flags(LUMO_F_NO_TRACK_ARTIST);
    EXPECT_STREQ(lumo_track_get_artist(own), "Guest");
    EXPECT_EQ(lumo_track_get_artist(inherited), nullptr);
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    EXPECT_STREQ(lumo_track_get_artist(inherited), "");

    liblumo_reset_flags(LUMO_F_NO_TRACK_ARTIST);
    // With the fallback on again but no artist on the disc, the result is empty only because
    // LUMO_F_EMPTY_STR is still set.
    lumo_disc_set_artist(disc.get(), nullptr);
    EXPECT_STREQ(lumo_track_get_artist(inherited), "");
}

// One length to derive: the track at index on a disc with these offsets. An offset of -1 is
// unknown, and so is a disc_length of 0; an expected -1 means that no length can be derived.
struct LengthCase {
    const char* name;
    std::vector<int32_t> offsets;
    uint32_t disc_length;
    int index;
    int32_t expected;
};
// With a successor the length is the difference of the offsets over 75 frames a second: (15000 -
// 150) / 75 = 198. The last track takes the disc length less its own start in whole seconds: 400 -
// 15000 / 75 = 200. A result of zero or less becomes -1. The extreme offsets differ by 4294967295,
// which does not fit 32 bits; over 75 that gives 57266230.
const LengthCase kLengthCases[] = {
    {"from next offset, truncated", {150, 15000}, 400, 0, 198},
    {"successor at same frame", {150, 150}, 400, 0, -1},
    {"successor earlier", {15000, 150}, 400, 0, -1},
    {"successor unknown", {150, -1}, 400, 0, -1},
    {"unknown offset counts as -1", {-1, 7500}, 300, 0, 100},
    {"last track from disc length", {150, 15000}, 400, 1, 200},
    {"last track, unknown offset", {-1}, 300, 0, 300},
    {"last track, disc length unknown", {150}, 0, 0, -1},
    {"last track at disc end", {30000}, 400, 0, -1},
    {"last track beyond disc end", {40000}, 400, 0, -1},
    {"disc length read as signed", {150}, 0x80000000u, 0, -1},
    {"extreme offsets do not overflow", {INT32_MIN, INT32_MAX}, 0, 0, 57266230},
};

TEST_F(TrackTest, LengthIsDerivedFromOffsets) {
    for (const auto& c : kLengthCases) {
        Disc disc = disc_with_offsets(c.offsets, c.disc_length);
        lumo_track_t* track = lumo_disc_get_track(disc.get(), c.index);
        EXPECT_EQ(lumo_track_get_length(track), c.expected) << c.name;
        // The field is read directly to show that the getter stored its result in the track.
        EXPECT_EQ(track->length, c.expected) << c.name << " (stored)";
    }
    Track loose(lumo_track_new());
    lumo_track_set_frame_offset(loose.get(), 150);
    // A loose track has neither a successor nor a disc length to derive from.
    EXPECT_EQ(lumo_track_get_length(loose.get()), -1);
}

TEST_F(TrackTest, DerivedLengthIsKeptUntilSet) {
    Disc disc = disc_with_offsets({150, 15000}, 400);
    lumo_track_t* first = lumo_disc_get_track(disc.get(), 0);
    lumo_track_t* last = lumo_disc_get_track(disc.get(), 1);
    // These first reads store both lengths. Derived afresh after the changes below, they would be
    // (30000 - 150) / 75 = 398 and 1000 - 30000 / 75 = 600.
    ASSERT_EQ(lumo_track_get_length(first), 198);
    ASSERT_EQ(lumo_track_get_length(last), 200);

    lumo_track_set_frame_offset(last, 30000);
    lumo_disc_set_length(disc.get(), 1000);
    EXPECT_EQ(lumo_track_get_length(first), 198);
    EXPECT_EQ(lumo_track_get_length(last), 200);

    // Setting a length replaces the stored one, but leaves an offset that is already known.
    lumo_track_set_length(first, 5);
    EXPECT_EQ(lumo_track_get_length(first), 5);
    EXPECT_EQ(lumo_track_get_frame_offset(first), 150);
}

TEST_F(TrackTest, SetLengthDerivesOffsetsOnDisc) {
    Track loose(lumo_track_new());
    lumo_track_set_length(loose.get(), 30);
    EXPECT_EQ(lumo_track_get_length(loose.get()), 30);
    EXPECT_EQ(lumo_track_get_frame_offset(loose.get()), -1);
    // A negative length is ignored, so the earlier 30 stays.
    lumo_track_set_length(loose.get(), -5);
    EXPECT_EQ(lumo_track_get_length(loose.get()), 30);
    EXPECT_TRUE(debug_lines().empty());

    // Only the fourth track has an offset. The order of the calls below matters, because each
    // derivation needs the predecessor's offset and length at that moment.
    Disc disc = disc_with_offsets({-1, -1, -1, 5000, -1}, 0);
    lumo_track_t* tracks[5];
    for (int i = 0; i < 5; i++) tracks[i] = lumo_disc_get_track(disc.get(), i);
    log_.clear();

    // Predecessor without an offset: nothing to add to.
    lumo_track_set_length(tracks[1], 70);
    EXPECT_EQ(lumo_track_get_frame_offset(tracks[1]), -1);
    // The first track has no predecessor and starts at frame 150.
    lumo_track_set_length(tracks[0], 30);
    EXPECT_EQ(lumo_track_get_frame_offset(tracks[0]), 150);
    // The same length again, but now the predecessor is complete: 150 + 30 * 75 = 2400.
    lumo_track_set_length(tracks[1], 70);
    EXPECT_EQ(lumo_track_get_frame_offset(tracks[1]), 150 + 30 * 75);

    // Predecessor without a stored length: nothing to add up.
    lumo_track_set_length(tracks[4], 10);
    // The predecessor has its offset, 5000, but gets its length only in the next step.
    EXPECT_EQ(lumo_track_get_frame_offset(tracks[4]), -1);
    // A known offset stays, and nothing is logged.
    lumo_track_set_length(tracks[3], 10);
    EXPECT_EQ(lumo_track_get_frame_offset(tracks[3]), 5000);

    // One line for each attempt to derive an offset, failed ones included: second track, first,
    // second again, fifth. The loose track and the fourth one add none.
    EXPECT_EQ(debug_lines(),
              (std::vector<std::string>{"frame offset set to -1", "frame offset set to 150",
                                        "frame offset set to 2400", "frame offset set to -1"}));
}

TEST_F(TrackTest, CopyMergesKnownValues) {
    Disc disc = disc_with_offsets({150, 20000}, 600);
    lumo_track_t* dst = lumo_disc_get_track(disc.get(), 0);
    lumo_track_set_length(dst, 30);
    lumo_track_set_title(dst, "Old title");
    lumo_track_set_artist(dst, "Old artist");
    log_.clear();

    // Nothing is known in an empty source, so the copy must leave every value of dst as it was.
    Track empty(lumo_track_new());
    lumo_track_copy(dst, empty.get());
    EXPECT_EQ(lumo_track_get_number(dst), 1);
    EXPECT_EQ(lumo_track_get_frame_offset(dst), 150);
    EXPECT_EQ(lumo_track_get_length(dst), 30);
    EXPECT_STREQ(lumo_track_get_title(dst), "Old title");
    EXPECT_STREQ(lumo_track_get_artist(dst), "Old artist");

    Track full(lumo_track_new());
    // The number is written straight into the field; 7 is a value that neither track of this disc
    // has by its position.
    full->num = 7;
    lumo_track_set_frame_offset(full.get(), 300);
    lumo_track_set_length(full.get(), 99);
    lumo_track_set_title(full.get(), "New title");
    lumo_track_set_ext_data(full.get(), "notes");
    lumo_track_copy(dst, full.get());
    EXPECT_EQ(lumo_track_get_number(dst), 7);
    EXPECT_EQ(lumo_track_get_frame_offset(dst), 300);
    EXPECT_EQ(lumo_track_get_length(dst), 99);
    EXPECT_STREQ(lumo_track_get_title(dst), "New title");
    // The source has no artist, so the old one survives while the other values are replaced.
    EXPECT_STREQ(lumo_track_get_artist(dst), "Old artist");
    EXPECT_STREQ(lumo_track_get_ext_data(dst), "notes");
    // Links stay.
    EXPECT_EQ(dst->disc, disc.get());
    EXPECT_EQ(dst->next, lumo_disc_get_track(disc.get(), 1));
    // One line for each of the two copies; setting up the source and merging the values log
    // nothing more at this level.
    EXPECT_EQ(debug_lines(), (std::vector<std::string>(2, "lumo_track_copy()")));
}

TEST_F(TrackTest, CloneIsDeepAndFreeStanding) {
    Disc disc = disc_with_offsets({150, 20000}, 600);
    lumo_track_t* source = lumo_disc_get_track(disc.get(), 1);
    lumo_track_set_title(source, "Title");
    lumo_track_set_ext_data(source, "Ext");
    // Called for its side effect: it stores 600 - 20000 / 75 = 334, with the division cut to 266.
    // The clone has no disc and could not derive the length itself.
    lumo_track_get_length(source);
    log_.clear();

    Track clone(lumo_track_clone(source));
    ASSERT_NE(clone, nullptr);
    // A single line: cloning does not also log a copy.
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"lumo_track_clone()"}));
    EXPECT_EQ(lumo_track_get_number(clone.get()), 2);
    EXPECT_EQ(lumo_track_get_frame_offset(clone.get()), 20000);
    EXPECT_EQ(lumo_track_get_length(clone.get()), 334);
    EXPECT_EQ(lumo_track_get_artist(clone.get()), nullptr);
    EXPECT_EQ(clone->disc, nullptr);
    EXPECT_EQ(clone->prev, nullptr);
    EXPECT_EQ(clone->next, nullptr);
    // Changing the source afterwards shows that the clone has its own text.
    lumo_track_set_title(source, "Changed");
    EXPECT_STREQ(lumo_track_get_title(clone.get()), "Title");
    EXPECT_STREQ(lumo_track_get_ext_data(clone.get()), "Ext");
}

TEST_F(TrackTest, PrintShowsFieldsAndNull) {
    Disc disc = disc_with_offsets({150, 15000}, 400);
    lumo_disc_set_artist(disc.get(), "Band");
    lumo_track_t* track = lumo_disc_get_track(disc.get(), 0);
    lumo_track_set_title(track, "Song");

    testing::internal::CaptureStdout();
    // The length has not been asked for yet, so printing has to derive it, and the check below
    // finds it stored. The artist comes from the disc.
    lumo_track_print(track);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    number: 1\n"
              "    frame offset: 150\n"
              "    length: 198 seconds\n"
              "    artist: 'Band'\n"
              "    title: 'Song'\n"
              "    extended data: 'NULL'\n");
    EXPECT_EQ(track->length, 198);

    // The raw fields are printed, whatever the flags.
    liblumo_set_flags(LUMO_F_EMPTY_STR | LUMO_F_NO_TRACK_ARTIST);
    Track loose(lumo_track_new());
    testing::internal::CaptureStdout();
    lumo_track_print(loose.get());
    // Under LUMO_F_EMPTY_STR the missing artist prints as an empty string, while the missing title
    // and extended data still print as NULL.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    number: -1\n"
              "    frame offset: -1\n"
              "    length: -1 seconds\n"
              "    artist: ''\n"
              "    title: 'NULL'\n"
              "    extended data: 'NULL'\n");
}

// The fields are converted as title, artist, extended data. A failure returns 0 and leaves the
// earlier fields converted and the later ones untouched, so a track can end up in two encodings.
TEST_F(TrackTest, IconvConvertsInOrderAndStopsAtFailure) {
    Track track(lumo_track_new());
    lumo_track_set_title(track.get(), "Caf\xc3\xa9");
    lumo_track_set_artist(track.get(), "10 \xe2\x82\xac");  // the euro sign has no Latin-1 form
    lumo_track_set_ext_data(track.get(), "\xc3\xa9t\xc3\xa9");

    // A null converter counts as success and changes nothing.
    EXPECT_EQ(lumo_track_iconv(nullptr, track.get()), 1);
    EXPECT_STREQ(lumo_track_get_title(track.get()), "Caf\xc3\xa9");

    lumo_test::Converter latin1("ISO-8859-1", "UTF8");
    ASSERT_TRUE(latin1.is_open());
    // The title is done, e9 being the Latin-1 form of the UTF-8 pair c3 a9; the artist fails, and
    // the extended data is never reached.
    EXPECT_EQ(lumo_track_iconv(latin1.get(), track.get()), 0);
    EXPECT_STREQ(lumo_track_get_title(track.get()), "Caf\xe9");
    EXPECT_STREQ(lumo_track_get_artist(track.get()), "10 \xe2\x82\xac");
    EXPECT_STREQ(lumo_track_get_ext_data(track.get()), "\xc3\xa9t\xc3\xa9");

    // The title needs a new text before the second run: its lone e9 byte is not valid UTF-8 and
    // would stop the conversion at once.
    lumo_track_set_title(track.get(), "Cafe");
    // A missing text is passed over and does not count as a failure.
    lumo_track_set_artist(track.get(), nullptr);
    EXPECT_EQ(lumo_track_iconv(latin1.get(), track.get()), 1);
    EXPECT_STREQ(lumo_track_get_ext_data(track.get()), "\xe9t\xe9");
    EXPECT_EQ(lumo_track_get_artist(track.get()), nullptr);
}

}  // namespace
