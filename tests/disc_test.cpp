/*
 * Checks discs and their tracks: disc ID calculation, null handling, text fields, track order,
 * copy and clone, printing, character conversion and running out of memory. Helpers build a disc
 * from start offsets and a length, and walk the raw track chain to compare links, numbering and
 * count. Expected IDs come from a table and from record files named after their ID. The fixture
 * resets the global flags around each test and collects log lines, which some tests compare in
 * exact order. The memory tests make one allocation after another fail until a call gets through.
 */
#include "lumo/lumo_disc.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "failing_allocation.h"
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "handles.h"
#include "iconv_handle.h"
#include "log_capture.h"
#include "lumo/lumo_track.h"
#include "record_disc.h"

using lumo_test::FailingAllocation;

namespace {

using Disc = lumo_test::DiscPtr;
using Track = lumo_test::TrackPtr;

// Builds a disc of the given length in seconds, with one track per start offset in frames, 75 to
// the second. The disc takes over each track, so freeing the returned handle frees them all. An
// offset of -1 stands for an unknown start.
Disc make_disc(const std::vector<int32_t>& offsets, uint32_t length) {
    Disc disc(lumo_disc_new());
    lumo_disc_set_length(disc.get(), length);
    for (int32_t offset : offsets) {
        lumo_track_t* track = lumo_track_new();
        lumo_track_set_frame_offset(track, offset);
        lumo_disc_add_track(disc.get(), track);
    }
    return disc;
}

// The chain invariants: back links, numbering and count agree.
void expect_consistent(const lumo_disc_t* disc, const std::string& context) {
    // Walks the links themselves instead of calling the iteration functions, so the disc's current
    // position is left alone and a wrong link can't hide behind them.
    int32_t position = 0;
    const lumo_track_s* previous = nullptr;
    for (const lumo_track_s* track = disc->tracks; track; track = track->next) {
        position++;
        EXPECT_EQ(track->prev, previous) << context;
        EXPECT_EQ(track->disc, disc) << context;
        previous = track;
    }
    EXPECT_EQ(disc->track_cnt, position) << context;
}

class DiscTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both flags change what getters return and live in the library, not in the disc. Clearing
        // them before and after keeps a test independent of its neighbours even when it ends early
        // on a failed assertion.
        liblumo_reset_flags(LUMO_F_EMPTY_STR | LUMO_F_NO_TRACK_ARTIST);
        log_.clear();
    }
    void TearDown() override { liblumo_reset_flags(LUMO_F_EMPTY_STR | LUMO_F_NO_TRACK_ARTIST); }

    // Debug lines in the order they were logged. Helpers that add tracks leave lines as well, so a
    // test comparing exact lines clears the log after its setup.
    std::vector<std::string> debug_lines() const { return log_.lines_at(LUMO_LOG_DEBUG); }

    // Not while allocations fail on purpose: keeping a line allocates.
    lumo_test::LogCapture log_{lumo_test::is_failure_armed};
};

// An ID holds the digit sum of the start seconds in its top byte, the playing time from the first
// start in the middle two bytes, and the track count in the lowest. For "two tracks" the starts
// are seconds 2 and 200, so the sum is 4; 400 minus 2 is 398, or 0x18e; with two tracks that makes
// 0x04018e02.
struct DiscIdCase {
    const char* name;
    std::vector<int32_t> offsets;
    uint32_t length;
    uint32_t expected;
};
// "Truncated seconds" has a start at 20000 frames, which is 266.67 seconds and counts as 266;
// rounding up would change the digit sum. In the odd cases, length 0 minus start 2 wraps to
// 0xfffffffe and spills into the top byte when shifted, while 0x01000000 seconds are shifted out
// completely. A start of -100 seconds gives a digit sum of -1, hence 0xff.
const DiscIdCase kDiscIdCases[] = {
    {"eleven tracks",
     {150, 28690, 51102, 75910, 102682, 121522, 149040, 175772, 204387, 231145, 268065},
     3822,
     0x920eec0b},
    {"two tracks", {150, 15000}, 400, 0x04018e02},
    {"truncated seconds", {150, 20000, 40000}, 900, 0x1b038203},
    {"unknown first offset", {-1, 7500}, 300, 0x01012c02},
    {"record 12025d03", {150, 12143, 31682}, 607, 0x12025d03},
    {"record 6f0c6509, first track at 183",
     {183, 24165, 33360, 62508, 99350, 121738, 140745, 180235, 206995},
     3175,
     0x6f0c6509},
    {"record fd0b9912",
     {150, 12350, 26028, 37048, 50798, 62255, 76475, 89328, 101703, 113778, 124675, 136060, 147100,
      156223, 168975, 181473, 195565, 209895},
     2971,
     0xfd0b9912},
    // The terms are combined without masking, in 32-bit unsigned arithmetic.
    {"disc shorter than first start", {150}, 0, 0x02000000u | 0xfffffe00u | 1u},
    {"playing time beyond 24 bits", {150}, 0x01000002, 0x02000001},
    {"negative start", {-7500}, 300, 0xff000000u | (400u << 8) | 1u},
};

TEST_F(DiscTest, DiscIdMatchesKnownDiscs) {
    for (const auto& c : kDiscIdCases) {
        Disc disc = make_disc(c.offsets, c.length);
        EXPECT_EQ(lumo_disc_calc_discid(disc.get()), 1) << c.name;
        EXPECT_EQ(lumo_disc_get_discid(disc.get()), c.expected) << c.name;
    }
}

