// The local index: the inexact rule, the build and its re-runs, and
// queries that answer from it as a server would.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cache_support.h"
#include "handles.h"
#include "log_capture.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_index.h"
#include "record_toc.h"

namespace {

using lumo_test::ConnPtr;
using lumo_test::DiscPtr;
using lumo_test::LogCapture;
using lumo_test::TempDir;
using lumo_test::text;

// The table of contents a sample record states in its comments.
lumo::Toc toc_of_record(const std::string& discid) {
    // Lines are read in order, and in_offsets marks that the offset list has begun. The first line
    // that is not a bare number ends the list and is still tested for the disc length, so a length
    // line directly after the list is not lost.
    lumo::Toc toc;
    bool in_offsets = false;
    for (const std::string& line : lumo_test::record_lines(discid)) {
        if (line.rfind("# Track frame offsets:", 0) == 0) {
            in_offsets = true;
            continue;
        }
        if (in_offsets) {
            const std::size_t digit = line.find_first_of("0123456789");
            // An offset line has nothing but '#', tabs and spaces before its first digit: "#\t150"
            // counts, while "# Disc length: 2100" does not, because its first other character is
            // 'D'. A lone "#" has no digit and ends the list.
            if (line[0] == '#' && digit != std::string::npos &&
                line.find_first_not_of("#\t ") == digit) {
                toc.offsets.push_back(std::stoi(line.substr(digit)));
                continue;
            }
            in_offsets = false;
        }
        // The prefix is 14 characters long; stoul skips the blank after it and stops at "
        // seconds". A record without this line leaves the length as lumo::Toc sets it.
        if (line.rfind("# Disc length:", 0) == 0) toc.length = std::stoul(line.substr(14));
    }
    return toc;
}

// The sample record with another table of contents (and the disc ID that
// table has) and, when given, another title.
std::string record_with_toc(const std::string& discid, const lumo::Toc& toc, uint32_t new_id,
                            const std::string& title = {}) {
    // The offset lines are replaced one for one, so toc needs at least as many offsets as the
    // record has tracks. Offsets beyond that number are not written.
    std::ostringstream out;
    bool in_offsets = false;
    std::size_t next = 0;
    for (const std::string& line : lumo_test::record_lines(discid)) {
        if (line.rfind("# Track frame offsets:", 0) == 0) {
            in_offsets = true;
            out << line << "\n";
            continue;
        }
        if (in_offsets && line.size() > 1 &&
            line.find_first_not_of("#\t 0123456789") == std::string::npos &&
            line.find_first_of("0123456789") != std::string::npos) {
            // at() throws when toc runs out of offsets, which stops the test instead of writing a
            // record with a broken table.
            out << "#\t" << toc.offsets.at(next++) << "\n";
            continue;
        }
        in_offsets = false;
        if (line.rfind("# Disc length:", 0) == 0) {
            out << "# Disc length: " << toc.length << " seconds\n";
        } else if (line.rfind("DISCID=", 0) == 0) {
            // new_id is written as given and not checked against toc. The collision test depends
            // on this: it keeps an ID that belongs to another table.
            char id[16];
            std::snprintf(id, sizeof id, "%08x", new_id);
            out << "DISCID=" << id << "\n";
        } else if (!title.empty() && line.rfind("DTITLE=", 0) == 0) {
            out << "DTITLE=" << title << "\n";
        } else {
            out << line << "\n";
        }
    }
    return out.str();
}

// Builds the disc as a player would see it: offsets and length, but no category or texts. The ID
// is computed last because it derives from the offsets and the length, so both must be in place by
// then.
DiscPtr disc_of(const lumo::Toc& toc) {
    DiscPtr disc(lumo_disc_new());
    for (const int32_t offset : toc.offsets) {
        lumo_track_t* track = lumo_track_new();
        lumo_track_set_frame_offset(track, offset);
        lumo_disc_add_track(disc.get(), track);
    }
    lumo_disc_set_length(disc.get(), toc.length);
    lumo_disc_calc_discid(disc.get());
    return disc;
}

// The temporary disc lives until the end of the full expression, so the pointer from get() is
// still valid while the ID is read.
uint32_t id_of(const lumo::Toc& toc) { return lumo_disc_get_discid(disc_of(toc).get()); }

// Eight lowercase digits with leading zeros, the form in which the record files are named here:
// 0x6f0c6509 gives "6f0c6509", and 0xb would give "0000000b".
std::string hex(uint32_t discid) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", discid);
    return id;
}

// Track `track` (0-based) made `frames` longer, the next one as much
// shorter: two of the n + 1 lengths change.
lumo::Toc moved(lumo::Toc toc, std::size_t track, int32_t frames) {
    // Moving the start of track + 1 lengthens the track before it and shortens the one that starts
    // there, so the distance grows by twice frames: moved(t, 4, 10) gives 20. The last track has
    // no following start, and at() throws for it. Calls can be nested, and moves of the same track
    // add up.
    toc.offsets.at(track + 1) += frames;
    return toc;
}

// A pressing two seconds off in one place: another disc ID, within the rule.
lumo::Toc other_pressing(const std::string& discid) {
    // 150 frames at 75 a second are two seconds, and the distance is 300. Tests ask with this
    // table when the answer has to come from the index, since no record file bears its ID.
    const lumo::Toc toc = toc_of_record(discid);
    lumo::Toc other = moved(toc, 2, 150);
    // Were the IDs equal, the query could be answered by the record file itself and would prove
    // nothing about inexact matching. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value.
    EXPECT_NE(id_of(other), id_of(toc)) << discid;
    return other;
}

// --- the rule ---------------------------------------------------------

struct RuleCase {
    // change receives its own copy of the sample table, so one case cannot affect the next.
    // distance is the sum of the absolute differences over all lengths, not their mean.
    const char* name;
    std::function<lumo::Toc(lumo::Toc)> change;
    std::optional<uint64_t> distance;  // none: no match
};

// Adele's 21, thirteen tracks: 14 lengths, so a mean of 225 is a sum of
// 3150 frames and the disc lengths may differ by 42 seconds.
const RuleCase kRuleCases[] = {
    {"the same table", [](lumo::Toc t) { return t; }, 0},
    {"one offset 10 frames later", [](lumo::Toc t) { return moved(t, 4, 10); }, 20},
    {"every offset 150 frames later",
     [](lumo::Toc t) {
         // Just two lengths change: the gap before the first track grows by 150 and the last track
         // shrinks by 150, because the disc length stays. The lengths between are differences of
         // offsets that moved together.
         for (int32_t& offset : t.offsets) offset += 150;
         return t;
     },
     300},
    {"a track 900 frames longer", [](lumo::Toc t) { return moved(t, 5, 900); }, 1800},
    {"a track 901 frames longer", [](lumo::Toc t) { return moved(t, 5, 901); }, std::nullopt},
    {"a mean of exactly 225", [](lumo::Toc t) { return moved(moved(t, 1, 900), 7, 675); }, 3150},
    // 3160 / 14 is 225.7: the remainder is dropped, as the servers do.
    {"a mean of 225.7", [](lumo::Toc t) { return moved(moved(moved(t, 1, 900), 7, 675), 10, 5); },
     3160},
    {"a mean of 226", [](lumo::Toc t) { return moved(moved(moved(t, 1, 900), 7, 675), 10, 7); },
     std::nullopt},
    {"a disc 12 seconds longer",
     [](lumo::Toc t) {
         // Without moved offsets, the extra time falls entirely on the last length: 12 * 75 = 900
         // frames, exactly the most that one length may differ.
         t.length += 12;
         return t;
     },
     900},
    {"a disc 13 seconds longer",
     [](lumo::Toc t) {
         // 13 * 75 = 975 frames on the last length, above 900. The disc lengths are still well
         // within their 42 seconds, so it is the limit for a single length that refuses this one.
         t.length += 13;
         return t;
     },
     std::nullopt},
    {"one track more",
     [](lumo::Toc t) {
         // The disc length is left alone; the differing track count is enough to refuse the match,
         // whatever the lengths are.
         t.offsets.push_back(t.offsets.back() + 7500);
         return t;
     },
     std::nullopt},
    {"one track less",
     [](lumo::Toc t) {
         t.offsets.pop_back();
         return t;
     },
     std::nullopt},
};

// Each case changes one table and compares it with the original in both directions. An empty
// optional stands for no match, which keeps it apart from a distance of 0, the perfect match.
TEST(InexactRule, ComparesTrackLengthsInWholeFrames) {
    const lumo::Toc adele = toc_of_record("b20cd40d");
    // The expected sums and means hold for 14 lengths, so with another track count the cases below
    // would test other limits than their names say.
    ASSERT_EQ(adele.offsets.size(), 13u);
    for (const RuleCase& c : kRuleCases) {
        const lumo::Toc other = c.change(adele);
        EXPECT_EQ(lumo::toc_distance(adele, other), c.distance) << c.name;
        // The rule is symmetric.
        EXPECT_EQ(lumo::toc_distance(other, adele), c.distance) << c.name;
    }
}