TEST_F(DiscTest, DiscIdOfEmptyDiscIsZeroAndTraced) {
    Disc disc = make_disc({}, 1234);
    // Plants a wrong ID, so that the zero below has to come from the calculation and not from a
    // new disc's initial value. The length of 1234 has no effect without tracks.
    lumo_disc_set_discid(disc.get(), 0xdeadbeef);
    EXPECT_EQ(lumo_disc_calc_discid(disc.get()), 1);
    EXPECT_EQ(lumo_disc_get_discid(disc.get()), 0u);
    // The result is traced with eight digits, leading zeros included, directly after the call
    // itself.
    EXPECT_EQ(debug_lines(),
              (std::vector<std::string>{"lumo_disc_calc_discid()", "...Disc ID: 00000000"}));
}

// With unknown offsets the starts follow from the track lengths. The first track begins at 150 and
// the second at 150 + 30 * 75 = 2400, which is second 32. The digit sum is 2 + 3 + 2 = 7, and 100
// minus 2 gives 0x62.
TEST_F(DiscTest, DiscIdFromTrackLengths) {
    Disc disc = make_disc({-1, -1}, 100);
    lumo_track_set_length(lumo_disc_get_track(disc.get(), 0), 30);
    lumo_track_set_length(lumo_disc_get_track(disc.get(), 1), 70);
    EXPECT_EQ(lumo_track_get_frame_offset(lumo_disc_get_track(disc.get(), 0)), 150);
    EXPECT_EQ(lumo_track_get_frame_offset(lumo_disc_get_track(disc.get(), 1)), 2400);
    // Adding the tracks logged debug lines too; they are dropped before the calculation is traced.
    log_.clear();
    lumo_disc_calc_discid(disc.get());
    EXPECT_EQ(lumo_disc_get_discid(disc.get()), 0x07006202u);
    EXPECT_EQ(debug_lines().back(), "...Disc ID: 07006202");
}

TEST_F(DiscTest, DiscIdExhaustsIteration) {
    Disc disc = make_disc({150, 15000}, 400);
    // Starts a walk with a second track still to come. The calculation moves the disc's own
    // position to the end, so a caller in the middle of a walk has to begin again with
    // lumo_disc_get_track_first.
    lumo_disc_get_track_first(disc.get());
    lumo_disc_calc_discid(disc.get());
    EXPECT_EQ(lumo_disc_get_track_next(disc.get()), nullptr);
}

// Offsets and length from the comment header of an xmcd file.
bool read_toc(const std::string& path, std::vector<int32_t>& offsets, uint32_t& length) {
    // Reads the file line by line in two states. After the offsets heading each "#" line holding a
    // number adds one start; the first line that does not fit ends the list. Success needs at
    // least one offset and a length. Offsets are appended, so the caller passes an empty vector.
    std::ifstream file(path);
    std::string line;
    bool in_offsets = false;
    bool has_length = false;
    while (std::getline(file, line)) {
        if (line.rfind("# Track frame offsets:", 0) == 0) {
            in_offsets = true;
            continue;
        }
        if (in_offsets) {
            // Skips the leading "#", so that the stream finds the number after any blanks.
            std::istringstream fields(line.substr(1));
            int32_t offset = 0;
            if (line[0] == '#' && fields >> offset) {
                offsets.push_back(offset);
                continue;
            }
            // There is no continue here: the line that ends the list may itself be the one with
            // the disc length, and is still looked at below.
            in_offsets = false;
        }
        if (std::sscanf(line.c_str(), "# Disc length: %u seconds", &length) == 1) {
            has_length = true;
        }
    }
    return !offsets.empty() && has_length;
}

// Takes each record's file name as the expected ID and recalculates it from the offsets and length
// in the file's own comments. This checks the calculation against real records instead of
// hand-made numbers.
TEST_F(DiscTest, DiscIdMatchesRecordFileNames) {
    // A missing fixture is a failure: a skip would hide that nothing ran.
    const char* directory = std::getenv("LUMO_TEST_RECORDS");
    ASSERT_NE(directory, nullptr) << "LUMO_TEST_RECORDS is not set";
    DIR* dir = opendir(directory);
    ASSERT_NE(dir, nullptr) << "no record directory " << directory;
    int checked = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Record names are exactly eight lower-case hex digits. This passes over the "." and ".."
        // entries and other files in the directory.
        if (name.size() != 8 || name.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        std::vector<int32_t> offsets;
        uint32_t length = 0;
        ASSERT_TRUE(read_toc(std::string(directory) + "/" + name, offsets, length)) << name;
        Disc disc = make_disc(offsets, length);
        lumo_disc_calc_discid(disc.get());
        // Eight hex digits and the terminating zero. Padding with zeros matters, because an ID
        // below 0x10000000 would otherwise come out shorter than its file name.
        char id[9];
        std::snprintf(id, sizeof id, "%08x", lumo_disc_get_discid(disc.get()));
        EXPECT_EQ(id, name);
        checked++;
    }
    closedir(dir);
    // An empty directory, or one without matching names, would otherwise pass without a single
    // comparison.
    EXPECT_GT(checked, 0);
}