TEST(InexactRule, NoTwoSampleRecordsMatch) {
    // Adele's other pressing among them: its second track is 1,560 frames
    // longer, and so on down the disc.
    const char* const samples[] = {"12025d03", "6f0c6509", "770bf909", "840e160b",
                                   "8608460b", "9c0eac0c", "9e0e740c", "b20cd40d",
                                   "c00ccd0d", "d1115d11", "fd0b9912"};
    for (const char* a : samples) {
        for (const char* b : samples) {
            // Both loops walk the same array of pointers, so equal pointers mean the same sample.
            // Each pair of different samples is compared in both orders.
            if (a == b) continue;
            // The optional is tested for holding a value, not for the value itself: a distance of
            // 0 would also fail here.
            EXPECT_FALSE(lumo::toc_distance(toc_of_record(a), toc_of_record(b))) << a << " " << b;
        }
    }
}

// A mean of 225 frames is three seconds for each length, and n tracks have n + 1 lengths. Thus 0
// tracks allow 3 seconds, 13 tracks 14 * 3 = 42, and 99 tracks 300.
TEST(InexactRule, LengthToleranceIsInWholeSeconds) {
    // 900 * (n + 1) / 4 / 75, at least 1.
    EXPECT_EQ(lumo::length_tolerance(0), 3u);
    EXPECT_EQ(lumo::length_tolerance(1), 6u);
    EXPECT_EQ(lumo::length_tolerance(13), 42u);
    EXPECT_EQ(lumo::length_tolerance(99), 300u);
}

// --- the build --------------------------------------------------------

const char* const kSamples[] = {"12025d03", "6f0c6509", "770bf909", "840e160b",
                                "8608460b", "9c0eac0c", "9e0e740c", "b20cd40d",
                                "c00ccd0d", "d1115d11", "fd0b9912"};

// Collects the reports of one build. A pointer to it travels through the build as user_data, so it
// has to outlive the call; a test uses a new one for each build whose reports it counts.
struct Progress {
    std::vector<lumo_index_progress_t> calls;
    std::vector<std::string> rejected;
    std::function<void()> during;  // run on the first call

    static void take(const lumo_index_progress_t* progress, void* user_data) {
        auto* self = static_cast<Progress*>(user_data);
        self->calls.push_back(*progress);
        // The copied report holds a pointer to the path, not the text. The pointer is cleared in
        // the copy and the text is stored in rejected, so nothing read after the build depends on
        // how long the path lived.
        self->calls.back().rejected = nullptr;
        if (progress->rejected) self->rejected.emplace_back(progress->rejected);
        if (self->during) {
            // The hook is taken out and cleared before it runs, so later reports do not run it
            // again. A moved-from std::function is not guaranteed to be empty, hence the explicit
            // nullptr.
            auto once = std::move(self->during);
            self->during = nullptr;
            once();
        }
    }
    // Needs at least one report: back() on an empty vector is undefined.
    const lumo_index_progress_t& last() const { return calls.back(); }
};

// Each match of a query: category word, disc ID, artist / title.
std::vector<std::string> query_on(lumo_conn_t* conn, const lumo::Toc& toc, int* count = nullptr) {
    // The result is empty both when nothing matches and when the query fails. A caller that must
    // tell these apart passes count, which receives the raw return value: 0 for no match, -1 for a
    // failure.
    DiscPtr disc = disc_of(toc);
    const int found = lumo_query(conn, disc.get());
    if (count) *count = found;
    std::vector<std::string> matches;
    if (found <= 0) return matches;
    // lumo_query() has already filled disc with the first match, so it is recorded before
    // lumo_query_next() overwrites the same disc with the next one.
    do {
        matches.push_back(std::string(lumo_disc_get_category_str(disc.get())) + " " +
                          hex(lumo_disc_get_discid(disc.get())) + " " +
                          text(lumo_disc_get_artist(disc.get())) + " / " +
                          text(lumo_disc_get_title(disc.get())));
    } while (lumo_query_next(conn, disc.get()) == 1);
    return matches;
}

// Each test starts with the eleven samples under rock and with no index, so it must call build()
// before it can expect inexact answers. The connection is limited to the cache, which keeps
// servers out of the answers unless a test turns them on.
class Index : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* id : kSamples) put("rock", id, lumo_test::record_text(id));
        conn_.reset(lumo_new());
        lumo_cache_set_dir(conn_.get(), dir_.path().c_str());
        lumo_cache_only(conn_.get());
    }

    // Neither the name nor the category is checked against the content. Tests use this to place
    // files that are no records, cut records, and records whose ID does not fit their table. An
    // existing file is replaced.
    void put(const std::string& category, const std::string& id, const std::string& content) {
        lumo_test::write_file(dir_ / (category + "/" + id), content);
    }

    // Returns what the build returns: the number of entries in the finished index, or -1. Records
    // that were skipped as unchanged are in that number, so it says nothing about how many were
    // read.
    long build(Progress& progress) {
        return lumo_index_build(conn_.get(), dir_.path().c_str(), &Progress::take, &progress);
    }

    std::vector<std::string> query(const lumo::Toc& toc, int* count = nullptr) {
        return query_on(conn_.get(), toc, count);
    }

    // Declared before conn_, so it is destroyed after it: the connection goes first, while the
    // directory object still exists.
    TempDir dir_;
    ConnPtr conn_;
};

TEST_F(Index, FirstBuildReadsEveryRecordAndReportsItsProgress) {
    LogCapture log;
    // Both extra files lie in a category directory, where the build looks for records. Were either
    // taken for one, the totals below would be 12 or invalid would not be 0.
    put("misc", "notarecord", "ignored: not a disc ID");
    put("misc", ".hidden", "ignored");
    Progress progress;
    EXPECT_EQ(build(progress), 11);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    ASSERT_GE(progress.calls.size(), 2u);
    // The count comes first, so that the time left can be told.
    EXPECT_EQ(progress.calls.front().total, 11);
    // A report with nothing done yet shows that the counting is a step of its own, before the
    // first record is read.
    EXPECT_EQ(progress.calls.front().done, 0);
    const lumo_index_progress_t& end = progress.last();
    EXPECT_EQ(end.is_done, 1);
    EXPECT_EQ(end.done, 11);
    EXPECT_EQ(end.read, 11);
    EXPECT_EQ(end.unchanged, 0);
    EXPECT_EQ(end.invalid, 0);
    EXPECT_EQ(end.entries, 11);
    EXPECT_TRUE(std::filesystem::exists(dir_ / LUMO_INDEX_FILE_NAME));
}

TEST_F(Index, SecondBuildReadsOnlyWhatChangedAndDropsWhatIsGone) {
    Progress first;
    ASSERT_EQ(build(first), 11);
    // Changed: another title, and a time the index did not see.
    put("rock", "9e0e740c",
        record_with_toc("9e0e740c", toc_of_record("9e0e740c"), 0x9e0e740c, "Madonna / Changed"));
    const std::string changed = dir_ / "rock/9e0e740c";
    // The time is set outright, so it differs from the indexed one even if both writes fell within
    // one tick of the file clock.
    const struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(::utimes(changed.c_str(), later), 0);
    // New, in another category; gone.
    put("misc", "12025d03", lumo_test::record_text("12025d03"));
    std::filesystem::remove(dir_ / "rock/fd0b9912");
    Progress second;
    EXPECT_EQ(build(second), 11);
    const lumo_index_progress_t& end = second.last();
    // Of the eleven old records one changed and one is gone, which leaves nine unchanged. The
    // changed and the new record are the two read, and 11 - 1 + 1 gives eleven entries again.
    EXPECT_EQ(end.read, 2);
    EXPECT_EQ(end.unchanged, 9);
    EXPECT_EQ(end.removed, 1);
    EXPECT_EQ(end.entries, 11);
    EXPECT_EQ(query(toc_of_record("9e0e740c")),
              std::vector<std::string>{"rock 9e0e740c Madonna / Changed"});
    EXPECT_TRUE(query(toc_of_record("fd0b9912")).empty());
    // Read before any other call on the connection, since the error belongs to the latest one. The
    // query stays empty because the entry and the file are both gone; a remaining file would be
    // found by its ID.
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_DISC_NOT_FOUND);
    // A third run finds nothing to do.
    Progress third;
    EXPECT_EQ(build(third), 11);
    EXPECT_EQ(third.last().read, 0);
    EXPECT_EQ(third.last().unchanged, 11);
}