// A new disc has the category "invalid", no tracks and NULL texts. The null calls below check that
// setters do nothing and getters answer a neutral value.
TEST_F(DiscTest, NewDiscAndNullDisc) {
    Disc disc(lumo_disc_new());
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(lumo_disc_get_category(disc.get()), LUMO_CAT_INVALID);
    EXPECT_STREQ(lumo_disc_get_category_str(disc.get()), "invalid");
    EXPECT_EQ(lumo_disc_get_track_count(disc.get()), 0);
    EXPECT_EQ(lumo_disc_get_track_first(disc.get()), nullptr);
    EXPECT_EQ(lumo_disc_get_title(disc.get()), nullptr);

    lumo_disc_destroy(nullptr);
    lumo_disc_set_discid(nullptr, 1);
    lumo_disc_set_category(nullptr, LUMO_CAT_ROCK);
    lumo_disc_set_category_str(nullptr, "rock");
    lumo_disc_set_length(nullptr, 1);
    lumo_disc_set_revision(nullptr, 1);
    lumo_disc_set_year(nullptr, 1);
    lumo_disc_set_genre(nullptr, "x");
    lumo_disc_append_title(nullptr, "x");
    EXPECT_EQ(lumo_disc_get_discid(nullptr), 0u);
    EXPECT_EQ(lumo_disc_get_category(nullptr), LUMO_CAT_INVALID);
    EXPECT_EQ(lumo_disc_get_length(nullptr), 0u);
    EXPECT_EQ(lumo_disc_get_revision(nullptr), 0u);
    EXPECT_EQ(lumo_disc_get_year(nullptr), 0u);
    // -1 tells a missing disc from an empty one, which has 0 tracks. The empty-string flag does
    // not change this number, as the last line of the test shows.
    EXPECT_EQ(lumo_disc_get_track_count(nullptr), -1);

    using Getter = const char* (*)(const lumo_disc_t*);
    const Getter getters[] = {lumo_disc_get_genre, lumo_disc_get_title, lumo_disc_get_artist,
                              lumo_disc_get_ext_data, lumo_disc_get_category_str};
    for (Getter get : getters) EXPECT_EQ(get(nullptr), nullptr);
    // With the flag set the text getters answer "" both for a null disc and for an unset text on a
    // real one.
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    for (Getter get : getters) EXPECT_STREQ(get(nullptr), "");
    EXPECT_STREQ(lumo_disc_get_title(disc.get()), "");
    EXPECT_EQ(lumo_disc_get_track_count(nullptr), -1);
}

// What each function does with a NULL disc; a dereference would crash
// here, and UBSan reports it in the sanitizer build.
struct NullCase {
    const char* name;
    std::function<bool()> holds;
};

TEST_F(DiscTest, EveryFunctionTreatsANullDiscAsDocumented) {
    // Shared by the cases, which run in table order. Each must leave the disc with its single
    // track and length 100, because later cases count on that.
    Disc disc = make_disc({150}, 100);
    // Owned by the test. If adding it to a null disc took it over or freed it, the handle would
    // free it a second time. Number -1 marks a track that is on no disc.
    Track loose(lumo_track_new());
    const NullCase cases[] = {
        {"clone gives NULL", [] { return lumo_disc_clone(nullptr) == nullptr; }},
        {"copy into NULL does nothing",
         [&] {
             lumo_disc_copy(nullptr, disc.get());
             return lumo_disc_get_track_count(disc.get()) == 1;
         }},
        {"copy from NULL leaves the disc",
         [&] {
             lumo_disc_copy(disc.get(), nullptr);
             return lumo_disc_get_length(disc.get()) == 100 &&
                    lumo_disc_get_track_count(disc.get()) == 1;
         }},
        {"a track added to NULL stays the caller's",
         [&] {
             lumo_disc_add_track(nullptr, loose.get());
             return lumo_track_get_number(loose.get()) == -1;
         }},
        {"adding NULL adds nothing",
         [&] {
             lumo_disc_add_track(disc.get(), nullptr);
             return lumo_disc_get_track_count(disc.get()) == 1;
         }},
        {"get track gives NULL", [] { return lumo_disc_get_track(nullptr, 0) == nullptr; }},
        {"first track gives NULL", [] { return lumo_disc_get_track_first(nullptr) == nullptr; }},
        {"next track gives NULL", [] { return lumo_disc_get_track_next(nullptr) == nullptr; }},
        {"disc ID gives 0", [] { return lumo_disc_calc_discid(nullptr) == 0; }},
        {"print prints nothing",
         [] {
             testing::internal::CaptureStdout();
             lumo_disc_print(nullptr);
             return testing::internal::GetCapturedStdout().empty();
         }},
        {"conversion gives 0",
         [] { return lumo_disc_iconv(static_cast<iconv_t>(0), nullptr) == 0; }},
        {"destroy ignores it",
         [] {
             lumo_disc_destroy(nullptr);
             return true;
         }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.name;
}

// A track on a disc belongs to that disc's chain; linking it again would
// join two chains.
TEST_F(DiscTest, TrackAlreadyOnADiscIsNotAddedAgain) {
    Disc disc = make_disc({150, 3000}, 100);
    Disc other = make_disc({150}, 100);
    lumo_track_t* first = lumo_disc_get_track(disc.get(), 0);
    // First the same disc, then another one. Both calls have to be ignored: the counts stay at 2
    // and 1, and the track keeps its number.
    lumo_disc_add_track(disc.get(), first);
    lumo_disc_add_track(other.get(), first);
    EXPECT_EQ(lumo_disc_get_track_count(disc.get()), 2);
    EXPECT_EQ(lumo_disc_get_track_count(other.get()), 1);
    EXPECT_EQ(lumo_track_get_number(first), 1);
    // Counts by following the links, since the stored count alone would not reveal a chain with an
    // entry missing or repeated.
    int walked = 0;
    for (lumo_track_t* t = lumo_disc_get_track_first(disc.get()); t;
         t = lumo_disc_get_track_next(disc.get())) {
        walked++;
    }
    EXPECT_EQ(walked, 2);
}

// Lets one test cover fields with the same behaviour. The genre has no append function, so its
// entry is null and the append steps are skipped for it.
struct TextField {
    const char* name;
    const char* (*get)(const lumo_disc_t*);
    void (*set)(lumo_disc_t*, const char*);
    void (*append)(lumo_disc_t*, const char*);  // null: no appender
};
const TextField kTextFields[] = {
    {"genre", lumo_disc_get_genre, lumo_disc_set_genre, nullptr},
    {"title", lumo_disc_get_title, lumo_disc_set_title, lumo_disc_append_title},
    {"artist", lumo_disc_get_artist, lumo_disc_set_artist, lumo_disc_append_artist},
    {"ext_data", lumo_disc_get_ext_data, lumo_disc_set_ext_data, lumo_disc_append_ext_data},
};

TEST_F(DiscTest, TextSettersCopyAppendAndClear) {
    for (const auto& field : kTextFields) {
        Disc disc(lumo_disc_new());
        std::string argument = "Angels Fall First";
        field.set(disc.get(), argument.c_str());
        // Overwrites the caller's buffer to prove that the setter made a copy.
        argument.assign(argument.size(), 'x');
        EXPECT_STREQ(field.get(disc.get()), "Angels Fall First") << field.name;
        // The argument points into the field being replaced, 7 characters in, after "Angels ". The
        // setter has to read the new text before it gives up the old one.
        field.set(disc.get(), field.get(disc.get()) + 7);
        EXPECT_STREQ(field.get(disc.get()), "Fall First") << field.name;
        if (field.append) {
            field.append(disc.get(), nullptr);
            // Appends a field to itself. Growing the text may move it in memory, so the source
            // must not be read from the old place. The NULL append before it adds nothing.
            field.append(disc.get(), field.get(disc.get()));
            EXPECT_STREQ(field.get(disc.get()), "Fall FirstFall First") << field.name;
        }
        field.set(disc.get(), nullptr);
        EXPECT_EQ(field.get(disc.get()), nullptr) << field.name;
        if (field.append) {
            // Appending to a cleared field works like setting it; no earlier set call is needed.
            field.append(disc.get(), "A");
            EXPECT_STREQ(field.get(disc.get()), "A") << field.name;
        }
    }
}

// Words match a category name exactly. A different case, a trailing blank, an unknown word or an
// empty one falls to LUMO_CAT_MISC, while "invalid" is itself a name in the list and gives
// LUMO_CAT_INVALID.
struct CategoryCase {
    const char* word;
    lumo_cat_t expected;
};
const CategoryCase kCategoryCases[] = {
    {"rock", LUMO_CAT_ROCK},       {"data", LUMO_CAT_DATA},  {"soundtrack", LUMO_CAT_SOUNDTRACK},
    {"invalid", LUMO_CAT_INVALID}, {"Rock", LUMO_CAT_MISC},  {"Pop", LUMO_CAT_MISC},
    {"", LUMO_CAT_MISC},           {"rock ", LUMO_CAT_MISC},
};

TEST_F(DiscTest, CategoryFromWordSetsGenre) {
    for (const auto& c : kCategoryCases) {
        Disc disc(lumo_disc_new());
        lumo_disc_set_category_str(disc.get(), c.word);
        EXPECT_EQ(lumo_disc_get_category(disc.get()), c.expected) << c.word;
        // The genre keeps the word as given even when the category fell back to misc, so the
        // original wording is not lost.
        EXPECT_STREQ(lumo_disc_get_genre(disc.get()), c.word);
        EXPECT_STREQ(lumo_disc_get_category_str(disc.get()), LUMO_CATEGORY[c.expected]);
    }
    // The disc's own genre as the word.
    Disc disc(lumo_disc_new());
    lumo_disc_set_genre(disc.get(), "classical");
    // The argument is the very text this call overwrites, so the word must be compared and copied
    // while it is still intact.
    lumo_disc_set_category_str(disc.get(), lumo_disc_get_genre(disc.get()));
    EXPECT_EQ(lumo_disc_get_category(disc.get()), LUMO_CAT_CLASSICAL);
    EXPECT_STREQ(lumo_disc_get_genre(disc.get()), "classical");
}

// The setter does no range check, so the value comes back unchanged. The name lookup has to check
// it instead, or it would read beyond the table of names.
TEST_F(DiscTest, CategoryOutOfRangeIsStoredButHasNoName) {
    Disc disc(lumo_disc_new());
    lumo_disc_set_category(disc.get(), LUMO_CAT_LAST);
    EXPECT_EQ(lumo_disc_get_category(disc.get()), LUMO_CAT_LAST);
    EXPECT_EQ(lumo_disc_get_category_str(disc.get()), nullptr);
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    EXPECT_STREQ(lumo_disc_get_category_str(disc.get()), "");
}

TEST_F(DiscTest, TracksAreChainedNumberedAndIterated) {
    Disc disc = make_disc({150, 300, 450}, 100);
    // One debug line per added track. It is compared first, before other calls can add lines of
    // their own.
    EXPECT_EQ(debug_lines(), (std::vector<std::string>(3, "lumo_disc_add_track()")));
    EXPECT_EQ(lumo_disc_get_track_count(disc.get()), 3);
    expect_consistent(disc.get(), "after adding");

    // Indexes count from 0 and track numbers from 1. One value below and one above the valid range
    // are included, and both give NULL.
    const int indexes[] = {-1, 0, 1, 2, 3};
    for (int index : indexes) {
        lumo_track_t* track = lumo_disc_get_track(disc.get(), index);
        if (index < 0 || index > 2) {
            EXPECT_EQ(track, nullptr) << index;
        } else {
            EXPECT_EQ(lumo_track_get_number(track), index + 1);
            EXPECT_EQ(lumo_track_get_frame_offset(track), 150 * (index + 1));
        }
    }

    EXPECT_EQ(lumo_disc_get_track_first(disc.get()), lumo_disc_get_track(disc.get(), 0));
    lumo_disc_get_track(disc.get(), 2);  // does not move the iteration
    EXPECT_EQ(lumo_disc_get_track_next(disc.get()), lumo_disc_get_track(disc.get(), 1));
    EXPECT_EQ(lumo_disc_get_track_next(disc.get()), lumo_disc_get_track(disc.get(), 2));
    EXPECT_EQ(lumo_disc_get_track_next(disc.get()), nullptr);
    // Asking again after the end still gives NULL; the walk does not start over until the first
    // track is requested.
    EXPECT_EQ(lumo_disc_get_track_next(disc.get()), nullptr);
    EXPECT_EQ(lumo_disc_get_track_first(disc.get()), lumo_disc_get_track(disc.get(), 0));
}

// Copying merges instead of replacing. Values the source does not have leave the target's own in
// place, and tracks are merged by position.
TEST_F(DiscTest, CopyMergesMeaningfulValuesAndAddsTracks) {
    Disc dst = make_disc({150}, 500);
    lumo_disc_set_discid(dst.get(), 0x11111111);
    lumo_disc_set_category(dst.get(), LUMO_CAT_JAZZ);
    lumo_disc_set_year(dst.get(), 1999);
    lumo_disc_set_revision(dst.get(), 3);
    lumo_disc_set_title(dst.get(), "Kept title");
    lumo_disc_set_genre(dst.get(), "Kept genre");
    lumo_track_set_title(lumo_disc_get_track(dst.get(), 0), "Kept track");

    // A new disc has nothing set: zero numbers, the invalid category, NULL texts and no tracks.
    // Copying it must therefore change nothing.
    Disc empty(lumo_disc_new());
    lumo_disc_copy(dst.get(), empty.get());
    EXPECT_EQ(lumo_disc_get_discid(dst.get()), 0x11111111u);
    EXPECT_EQ(lumo_disc_get_category(dst.get()), LUMO_CAT_JAZZ);
    EXPECT_EQ(lumo_disc_get_year(dst.get()), 1999u);
    EXPECT_EQ(lumo_disc_get_length(dst.get()), 500u);
    EXPECT_EQ(lumo_disc_get_revision(dst.get()), 3u);
    EXPECT_STREQ(lumo_disc_get_title(dst.get()), "Kept title");
    EXPECT_EQ(lumo_disc_get_track_count(dst.get()), 1);

    Disc src = make_disc({183, 24165, 33360}, 3175);
    lumo_disc_set_discid(src.get(), 0x6f0c6509);
    lumo_disc_set_category(src.get(), LUMO_CAT_CLASSICAL);
    lumo_disc_set_year(src.get(), 2001);
    lumo_disc_set_revision(src.get(), 5);
    lumo_disc_set_title(src.get(), "Piano Sonatas");
    lumo_disc_set_artist(src.get(), "Beethoven");
    // An empty string is a set value, unlike NULL, so it is copied and the target ends up with ""
    // here.
    lumo_disc_set_ext_data(src.get(), "");
    lumo_track_set_title(lumo_disc_get_track(src.get(), 2), "Third");
    log_.clear();
    lumo_disc_copy(dst.get(), src.get());

    EXPECT_EQ(lumo_disc_get_discid(dst.get()), 0x6f0c6509u);
    EXPECT_EQ(lumo_disc_get_category(dst.get()), LUMO_CAT_CLASSICAL);
    EXPECT_EQ(lumo_disc_get_year(dst.get()), 2001u);
    EXPECT_EQ(lumo_disc_get_length(dst.get()), 3175u);
    EXPECT_EQ(lumo_disc_get_revision(dst.get()), 5u);
    // The source has no genre, so the target's stays, while the title, which both have, is
    // replaced.
    EXPECT_STREQ(lumo_disc_get_genre(dst.get()), "Kept genre");
    EXPECT_STREQ(lumo_disc_get_title(dst.get()), "Piano Sonatas");
    EXPECT_STREQ(lumo_disc_get_artist(dst.get()), "Beethoven");
    EXPECT_STREQ(lumo_disc_get_ext_data(dst.get()), "");
    ASSERT_EQ(lumo_disc_get_track_count(dst.get()), 3);
    expect_consistent(dst.get(), "after copy");
    // Tracks merge field by field: the first track keeps its own title, because the source track
    // has none, and takes the new offset of 183.
    EXPECT_STREQ(lumo_track_get_title(lumo_disc_get_track(dst.get(), 0)), "Kept track");
    EXPECT_EQ(lumo_track_get_frame_offset(lumo_disc_get_track(dst.get(), 0)), 183);
    EXPECT_EQ(lumo_track_get_frame_offset(lumo_disc_get_track(dst.get(), 2)), 33360);
    EXPECT_STREQ(lumo_track_get_title(lumo_disc_get_track(dst.get(), 2)), "Third");
    EXPECT_EQ(lumo_track_get_number(lumo_disc_get_track(dst.get(), 2)), 3);
    // The order shows the method. The first track exists and is copied into at once; the two
    // missing ones are each added empty and then filled.
    EXPECT_EQ(debug_lines(),
              (std::vector<std::string>{"lumo_disc_copy()", "lumo_track_copy()",
                                        "lumo_disc_add_track()", "lumo_track_copy()",
                                        "lumo_disc_add_track()", "lumo_track_copy()"}));

    // Extra destination tracks stay.
    Disc shorter = make_disc({150}, 0);
    // The source's length of 0 and its single track do not shorten the target. Its first offset is
    // replaced, and the second track stays at 24165.
    lumo_disc_copy(dst.get(), shorter.get());
    EXPECT_EQ(lumo_disc_get_track_count(dst.get()), 3);
    EXPECT_EQ(lumo_track_get_frame_offset(lumo_disc_get_track(dst.get(), 0)), 150);
    EXPECT_EQ(lumo_track_get_frame_offset(lumo_disc_get_track(dst.get(), 1)), 24165);
}

TEST_F(DiscTest, CloneIsDeepAndRenumbersTracks) {
    Disc src = make_disc({150, 15000, 30000}, 600);
    lumo_disc_set_discid(src.get(), 0x2a);
    lumo_disc_set_title(src.get(), "Title");
    lumo_disc_set_genre(src.get(), "Genre");
    lumo_disc_set_revision(src.get(), 2);
    lumo_disc_set_year(src.get(), 1983);
    lumo_track_set_artist(lumo_disc_get_track(src.get(), 1), "Guest");
    // A track copy can give a track a number other than its position.
    lumo_disc_get_track(src.get(), 0)->num = 9;
    // Puts the source in the middle of a walk, so that the check further down can show that the
    // clone does not inherit the position.
    lumo_disc_get_track_first(src.get());
    log_.clear();

    Disc clone(lumo_disc_clone(src.get()));
    ASSERT_NE(clone, nullptr);
    // Unlike a copy, a clone duplicates each track first and adds it afterwards. Adding assigns
    // the number, which is how the planted 9 disappears.
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                                 "lumo_disc_clone()", "lumo_track_clone()", "lumo_disc_add_track()",
                                 "lumo_track_clone()", "lumo_disc_add_track()",
                                 "lumo_track_clone()", "lumo_disc_add_track()"}));
    EXPECT_EQ(lumo_disc_get_discid(clone.get()), 0x2au);
    EXPECT_EQ(lumo_disc_get_category(clone.get()), LUMO_CAT_INVALID);
    EXPECT_EQ(lumo_disc_get_length(clone.get()), 600u);
    EXPECT_EQ(lumo_disc_get_revision(clone.get()), 2u);
    EXPECT_EQ(lumo_disc_get_year(clone.get()), 1983u);
    EXPECT_STREQ(lumo_disc_get_genre(clone.get()), "Genre");
    EXPECT_EQ(lumo_disc_get_artist(clone.get()), nullptr);
    ASSERT_EQ(lumo_disc_get_track_count(clone.get()), 3);
    expect_consistent(clone.get(), "clone");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(lumo_track_get_number(lumo_disc_get_track(clone.get(), i)), i + 1);
    }
    EXPECT_STREQ(lumo_track_get_artist(lumo_disc_get_track(clone.get(), 1)), "Guest");
    EXPECT_EQ(lumo_disc_get_track_next(clone.get()), nullptr);  // iteration not started

    // Changes the source after cloning. A clone that shared texts or tracks with it would show the
    // new words.
    lumo_disc_set_title(src.get(), "Changed");
    lumo_track_set_artist(lumo_disc_get_track(src.get(), 1), "Changed");
    EXPECT_STREQ(lumo_disc_get_title(clone.get()), "Title");
    EXPECT_STREQ(lumo_track_get_artist(lumo_disc_get_track(clone.get(), 1)), "Guest");
}