TEST_F(Index, InvalidFileIsCountedNamedAndLeftAlone) {
    // The cut copy goes to jazz while the good record of the same ID stays in rock. So the build
    // meets one ID twice, and only the jazz file may be rejected.
    const std::string cut = lumo_test::record_text("8608460b").substr(0, 300);
    put("jazz", "8608460b", cut);
    Progress progress;
    // An invalid file does not fail the build or count as an entry; it shows up only in the
    // reports.
    EXPECT_EQ(build(progress), 11);
    EXPECT_EQ(progress.last().invalid, 1);
    EXPECT_EQ(progress.rejected, std::vector<std::string>{dir_ / "jazz/8608460b"});
    EXPECT_EQ(lumo_test::read_file(dir_ / "jazz/8608460b"), cut);
    // Once good, the next build takes it; once bad again, its entry goes.
    put("jazz", "8608460b", lumo_test::record_text("8608460b"));
    Progress again;
    EXPECT_EQ(build(again), 12);
    EXPECT_EQ(again.last().invalid, 0);
    // One byte longer than the first cut version, so it differs in size from both contents this
    // file has had before.
    put("jazz", "8608460b", cut + "\n");
    Progress bad;
    EXPECT_EQ(build(bad), 11);
    EXPECT_EQ(bad.last().invalid, 1);
    // The jazz entry from the build before must be gone, or the exact query would list both
    // categories.
    EXPECT_EQ(query(toc_of_record("8608460b")),
              std::vector<std::string>{"rock 8608460b Van Halen / Van Halen"});
}