// Unset texts print as NULL within quotes and numbers as 0. The number after the category name is
// its enum value.
TEST_F(DiscTest, PrintNewDisc) {
    Disc disc(lumo_disc_new());
    liblumo_set_flags(LUMO_F_EMPTY_STR);  // raw fields are printed regardless
    testing::internal::CaptureStdout();
    lumo_disc_print(disc.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Disc ID: 00000000\n"
              "CDDB category: invalid (11)\n"
              "Music genre: 'NULL'\n"
              "Year: 0\n"
              "Artist: 'NULL'\n"
              "Title: 'NULL'\n"
              "Extended data: 'NULL'\n"
              "Length: 0 seconds\n"
              "Revision: 0\n"
              "Number of tracks: 0\n");
}

TEST_F(DiscTest, PrintDiscWithTracks) {
    Disc disc = make_disc({150, 12143}, 607);
    // Starts at seconds 2 and 161 give the digit sum 2 + 1 + 6 + 1 = 10, or 0x0a; 607 minus 2 is
    // 0x25d. This call also uses up the iteration, so the walk is started again just before
    // printing.
    lumo_disc_calc_discid(disc.get());
    lumo_disc_set_category_str(disc.get(), "country");
    lumo_disc_set_year(disc.get(), 2009);
    lumo_disc_set_artist(disc.get(), "Ernest Ray Everett");
    lumo_disc_set_title(disc.get(), "Single CD");
    lumo_disc_set_ext_data(disc.get(), "");
    lumo_disc_set_revision(disc.get(), 4);
    lumo_track_set_title(lumo_disc_get_track(disc.get(), 0), "I'm Your Puppet");
    lumo_track_set_artist(lumo_disc_get_track(disc.get(), 1), "Guest");
    lumo_disc_get_track_first(disc.get());

    testing::internal::CaptureStdout();
    lumo_disc_print(disc.get());
    // A track without an artist shows the disc's, and one with its own shows that. The last track
    // has no successor, so its length comes from the disc: 607 minus 161 is 446 seconds. An empty
    // text prints as empty quotes, apart from NULL.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Disc ID: 0a025d02\n"
              "CDDB category: country (5)\n"
              "Music genre: 'country'\n"
              "Year: 2009\n"
              "Artist: 'Ernest Ray Everett'\n"
              "Title: 'Single CD'\n"
              "Extended data: ''\n"
              "Length: 607 seconds\n"
              "Revision: 4\n"
              "Number of tracks: 2\n"
              "  Track  1\n"
              "    number: 1\n"
              "    frame offset: 150\n"
              "    length: 159 seconds\n"
              "    artist: 'Ernest Ray Everett'\n"
              "    title: 'I'm Your Puppet'\n"
              "    extended data: 'NULL'\n"
              "  Track  2\n"
              "    number: 2\n"
              "    frame offset: 12143\n"
              "    length: 446 seconds\n"
              "    artist: 'Guest'\n"
              "    title: 'NULL'\n"
              "    extended data: 'NULL'\n");
    // Printing walks the chain directly.
    EXPECT_EQ(lumo_disc_get_track_next(disc.get()), lumo_disc_get_track(disc.get(), 1));
}

// Printing falls back to the name "invalid" for a value outside the table, where the getter would
// give NULL, but still shows the real number 12.
TEST_F(DiscTest, PrintNamesCategoryOutOfRangeInvalid) {
    Disc disc(lumo_disc_new());
    lumo_disc_set_category(disc.get(), LUMO_CAT_LAST);
    testing::internal::CaptureStdout();
    lumo_disc_print(disc.get());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CDDB category: invalid (12)\n"), std::string::npos) << out;
}

// Conversion changes the texts in place, disc first and then track by track, and stops at the
// first one that can't be converted. Texts already done stay converted, so after a failure the
// disc holds both encodings.
TEST_F(DiscTest, IconvConvertsInOrderAndStopsAtFailure) {
    const char* const kEuro = "\xe2\x82\xac";  // no Latin-1 form
    Disc disc = make_disc({150, 300, 450}, 100);
    // The literal is split because a hex escape takes in as many hex digits as follow; the "a" of
    // "aise" would otherwise become part of it.
    lumo_disc_set_genre(disc.get(),
                        "Chanson fran\xc3\xa7"
                        "aise");
    lumo_disc_set_artist(disc.get(), "Bj\xc3\xb6rk");
    lumo_track_set_title(lumo_disc_get_track(disc.get(), 0), "\xc3\xa9t\xc3\xa9");
    lumo_track_set_artist(lumo_disc_get_track(disc.get(), 1), kEuro);
    lumo_track_set_title(lumo_disc_get_track(disc.get(), 2),
                         "S\xc3\xa9"
                         "ance");
    lumo_disc_set_category(disc.get(), LUMO_CAT_FOLK);

    // A null converter means there is nothing to convert: the call succeeds and the texts stay as
    // they were.
    EXPECT_EQ(lumo_disc_iconv(nullptr, disc.get()), 1);
    EXPECT_STREQ(lumo_disc_get_artist(disc.get()), "Bj\xc3\xb6rk");

    // Target encoding first, then the source, as in iconv_open.
    lumo_test::Converter latin1("ISO-8859-1", "UTF8");
    ASSERT_TRUE(latin1.is_open());
    // Fails at the second track's artist, the euro sign. The disc texts and the first track are
    // converted by then, the failing text keeps its bytes, and the third track is not reached.
    EXPECT_EQ(lumo_disc_iconv(latin1.get(), disc.get()), 0);
    EXPECT_STREQ(lumo_disc_get_genre(disc.get()),
                 "Chanson fran\xe7"
                 "aise");
    EXPECT_EQ(lumo_disc_get_title(disc.get()), nullptr);
    EXPECT_STREQ(lumo_disc_get_artist(disc.get()), "Bj\xf6rk");
    EXPECT_STREQ(lumo_track_get_title(lumo_disc_get_track(disc.get(), 0)), "\xe9t\xe9");
    EXPECT_STREQ(lumo_track_get_artist(lumo_disc_get_track(disc.get(), 1)), kEuro);
    EXPECT_STREQ(lumo_track_get_title(lumo_disc_get_track(disc.get(), 2)),
                 "S\xc3\xa9"
                 "ance");
    EXPECT_EQ(lumo_disc_get_category(disc.get()), LUMO_CAT_FOLK);

    // A failing disc text stops before any track.
    Disc early = make_disc({150}, 100);
    lumo_disc_set_title(early.get(), kEuro);
    lumo_disc_set_artist(early.get(), "\xc3\xa9");
    lumo_track_set_title(lumo_disc_get_track(early.get(), 0), "\xc3\xa9");
    // The title comes before the artist, so the artist keeps its two-byte form although it could
    // have been converted.
    EXPECT_EQ(lumo_disc_iconv(latin1.get(), early.get()), 0);
    EXPECT_STREQ(lumo_disc_get_artist(early.get()), "\xc3\xa9");
    EXPECT_STREQ(lumo_track_get_title(lumo_disc_get_track(early.get(), 0)), "\xc3\xa9");
}