TEST_F(Index, BuildFailsClearly) {
    LogCapture log;
    Progress progress;
    EXPECT_EQ(lumo_index_build(conn_.get(), (dir_ / "missing").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INDEX);
    // The detail has to carry the system's own reason, not just the general index error. The words
    // looked for are those of the English message for a missing path.
    EXPECT_NE(std::string(lumo_error_detail(conn_.get())).find("No such file"), std::string::npos)
        << lumo_error_detail(conn_.get());
    // A file of another program at the index's name is never overwritten.
    TempDir other;
    lumo_test::write_file(other / LUMO_INDEX_FILE_NAME, "not a database at all, just text\n");
    EXPECT_EQ(lumo_index_build(conn_.get(), other.path().c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INDEX);
    // The whole content is compared, so even a header added in front or behind would be noticed.
    EXPECT_EQ(lumo_test::read_file(other / LUMO_INDEX_FILE_NAME),
              "not a database at all, just text\n");
    // A null connection is answered with -1; there is no connection to ask for an error code.
    EXPECT_EQ(lumo_index_build(nullptr, dir_.path().c_str(), nullptr, nullptr), -1);
    // No directory: the connection's cache directory.
    EXPECT_EQ(lumo_index_build(conn_.get(), nullptr, nullptr, nullptr), 11);
}

TEST_F(Index, SecondBuildWhileOneRunsSaysSo) {
    Progress progress;
    // Starts at 0, which a refused build does not return, so the -1 checked below also proves that
    // the hook ran.
    long second = 0;
    lumo_error_t second_error = LUMO_ERR_OK;
    // The hook runs inside the first build's report, on the same thread, so that build cannot go
    // on until the hook returns. The second build must therefore be refused at once; if it waited
    // for the first, the test would hang.
    progress.during = [&] {
        ConnPtr other(lumo_new());
        LogCapture log;
        second = lumo_index_build(other.get(), dir_.path().c_str(), nullptr, nullptr);
        // Copied out here because the second connection is gone when the hook returns.
        second_error = lumo_errno(other.get());
    };
    // The refused attempt must leave the running build undisturbed: it still ends with all eleven
    // entries.
    EXPECT_EQ(build(progress), 11);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(second_error, LUMO_ERR_INDEX_BUSY);
}

// One thread rebuilds four times while four others query, each over a connection of its own.
// Failures are counted in atomics and checked after all threads have joined, so each query is
// compared in full but reported once.
TEST_F(Index, QueriesOnOtherThreadsSeeTheIndexWholeWhileBuildsRewriteIt) {
    Progress progress;
    ASSERT_EQ(build(progress), 11);
    std::atomic<bool> is_building{true};
    std::atomic<int> builds_failed{0};
    std::thread builder([&] {
        ConnPtr conn(lumo_new());
        for (int round = 1; round <= 4; round++) {
            // New times: every file is read and its entry replaced.
            for (const char* id : kSamples) {
                // The round is part of the time, so each build sees times that differ from those
                // of the round before. With equal times the files would be skipped and hardly
                // anything would be rewritten under the readers.
                const struct timeval at[2] = {{1700000000 + round, 0}, {1700000000 + round, 0}};
                ::utimes((dir_ / (std::string("rock/") + id)).c_str(), at);
            }
            if (lumo_index_build(conn.get(), dir_.path().c_str(), nullptr, nullptr) != 11) {
                builds_failed++;
            }
        }
        is_building = false;
    });
    std::vector<std::thread> readers;
    std::atomic<int> wrong_answers{0};
    std::atomic<int> queries{0};
    for (int i = 0; i < 4; i++) {
        readers.emplace_back([&] {
            ConnPtr conn(lumo_new());
            lumo_cache_set_dir(conn.get(), dir_.path().c_str());
            lumo_cache_only(conn.get());
            // A table with an ID that no file has, so an index found empty or half written shows
            // up as a wrong answer. The exact disc would be found by its file and would hide this.
            const lumo::Toc asked = other_pressing("840e160b");
            // The condition is tested after the query, so each reader asks at least once even when
            // the builds end before it starts.
            do {
                if (query_on(conn.get(), asked) !=
                    std::vector<std::string>{"rock 840e160b Nightwish / Once"}) {
                    wrong_answers++;
                }
                queries++;
            } while (is_building);
        });
    }
    builder.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(builds_failed, 0);
    EXPECT_EQ(wrong_answers, 0) << "of " << queries;
}

// --- queries ----------------------------------------------------------

TEST_F(Index, ExactMatchesInEveryCategoryComeFirstAndCollisionsAreNone) {
    put("misc", "b20cd40d", lumo_test::record_text("b20cd40d"));
    // The same ID over another table of contents: a collision.
    lumo::Toc other = toc_of_record("b20cd40d");
    // The last two digits of a disc ID give the track count, so 0x11 means 17 offsets here. They
    // are cut to 13 to fill the offset lines of the record exactly; the disc length stays that of
    // b20cd40d.
    other.offsets = toc_of_record("d1115d11").offsets;
    other.offsets.resize(13);
    put("jazz", "b20cd40d", record_with_toc("b20cd40d", other, 0xb20cd40d, "Someone / Else"));
    Progress progress;
    // Eleven samples and two additions: the colliding record is indexed like any other, and it is
    // the query that leaves it out.
    ASSERT_EQ(build(progress), 13);
    int count = 0;
    // The other pressing passes the rule too, but exact matches come alone.
    EXPECT_EQ(query(toc_of_record("b20cd40d"), &count),
              (std::vector<std::string>{"misc b20cd40d Adele / 21", "rock b20cd40d Adele / 21"}));
    EXPECT_EQ(count, 2);
    // Each reads from its file.
    DiscPtr disc(lumo_test::disc_named(LUMO_CAT_MISC, 0xb20cd40d));
    // The second connection call goes by category and ID alone, which shows that a match can be
    // read in full from the category it was reported in.
    EXPECT_EQ(lumo_read(conn_.get(), disc.get()), 1);
    EXPECT_EQ(lumo_disc_get_track_count(disc.get()), 13);
}

TEST_F(Index, InexactMatchesComeClosestFirst) {
    const lumo::Toc adele = toc_of_record("b20cd40d");
    const lumo::Toc near = moved(adele, 2, 225);
    const lumo::Toc far = moved(adele, 2, 600);
    // Each variant is stored under the ID its own table has, with a title that tells them apart in
    // the answer.
    put("folk", hex(id_of(near)), record_with_toc("b20cd40d", near, id_of(near), "Adele / Near"));
    put("blues", hex(id_of(far)), record_with_toc("b20cd40d", far, id_of(far), "Adele / Far"));
    Progress progress;
    ASSERT_EQ(build(progress), 13);
    // 150 frames from near, 300 from the original, 900 from far.
    const lumo::Toc asked = moved(adele, 2, 150);
    // Four different IDs are needed: an exact match for the asked table would come alone, and the
    // order by distance would not be tested.
    ASSERT_EQ(std::set<uint32_t>({id_of(asked), id_of(adele), id_of(near), id_of(far)}).size(), 4u);
    int count = 0;
    EXPECT_EQ(query(asked, &count),
              (std::vector<std::string>{"folk " + hex(id_of(near)) + " Adele / Near",
                                        "rock b20cd40d Adele / 21",
                                        "blues " + hex(id_of(far)) + " Adele / Far"}));
    EXPECT_EQ(count, 3);
    // Beyond the rule of all three: nothing.
    EXPECT_TRUE(query(moved(adele, 2, 1600), &count).empty());
    // The asked track is 1600 frames from the original, 1375 from near and 1000 from far, each
    // above the 900 allowed for one length. No match gives 0, not the -1 of a failed query.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_DISC_NOT_FOUND);
}

TEST_F(Index, MatchTheUsersCharsetCannotShowFailsThatQueryAlone) {
    const lumo::Toc near = moved(toc_of_record("b20cd40d"), 2, 225);
    // The title holds two letters outside ASCII, as UTF-8 bytes. The literal is split after \xa9
    // because a hex escape takes every hex digit that follows, and the 'b' of "but" is one.
    put("folk", hex(id_of(near)),
        record_with_toc("b20cd40d", near, id_of(near),
                        "Bj\xc3\xb6rk / D\xc3\xa9"
                        "but"));
    Progress progress;
    ASSERT_EQ(build(progress), 12);
    LogCapture log;
    // Set after the build, so the record is indexed as usual and the conversion first fails when
    // the match is to be given out.
    ASSERT_EQ(lumo_set_charset(conn_.get(), "ASCII"), 1);
    int count = 0;
    EXPECT_TRUE(query(near, &count).empty());
    // The failure has to be visible as -1: the empty list alone would look like a disc that is not
    // known.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_ICONV_FAIL);
    // The failure is that query's: the next one answers.
    EXPECT_EQ(query(toc_of_record("840e160b"), &count),
              std::vector<std::string>{"rock 840e160b Nightwish / Once"});
    EXPECT_EQ(count, 1);
}

TEST_F(Index, MatchWhoseFileIsGoneIsNotGiven) {
    const lumo::Toc near = moved(toc_of_record("b20cd40d"), 2, 225);
    put("folk", hex(id_of(near)), record_with_toc("b20cd40d", near, id_of(near), "Adele / Near"));
    Progress progress;
    ASSERT_EQ(build(progress), 12);
    // Removed after the build, so the index still has the entry. It is the closer one, at 150
    // frames against 300 for the original, so the query must pass over its best match and go on to
    // the next.
    std::filesystem::remove(dir_ / ("folk/" + hex(id_of(near))));
    EXPECT_EQ(query(other_pressing("b20cd40d")),
              std::vector<std::string>{"rock b20cd40d Adele / 21"});
}

TEST_F(Index, DiscNotYetIndexedIsFoundByItsFile) {
    Progress progress;
    ASSERT_EQ(build(progress), 11);
    // The record moves from rock to misc behind the index's back. Its entry still names rock,
    // where the file is gone, so the right answer can only come from looking at the files.
    put("misc", "9c0eac0c", lumo_test::record_text("9c0eac0c"));
    std::filesystem::remove(dir_ / "rock/9c0eac0c");
    EXPECT_EQ(query(toc_of_record("9c0eac0c")),
              std::vector<std::string>{"misc 9c0eac0c Mozart / The Classics: Mozart"});
}

// A disc lumo_write() takes: by "Writer", every track titled.
DiscPtr disc_to_write(const lumo::Toc& toc, lumo_cat_t category, const char* title) {
    // disc_of() has computed the ID already, and nothing set below changes the table it derives
    // from.
    DiscPtr disc = disc_of(toc);
    lumo_disc_set_category(disc.get(), category);
    lumo_disc_set_artist(disc.get(), "Writer");
    lumo_disc_set_title(disc.get(), title);
    for (int i = 0; i < lumo_disc_get_track_count(disc.get()); i++) {
        lumo_track_set_title(lumo_disc_get_track(disc.get(), i), "Track");
    }
    return disc;
}

TEST_F(Index, CacheWritesEnterTheIndexAsTheyRename) {
    Progress progress;
    ASSERT_EQ(build(progress), 11);
    // A record stored by lumo_write is found inexactly at once.
    const lumo::Toc adele = toc_of_record("b20cd40d");
    // The query lies 450 frames along from the original and 150 from the stored disc, so the
    // distances are 900 and 300. Both pass the rule, and the stored one must come first.
    const lumo::Toc written = moved(adele, 5, 300);
    // Makes sure that the query below is inexact; with one ID for both, the new file would answer
    // without the index.
    ASSERT_NE(id_of(written), id_of(moved(written, 5, 150)));
    DiscPtr disc = disc_to_write(written, LUMO_CAT_NEWAGE, "Stored");
    lumo_set_email_address(conn_.get(), "someone@example.org");
    ASSERT_EQ(lumo_write(conn_.get(), disc.get()), 1) << lumo_error_detail(conn_.get());
    const std::vector<std::string> found = query(moved(written, 5, 150));
    // front() on an empty vector is undefined, so the test stops here if the write did not reach
    // the index.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "newage " + hex(id_of(written)) + " Writer / Stored");
    // The next build sees it as unchanged: the index took its size and time.
    Progress again;
    EXPECT_EQ(build(again), 12);
    EXPECT_EQ(again.last().read, 0);
    // A connection whose queries do not use the index still enters what it
    // stores.
    lumo_index_close(conn_.get());
    const lumo::Toc second = moved(adele, 8, 300);
    DiscPtr other = disc_to_write(second, LUMO_CAT_FOLK, "While Closed");
    ASSERT_EQ(lumo_write(conn_.get(), other.get()), 1) << lumo_error_detail(conn_.get());
    ASSERT_EQ(lumo_index_open(conn_.get()), 1);
    // No build runs between the write and this query, so the entry must come from the write
    // itself. The asked table is 300 from this disc, 900 from the original and 1500 from the one
    // stored first, a mean of 107, so all three pass and the closest leads.
    const std::vector<std::string> later = query(moved(second, 8, 150));
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.front(), "folk " + hex(id_of(second)) + " Writer / While Closed");
}

TEST_F(Index, ReadFromTheServerEntersTheIndex) {
    Progress progress;
    // Removed before the build, so neither the index nor the files know this disc until the read
    // stores it; hence ten entries.
    std::filesystem::remove(dir_ / "rock/9c0eac0c");
    ASSERT_EQ(build(progress), 10);
    lumo_test::ScriptServer server;
    // The scripted reply follows the CDDB protocol: a 210 status line, the record's lines, then a
    // single dot that ends it.
    std::vector<std::string> reply = {"210 classical 9c0eac0c CD database entry follows"};
    for (const std::string& line : lumo_test::record_lines("9c0eac0c")) reply.push_back(line);
    reply.push_back(".");
    lumo_test::serve_once(server, lumo_test::Transport::kText, reply);
    ConnPtr online(lumo_test::conn_for(server.port(), lumo_test::Transport::kText, dir_.path()));
    // The online connection shares the directory of conn_, and with its cache on the read also
    // stores the record there.
    lumo_cache_enable(online.get());
    DiscPtr disc(lumo_test::disc_named(LUMO_CAT_CLASSICAL, 0x9c0eac0c));
    ASSERT_EQ(lumo_read(online.get(), disc.get()), 1);
    // Asked over the other connection, which uses no server, and without a build in between: the
    // entry has to be in the shared index by now. The category is the one the server gave.
    EXPECT_EQ(query(other_pressing("9c0eac0c")),
              std::vector<std::string>{"classical 9c0eac0c Mozart / The Classics: Mozart"});
}

TEST_F(Index, CacheOnFallsBackToTheIndexWhenNoServerAnswers) {
    Progress progress;
    ASSERT_EQ(build(progress), 11);
    LogCapture log;
    // Nothing listens there.
    lumo_set_server_name(conn_.get(), "127.0.0.1");
    lumo_set_server_port(conn_.get(), 1);
    // Bounds the wait, in case the attempt is not refused right away.
    lumo_set_timeout(conn_.get(), 1);
    // Replaces the cache-only setting from SetUp(), so the query tries the server before it turns
    // to the index.
    lumo_cache_enable(conn_.get());
    const lumo::Toc asked = other_pressing("840e160b");
    EXPECT_EQ(query(asked), std::vector<std::string>{"rock 840e160b Nightwish / Once"});
    // The answer alone would not show that a server was tried first; the warning does.
    EXPECT_FALSE(log.containing(LUMO_LOG_WARN, "answering from the local index").empty());
}

TEST_F(Index, OpenAndCloseDecideWhetherQueriesUseIt) {
    LogCapture log;
    EXPECT_EQ(lumo_index_open(conn_.get()), 0);
    // A directory without an index gives another error than a file that is no index, which is
    // tested at the end.
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_DISC_NOT_FOUND);
    Progress progress;
    ASSERT_EQ(build(progress), 11);
    EXPECT_EQ(lumo_index_open(conn_.get()), 1);
    // An inexact table, so its answer shows whether the index is in use: one match while it is
    // open, none while it is closed.
    const lumo::Toc asked = other_pressing("840e160b");
    EXPECT_EQ(query(asked).size(), 1u);
    lumo_index_close(conn_.get());
    EXPECT_TRUE(query(asked).empty());
    // The exact disc is still found by its file.
    EXPECT_EQ(query(toc_of_record("840e160b")).size(), 1u);
    EXPECT_EQ(lumo_index_open(conn_.get()), 1);
    EXPECT_EQ(query(asked).size(), 1u);
    // Not an index: said so, and queries go on without it.
    TempDir other;
    lumo_test::write_file(other / LUMO_INDEX_FILE_NAME, "plain text\n");
    // The connection turns to another directory, where a foreign file has the index's name and
    // there are no records at all.
    lumo_cache_set_dir(conn_.get(), other.path().c_str());
    EXPECT_EQ(lumo_index_open(conn_.get()), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INDEX);
    EXPECT_TRUE(query(asked).empty());
    // The query reports its own result, a disc not found, and does not repeat the index error from
    // the failed open.
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_DISC_NOT_FOUND);
    EXPECT_EQ(lumo_index_open(nullptr), 0);
    lumo_index_close(nullptr);
}

}  // namespace