TEST_F(DiscTest, NewReportsOutOfMemory) {
    {
        // The argument is the number of allocations that still succeed, so 0 fails the first one.
        // The inner block ends the failure before anything else in the test needs memory.
        FailingAllocation failing(0);
        EXPECT_EQ(lumo_disc_new(), nullptr);
    }
    {
        FailingAllocation failing(0);
        EXPECT_EQ(lumo_track_new(), nullptr);
    }
    const lumo_test::LogCapture::Line expected{LUMO_LOG_CRITICAL, "out of memory"};
    // One critical line for each of the two calls, and nothing besides.
    EXPECT_EQ(log_.all(), (std::vector<lumo_test::LogCapture::Line>{expected, expected}));
}

// Texts long enough to live on the heap, so that every copy allocates.
Disc make_full_disc() {
    // Short texts may be kept inside the string object without an allocation, and failing one
    // would then test nothing for that field.
    Disc disc = make_disc({150, 15000, 30000}, 600);
    lumo_disc_set_title(disc.get(), "A disc title longer than any short-string buffer");
    lumo_disc_set_artist(disc.get(), "A disc artist longer than any short-string buffer");
    for (int i = 0; i < 3; i++) {
        lumo_track_set_title(lumo_disc_get_track(disc.get(), i),
                             "A track title longer than any short-string buffer");
    }
    return disc;
}

// Lets the first allocation fail, then the second, and so on until a clone succeeds. This reaches
// each allocation made while cloning without the test knowing how many there are.
TEST_F(DiscTest, CloneFailsWholeOrSucceedsWhole) {
    Disc src = make_full_disc();
    for (int n = 0;; n++) {
        lumo_disc_t* clone = nullptr;
        bool failed = false;
        {
            FailingAllocation failing(n);
            clone = lumo_disc_clone(src.get());
            // Has to be read before the block ends, because the guard object is gone afterwards.
            failed = failing.has_failed();
        }
        // No allocation failed, so n has passed the last one. Without this exit the loop would not
        // end.
        if (!failed) {
            ASSERT_NE(clone, nullptr);
            EXPECT_EQ(lumo_disc_get_track_count(clone), 3);
            lumo_disc_destroy(clone);
            break;
        }
        // Any failure, in the disc or in one of its tracks, gives no disc.
        EXPECT_EQ(clone, nullptr) << "allocation " << n;
        // Normally null, which is ignored; if the expectation above fails, the unexpected disc is
        // still released.
        lumo_disc_destroy(clone);
    }
}

TEST_F(DiscTest, CopyStaysConsistentWhenMemoryRunsOut) {
    Disc src = make_full_disc();
    for (int n = 0;; n++) {
        // A copy that fails half-way may have changed its target, so each round starts with a new
        // one.
        Disc dst = make_disc({150}, 0);
        lumo_disc_set_title(dst.get(), "Old");
        bool failed = false;
        {
            FailingAllocation failing(n);
            lumo_disc_copy(dst.get(), src.get());
            failed = failing.has_failed();
        }
        const std::string context = "allocation " + std::to_string(n);
        // Unlike a clone, a failed copy may leave part of the work done. What must hold is that
        // links, numbers and count still agree.
        expect_consistent(dst.get(), context);
        const std::string title = lumo_disc_get_title(dst.get());
        // The title is either the old one or the complete new one, not cut short or missing.
        EXPECT_TRUE(title == "Old" || title == lumo_disc_get_title(src.get())) << context;
        if (!failed) {
            EXPECT_EQ(lumo_disc_get_track_count(dst.get()), 3);
            break;
        }
    }
}

TEST_F(DiscTest, FailedSetterKeepsOldText) {
    Disc disc(lumo_disc_new());
    lumo_disc_set_title(disc.get(), "Old");
    lumo_disc_set_artist(disc.get(), "Old");
    // At 100 characters it needs memory of its own, so the very first allocation in the setter is
    // the one that fails.
    const std::string longer(100, 'x');
    {
        FailingAllocation failing(0);
        lumo_disc_set_title(disc.get(), longer.c_str());
    }
    {
        // A second guard for the append, so that it meets a failing allocation of its own. It must
        // leave the text without the added part.
        FailingAllocation failing(0);
        lumo_disc_append_artist(disc.get(), longer.c_str());
    }
    EXPECT_STREQ(lumo_disc_get_title(disc.get()), "Old");
    EXPECT_STREQ(lumo_disc_get_artist(disc.get()), "Old");
}

}  // namespace
