// The local cache: paths, presence, the category table, directories and
// entries that are never seen half-written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache_store.h"
#include "cache_support.h"
#include "handles.h"
#include "lumo/lumo_cache.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "cmd_conn.h"

namespace {

using lumo_test::dir_entries;
using lumo_test::disc_named;
using lumo_test::LogCapture;
using lumo_test::read_file;
using lumo_test::TempDir;
using lumo_test::write_file;

// Sets the umask for one test and puts the old one back.
class Umask {
  public:
    // umask() both sets the new mask and returns the previous one, so one call is enough to save
    // it. The mask belongs to the whole process, so files made by other threads while this object
    // lives are affected too.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    // Runs also when an ASSERT_ macro returns from the test early, so a failed test does not pass
    // its mask on to the next one.
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t old_;
};

// A path that cannot be examined gives 0, so a missing file shows up as a plain mismatch with the
// expected mode. The mask drops the file type bits: a directory's st_mode of 040755 becomes 0755.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// These two must equal the library's log text. Both kinds of hit return 1 with the same category,
// so the log line is what tells a table answer from a directory scan.
const char* const kInMemory = "...entry found in memory";
const char* const kInDirectory = "...entry found in local db";

class Cache : public testing::Test {
  protected:
    // The root directory is only named here, not created. Tests that check what lumo_cache_mkdir
    // or a CacheWriter creates depend on its absence, and
    // MkdirMakesNoDirectoryForAnInvalidCategory checks it directly.
    void SetUp() override {
        conn_ = lumo_new();
        ASSERT_NE(conn_, nullptr);
        lumo_cache_set_dir(conn_, root_.c_str());
        lumo_cache_enable(conn_);
    }
    // The discs handed out by disc() are released here, before the connection they were used with,
    // so a test must not destroy them itself.
    void TearDown() override {
        for (lumo_disc_t* disc : discs_) lumo_disc_destroy(disc);
        lumo_destroy(conn_);
    }

    // The fixture keeps ownership. The vector stores pointers, so discs returned earlier stay
    // valid when it grows.
    lumo_disc_t* disc(int category, uint32_t discid) {
        discs_.push_back(disc_named(category, discid));
        return discs_.back();
    }
    std::string entry(const std::string& category, const std::string& discid) const {
        return root_ + "/" + category + "/" + discid;
    }
    // A query for the disc; on a hit, its category and how it was found
    // ("...entry found in memory" or "...entry found in local db").
    void expect_found(uint32_t discid, lumo_cat_t category, const std::string& how) {
        // Without this, a line logged by an earlier query could satisfy the check for how the
        // entry was found. It also lets a caller count the log lines of this one query afterwards.
        log_.clear();
        lumo_disc_t* d = disc(LUMO_CAT_INVALID, discid);
        // Starts from a value other than LUMO_ERR_OK, so the check below proves that a hit resets
        // the error instead of finding it untouched.
        conn_->errnum = LUMO_ERR_UNKNOWN;
        // A failed ASSERT_ leaves this helper only, and the calling test goes on with its next
        // line. It is fatal here because the checks after it make sense only for a hit.
        ASSERT_EQ(lumo_cache_query(conn_, d), 1) << how;
        EXPECT_EQ(lumo_disc_get_category(d), category) << how;
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK) << how;
        EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, how)) << how;
    }
    void expect_not_found(uint32_t discid) {
        log_.clear();
        lumo_disc_t* d = disc(LUMO_CAT_INVALID, discid);
        EXPECT_EQ(lumo_cache_query(conn_, d), 0);
        EXPECT_EQ(lumo_disc_get_category(d), LUMO_CAT_INVALID);
        EXPECT_FALSE(log_.has(LUMO_LOG_DEBUG, kInMemory));
    }

    // Writes the file directly, past CacheWriter and the category table, so the next query has to
    // discover it on disk. The one-line default is enough for presence checks and queries; tests
    // that parse a record pass a full text. Missing directories are left to write_file.
    void put(const std::string& category, const std::string& discid,
             const std::string& content = "# xmcd\n") const {
        write_file(entry(category, discid), content);
    }

    // Members are initialised in the order of declaration, and root_ reads tmp_, so tmp_ has to
    // stay first. It is also destroyed last, after the log capture and the vector.
    TempDir tmp_;
    std::string root_ = tmp_ / "c";
    LogCapture log_;
    lumo_conn_t* conn_ = nullptr;
    std::vector<lumo_disc_t*> discs_;
};

// ---------------------------------------------------------------- paths

struct PathCase {
    const char* name;
    const char* root;
    int category;
    uint32_t discid;
    const char* path;  // null: no path
};

// The cases cover both ends of the category range and the values just outside it. An ID of 0x1 has
// to be padded to 00000001, and 0xffffffff shows that the ID is printed as an unsigned number. The
// space in "/x y" must come through unchanged.
const PathCase kPathCases[] = {
    {"rock", "/c", LUMO_CAT_ROCK, 0x0a0b0c0d, "/c/rock/0a0b0c0d"},
    {"first category, small id", "/c", LUMO_CAT_DATA, 0x1, "/c/data/00000001"},
    {"last category, largest id", "/x y", LUMO_CAT_SOUNDTRACK, 0xffffffff,
     "/x y/soundtrack/ffffffff"},
    {"invalid category", "/c", LUMO_CAT_INVALID, 0x0a0b0c0d, nullptr},
    {"beyond the table", "/c", 12, 0x0a0b0c0d, nullptr},
    {"negative category", "/c", -1, 0x0a0b0c0d, nullptr},
};

TEST_F(Cache, PathIsRootCategoryWordAndDiscId) {
    for (const PathCase& c : kPathCases) {
        lumo_cache_set_dir(conn_, c.root);
        lumo_disc_t* d = disc(c.category, c.discid);
        // The returned path is an allocated string that the caller has to free, and FreePtr does
        // so on every way out of the loop body, a failed ASSERT_ included.
        const lumo_test::FreePtr<char> path(lumo_cache_file_name(conn_, d));
        if (c.path) {
            ASSERT_NE(path, nullptr) << c.name;
            EXPECT_STREQ(path.get(), c.path) << c.name;
        } else {
            EXPECT_EQ(path, nullptr) << c.name;
        }
    }
}

TEST_F(Cache, UnsetDirectoryFailsEveryOperationCleanly) {
    conn_->cache.dir.reset();
    // Starts with a real category, so the later check for LUMO_CAT_INVALID proves that the failed
    // query overwrote it. A caller therefore cannot mistake the category it passed in for a
    // result.
    lumo_disc_t* d = disc(LUMO_CAT_ROCK, 0x0a0b0c0d);
    EXPECT_EQ(lumo_cache_file_name(conn_, d), nullptr);
    EXPECT_EQ(lumo_cache_exists(conn_, d), 0);
    EXPECT_EQ(lumo_cache_mkdir(conn_, d), 0);
    EXPECT_EQ(lumo_cache_open(conn_, d, "r"), 0);
    EXPECT_EQ(lumo_cache_read(conn_, d), 0);
    EXPECT_EQ(lumo_cache_query(conn_, d), 0);
    EXPECT_EQ(lumo_disc_get_category(d), LUMO_CAT_INVALID);
    EXPECT_FALSE(lumo::CacheWriter(conn_, d).is_open());
    // A cache without a directory is an ordinary state, so none of the calls above may log at
    // error level.
    EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR), 0);
}

TEST_F(Cache, NullArgumentsAreRefused) {
    lumo_disc_t* d = disc(LUMO_CAT_ROCK, 0x0a0b0c0d);
    EXPECT_EQ(lumo_cache_file_name(nullptr, d), nullptr);
    EXPECT_EQ(lumo_cache_file_name(conn_, nullptr), nullptr);
    EXPECT_EQ(lumo_cache_exists(nullptr, d), 0);
    EXPECT_EQ(lumo_cache_open(conn_, d, nullptr), 0);
    EXPECT_EQ(lumo_cache_query(conn_, nullptr), 0);
    EXPECT_EQ(lumo_cache_mkdir(nullptr, d), 0);
    // Returns nothing that could be checked; the test passes this line simply by coming back from
    // the call.
    lumo_cache_close(nullptr);
}

// ------------------------------------------------------------- presence

TEST_F(Cache, OnlyARegularFileCountsAsPresent) {
    struct Case {
        const char* name;
        // Builds the object under test at the given path. The lambdas in the table capture
        // nothing, which is what lets them convert to this plain function pointer.
        void (*make)(const std::string& path);
        int present;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, 0},
        {"regular file", [](const std::string& p) { write_file(p, "# xmcd\n"); }, 1},
        {"directory named like the record",
         [](const std::string& p) { std::filesystem::create_directories(p); }, 0},
        {"link to a file",
         [](const std::string& p) {
             // The target sits beside the entry under a name that is no disc ID. The expected
             // result of 1 means that a link is judged by what it points to, not by being a link.
             write_file(p + ".target", "# xmcd\n");
             std::filesystem::create_symlink(p + ".target", p);
         },
         1},
        {"dangling link",
         [](const std::string& p) {
             // create_symlink makes no parent directories, and no file is written in this case
             // that would bring them along, so they are made first.
             std::filesystem::create_directories(std::filesystem::path(p).parent_path());
             std::filesystem::create_symlink(p + ".gone", p);
         },
         0},
    };
    // Incremented before use, so the five cases run with IDs 0a0b0c01 to 0a0b0c05. Whatever one
    // case leaves on disk cannot decide the result of the next.
    uint32_t discid = 0x0a0b0c00;
    for (const Case& c : cases) {
        char id[9];
        std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(++discid));
        c.make(entry("rock", id));
        log_.clear();
        EXPECT_EQ(lumo_cache_exists(conn_, disc(LUMO_CAT_ROCK, discid)), c.present) << c.name;
        EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, c.present ? "...in cache" : "...not in cache"))
            << c.name;
    }
}

// ------------------------------------------------------------ reading

TEST_F(Cache, OffModeReadTouchesNothing) {
    // A complete record is in place, so the disabled mode is the one reason left for the read to
    // fail.
    put("rock", "0a0b0c0d", lumo_test::record_text("12025d03"));
    lumo_cache_disable(conn_);
    lumo_disc_t* d = disc(LUMO_CAT_ROCK, 0x0a0b0c0d);
    EXPECT_EQ(lumo_cache_read(conn_, d), 0);
    EXPECT_EQ(lumo_disc_get_title(d), nullptr);
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...cache disabled"));
    // The cache functions log their own names when called. A count of zero therefore shows that
    // the read stopped before it looked for the file, and the next check that it did not open it
    // either.
    EXPECT_EQ(log_.count("lumo_cache_exists()"), 0);
    EXPECT_EQ(log_.count("lumo_cache_open()"), 0);
}

TEST_F(Cache, ReadsARecordFromItsFileInModesOnAndOnly) {
    put("country", "12025d03", lumo_test::record_text("12025d03"));
    // The first pass runs in the mode set by SetUp, the second after lumo_cache_only. Each pass
    // takes a new disc, so a title filled in by the first cannot make the second succeed.
    for (bool is_only : {false, true}) {
        if (is_only) lumo_cache_only(conn_);
        lumo_disc_t* d = disc(LUMO_CAT_COUNTRY, 0x12025d03);
        log_.clear();
        ASSERT_EQ(lumo_cache_read(conn_, d), 1) << is_only;
        EXPECT_EQ(lumo_test::text(lumo_disc_get_title(d)), "Ernest Ray Everett - Single CD");
        EXPECT_EQ(lumo_disc_get_track_count(d), 3);
        EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...cached version found"));
    }
}

// Even root cannot open a file once the process has used up its
// descriptors, so this stands for any file that cannot be read.
TEST_F(Cache, UnreadableFileIsAWarningAndNoRecord) {
    put("rock", "0a0b0c0d", lumo_test::record_text("12025d03"));
    lumo_disc_t* d = disc(LUMO_CAT_ROCK, 0x0a0b0c0d);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // dup returns the lowest free descriptor number. With 0 to 4 in use it returns 5, and a limit
    // of 5 then allows no number above 4, so the next open fails. Nothing may open or close a
    // descriptor between here and the read, or the limit no longer fits.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft one again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The result is kept and checked later, because the limit has to be lifted first: read_file
    // needs a descriptor of its own.
    const int result = lumo_cache_read(conn_, d);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log_.has(LUMO_LOG_WARN, "cache file not readable: " + entry("rock", "0a0b0c0d")));
    EXPECT_EQ(lumo_disc_get_title(d), nullptr);
    EXPECT_TRUE(read_file(entry("rock", "0a0b0c0d")));  // a file that cannot be opened stays
}

TEST_F(Cache, AbsentFileIsNoCachedVersion) {
    lumo_disc_t* d = disc(LUMO_CAT_ROCK, 0x0a0b0c0d);
    EXPECT_EQ(lumo_cache_read(conn_, d), 0);
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...no cached version found"));
}

// The directory may be a user's own collection: what the reader rejects
// is skipped, never deleted.
TEST_F(Cache, FileTheReaderRejectsIsSkippedAndKept) {
    const std::string text = lumo_test::record_text("12025d03");
    // Keeps everything before the first DTITLE, which leaves a file that exists but has no title
    // line. A query looks at presence and still hits, while a read has to parse the text and
    // fails.
    const std::string cut = text.substr(0, text.find("DTITLE"));
    put("country", "12025d03", cut);
    expect_found(0x12025d03, LUMO_CAT_COUNTRY, kInDirectory);  // the table now knows it

    lumo_disc_t* d = disc(LUMO_CAT_COUNTRY, 0x12025d03);
    EXPECT_EQ(lumo_cache_read(conn_, d), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_INVALID_RESPONSE);
    const std::string path = entry("country", "12025d03");
    EXPECT_TRUE(log_.has(LUMO_LOG_WARN, "skipping invalid cache entry '" + path + "'"));
    EXPECT_EQ(read_file(path).value_or(""), cut);
    // The rejected read must not remove the table's entry either: the query is still answered from
    // memory, as it would be for a good record.
    expect_found(0x12025d03, LUMO_CAT_COUNTRY, kInMemory);
}

// From the cache as from the server: a record the user's set cannot show
// is a conversion failure, not a missing disc.
TEST_F(Cache, ConversionFailureOfACachedRecordIsTold) {
    std::string text = lumo_test::record_text("12025d03");
    const std::size_t title = text.find("DTITLE=");
    // Replaces the title line up to its newline, which stays. The escaped bytes are two East Asian
    // characters of three UTF-8 bytes each, and ISO-8859-1 has no place for them, so the
    // conversion has to fail.
    text.replace(title, text.find('\n', title) - title, "DTITLE=\xe6\x97\xa5\xe6\x9c\xac / Title");
    put("country", "12025d03", text);
    ASSERT_EQ(lumo_set_charset(conn_, "ISO-8859-1"), 1);
    // Rules out the server, so the error checked below can come only from the cached record.
    lumo_cache_only(conn_);
    lumo_disc_t* d = disc(LUMO_CAT_COUNTRY, 0x12025d03);
    EXPECT_EQ(lumo_read(conn_, d), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_ICONV_FAIL);
    EXPECT_EQ(read_file(entry("country", "12025d03")).value_or(""), text);
}

// Swapped for a FIFO (or a directory), an entry counts as absent: the read
// neither blocks on it nor takes it for a record.
TEST_F(Cache, EntryThatIsNoRegularFileIsNoEntry) {
    std::filesystem::create_directories(root_ + "/rock");
    // Opening a FIFO for reading normally waits until a writer appears, and none ever does here. A
    // read that opened the entry in that way would hang the test instead of failing it, and the
    // one-second bound below catches shorter waits.
    ASSERT_EQ(::mkfifo(entry("rock", "0a0b0c0d").c_str(), 0600), 0);
    std::filesystem::create_directories(entry("jazz", "0a0b0c0d"));
    for (lumo_cat_t category : {LUMO_CAT_ROCK, LUMO_CAT_JAZZ}) {
        lumo_disc_t* d = disc(category, 0x0a0b0c0d);
        log_.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lumo_cache_read(conn_, d), 0) << category;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...no cached version found")) << category;
    }
}

TEST_F(Cache, OpenAndCloseTheConnectionsCacheFile) {
    lumo_disc_t* d = disc(LUMO_CAT_ROCK, 0x0a0b0c0d);
    // A failed open has to leave cache_file null. After a successful one the connection holds the
    // stream until lumo_cache_close sets the field back to null.
    EXPECT_EQ(lumo_cache_open(conn_, d, "r"), 0);
    EXPECT_EQ(conn_->cache_file, nullptr);
    put("rock", "0a0b0c0d");
    EXPECT_EQ(lumo_cache_open(conn_, d, "r"), 1);
    EXPECT_NE(conn_->cache_file, nullptr);
    lumo_cache_close(conn_);
    EXPECT_EQ(conn_->cache_file, nullptr);
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "lumo_cache_close()"));
}

// ------------------------------------------------------ category table

TEST_F(Cache, ScanGoesInCategoryOrderThenMemoryAnswers) {
    // Rock is written before jazz, yet jazz has to be found, so neither the order of creation nor
    // that of these calls decides. The table is shared by all connections, which is why the tests
    // in this group use different top bytes, here 3a.
    put("rock", "3a0b0c0d");
    put("jazz", "3a0b0c0d");
    expect_found(0x3a0b0c0d, LUMO_CAT_JAZZ, kInDirectory);
    expect_found(0x3a0b0c0d, LUMO_CAT_JAZZ, kInMemory);
    // The log was cleared at the start of the last expect_found, so this count covers the second
    // query alone.
    EXPECT_EQ(log_.count("lumo_cache_exists()"), 0);  // no file-system access
}

TEST_F(Cache, DiscsSharingTheTopByteReplaceEachOther) {
    // Both IDs have the top byte 4b and so compete for one place in the table. The second query
    // pushes the first disc out, and the third has to scan the directory again although that disc
    // was found before.
    put("rock", "4b000001");
    put("blues", "4b000002");
    expect_found(0x4b000001, LUMO_CAT_ROCK, kInDirectory);
    expect_found(0x4b000002, LUMO_CAT_BLUES, kInDirectory);
    expect_found(0x4b000001, LUMO_CAT_ROCK, kInDirectory);
    EXPECT_FALSE(log_.has(LUMO_LOG_DEBUG, kInMemory));
}

TEST_F(Cache, MissLeavesCategoryInvalidAndErrnoAsItWas) {
    lumo_disc_t* d = disc(LUMO_CAT_ROCK, 0x5c0b0c0d);
    // An error left by an earlier operation must survive a miss. A miss is a normal answer and not
    // a failure, so it neither sets nor clears the code.
    conn_->errnum = LUMO_ERR_CONNECT;
    EXPECT_EQ(lumo_cache_query(conn_, d), 0);
    EXPECT_EQ(lumo_disc_get_category(d), LUMO_CAT_INVALID);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_CONNECT);
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...entry not found in local db"));
}

TEST_F(Cache, ModesOfTheQuery) {
    put("folk", "6d0b0c0d");
    struct Case {
        void (*set)(lumo_conn_t*);
        int found;
    };
    // The disabled mode comes first, while the table has no entry for this disc. The next mode
    // finds the file by a scan, and the last one may answer from memory.
    const Case cases[] = {{lumo_cache_disable, 0}, {lumo_cache_only, 1}, {lumo_cache_enable, 1}};
    for (const Case& c : cases) {
        c.set(conn_);
        log_.clear();
        lumo_disc_t* d = disc(LUMO_CAT_INVALID, 0x6d0b0c0d);
        EXPECT_EQ(lumo_cache_query(conn_, d), c.found);
        EXPECT_EQ(log_.has(LUMO_LOG_DEBUG, "...cache disabled"), c.found == 0);
    }
}

TEST_F(Cache, InitDoesNotEmptyTheTableAgain) {
    put("misc", "7e0b0c0d");
    expect_found(0x7e0b0c0d, LUMO_CAT_MISC, kInDirectory);
    // The table already holds the entry from the query above. A repeated initialisation has to
    // leave it there, or the next query would report the directory instead of memory.
    lumo_cache_query_init();
    expect_found(0x7e0b0c0d, LUMO_CAT_MISC, kInMemory);
}

TEST_F(Cache, TableEntriesBelongToTheirCacheDirectory) {
    put("rock", "8f0b0c0d");
    expect_found(0x8f0b0c0d, LUMO_CAT_ROCK, kInDirectory);

    TempDir other_dir;
    // This connection never calls lumo_cache_enable, and its query below still succeeds, so a new
    // connection starts with its cache in use.
    lumo_conn_t* other = lumo_new();
    lumo_cache_set_dir(other, other_dir.path().c_str());
    log_.clear();
    lumo_disc_t* d = disc(LUMO_CAT_INVALID, 0x8f0b0c0d);
    EXPECT_EQ(lumo_cache_query(other, d), 0);
    // The other connection asks for the same ID with a different directory. An answer from memory
    // would give it a category whose file its own cache does not contain.
    EXPECT_FALSE(log_.has(LUMO_LOG_DEBUG, kInMemory));

    // Another category than rock is used on purpose, so the result shows which of the two
    // directories it came from.
    write_file(other_dir / "blues/8f0b0c0d", "# xmcd\n");
    ASSERT_EQ(lumo_cache_query(other, d), 1);
    EXPECT_EQ(lumo_disc_get_category(d), LUMO_CAT_BLUES);
    lumo_destroy(other);

    // The other directory's scan took the table's place.
    expect_found(0x8f0b0c0d, LUMO_CAT_ROCK, kInDirectory);
}

TEST(CacheTable, ConnectionsOnThreadsShareItSafely) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread's number is copied because the loop variable changes while the threads run.
        // The counter is taken by reference, which holds because the threads are joined before it
        // goes out of scope.
        threads.emplace_back([t, &wrong] {
            TempDir dir;
            lumo_conn_t* conn = lumo_new();
            lumo_cache_set_dir(conn, dir.path().c_str());
            // Every thread uses the same two top bytes, so entries collide.
            const uint32_t ids[2] = {0xa1000000u | (t << 8), 0xa2000000u | (t << 8)};
            for (uint32_t id : ids) {
                char name[9];
                std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(id));
                // Even threads store their files under rock and odd ones under jazz. If a thread
                // is given an entry that a neighbour of the other kind left in the shared table,
                // the category is wrong and gets counted.
                write_file(dir / (t % 2 ? "jazz/" : "rock/") + name, "# xmcd\n");
            }
            const int expected = t % 2 ? LUMO_CAT_JAZZ : LUMO_CAT_ROCK;
            for (int round = 0; round < kRounds; round++) {
                // Alternating between the two IDs keeps both table places changing hands among the
                // four threads during all 200 rounds.
                lumo_disc_t* d = disc_named(LUMO_CAT_INVALID, ids[round % 2]);
                if (lumo_cache_query(conn, d) != 1 || lumo_disc_get_category(d) != expected) {
                    wrong++;
                }
                lumo_disc_destroy(d);
            }
            lumo_destroy(conn);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --------------------------------------------------------- directories

TEST_F(Cache, MkdirCreatesRootAndCategoryDirectory) {
    Umask mask(022);
    ASSERT_EQ(lumo_cache_mkdir(conn_, disc(LUMO_CAT_NEWAGE, 1)), 1);
    EXPECT_EQ(mode_of(root_), 0755u);
    EXPECT_EQ(mode_of(root_ + "/newage"), 0755u);
    // Lists the root to show that the one category asked for was created, and not a directory for
    // each category.
    EXPECT_EQ(dir_entries(root_), std::vector<std::string>{"newage"});
    // Both existing already is no error.
    EXPECT_EQ(lumo_cache_mkdir(conn_, disc(LUMO_CAT_NEWAGE, 1)), 1);
    EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR), 0);
}

TEST_F(Cache, MkdirFailuresAreLoggedOnly) {
    struct Case {
        const char* name;
        std::string root;
        std::string message;
    };
    write_file(tmp_ / "plain-file", "x");
    const Case cases[] = {
        {"a parent of the root is a file", tmp_ / "plain-file/c",
         "could not create cache directory: " + (tmp_ / "plain-file/c")},
        {"root is a file", tmp_ / "plain-file",
         "could not create cache directory: " + (tmp_ / "plain-file")},
    };
    for (const Case& c : cases) {
        lumo_cache_set_dir(conn_, c.root.c_str());
        // The cache is optional, so a failure to create its directory must not replace an error
        // that the caller may still want to read.
        conn_->errnum = LUMO_ERR_CONNECT;
        log_.clear();
        EXPECT_EQ(lumo_cache_mkdir(conn_, disc(LUMO_CAT_REGGAE, 1)), 0) << c.name;
        EXPECT_TRUE(log_.has(LUMO_LOG_WARN, c.message)) << c.name;
        EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_CONNECT) << c.name;
    }
}

TEST_F(Cache, MkdirMakesEveryMissingParent) {
    const std::string root = tmp_ / "a/missing/dir";
    lumo_cache_set_dir(conn_, root.c_str());
    Umask mask(027);
    EXPECT_EQ(lumo_cache_mkdir(conn_, disc(LUMO_CAT_FOLK, 1)), 1);
    // Neither "a" nor "a/missing" exists beforehand, so creating just the last component of the
    // root would fail.
    EXPECT_EQ(dir_entries(root), std::vector<std::string>{"folk"});
    EXPECT_EQ(mode_of(tmp_ / "a"), 0750u);  // 0777 under the umask
    EXPECT_EQ(mode_of(root + "/folk"), 0750u);
}

TEST_F(Cache, MkdirMakesNoDirectoryForAnInvalidCategory) {
    EXPECT_EQ(lumo_cache_mkdir(conn_, disc(LUMO_CAT_INVALID, 1)), 0);
    // The category is checked before anything is created: even the root, valid in itself, must not
    // appear.
    EXPECT_FALSE(std::filesystem::exists(root_));
}

// The category directory is the one the record file goes into, whatever
// the line size: a path cut at buf_size - 1 bytes would create another
// directory (here "<tmp>/a-long-cache-") and the record could not be
// stored.
TEST_F(Cache, CategoryDirectoryPathIsNeverCut) {
    lumo_set_buf_size(conn_, 16);
    const std::string root = tmp_ / "a-long-cache-directory";
    lumo_cache_set_dir(conn_, root.c_str());
    lumo_disc_t* d = disc(LUMO_CAT_CLASSICAL, 0x0a0b0c0d);
    ASSERT_EQ(lumo_cache_mkdir(conn_, d), 1);
    // Looks at the parent as well, because a shortened path would leave a second directory beside
    // the right one. This is checked before the writer starts, as a writer creates directories too
    // and could hide a fault of lumo_cache_mkdir.
    EXPECT_EQ(dir_entries(tmp_.path()), std::vector<std::string>{"a-long-cache-directory"});
    EXPECT_EQ(dir_entries(root), std::vector<std::string>{"classical"});
    lumo::CacheWriter writer(conn_, d);
    ASSERT_TRUE(writer.is_open());
    ASSERT_TRUE(writer.write_line("# xmcd"));
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(read_file(root + "/classical/0a0b0c0d"), "# xmcd\n");
}

// --------------------------------------------------------- atomic entries

TEST_F(Cache, WriterCommitsTheWholeFileWithANormalFileMode) {
    for (mode_t mask : {mode_t{022}, mode_t{027}}) {
        Umask umask(mask);
        // The second round must not find the first round's file, or the check that nothing is
        // present before the commit would fail. In the first round there is nothing to remove,
        // which is no error.
        std::filesystem::remove(entry("soundtrack", "0a0b0c0d"));
        lumo_disc_t* d = disc(LUMO_CAT_SOUNDTRACK, 0x0a0b0c0d);
        lumo::CacheWriter writer(conn_, d);
        ASSERT_TRUE(writer.is_open());
        EXPECT_TRUE(writer.write_line("# xmcd"));
        EXPECT_TRUE(writer.write("DTITLE=A / B\n"));
        // An empty piece counts as a success and adds nothing to the file.
        EXPECT_TRUE(writer.write(""));
        EXPECT_FALSE(lumo_cache_exists(conn_, d));  // nothing before the commit
        ASSERT_TRUE(writer.commit());
        // A commit ends the writer's work. It reports itself closed afterwards, and a second
        // commit is refused instead of repeating the rename.
        EXPECT_FALSE(writer.is_open());
        EXPECT_FALSE(writer.commit());
        const std::string path = entry("soundtrack", "0a0b0c0d");
        EXPECT_EQ(read_file(path), "# xmcd\nDTITLE=A / B\n");
        // Gives 0644 for the mask 022 and 0640 for 027, the modes of an ordinarily created file.
        // An entry kept readable by its owner alone, such as 0600, would fail here.
        EXPECT_EQ(mode_of(path), 0666u & ~mask);
        EXPECT_EQ(dir_entries(root_ + "/soundtrack"), std::vector<std::string>{"0a0b0c0d"});
    }
}

TEST_F(Cache, WriterReplacesAnOlderEntry) {
    put("rock", "0a0b0c0d", "old\n");
    lumo::CacheWriter writer(conn_, disc(LUMO_CAT_ROCK, 0x0a0b0c0d));
    ASSERT_TRUE(writer.write_line("new"));
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(read_file(entry("rock", "0a0b0c0d")), "new\n");
}

// A writer that never commits stands for a process that died, and for a
// record the reader rejected: nothing of it may stay behind.
TEST_F(Cache, UncommittedWriterLeavesNothing) {
    // Larger than a usual stdio buffer, so part of the data has already gone to a file when the
    // writer is dropped. With a few bytes the test could pass merely because nothing had been
    // written yet.
    const std::string big(100000, 'x');
    {
        lumo::CacheWriter writer(conn_, disc(LUMO_CAT_ROCK, 0x0a0b0c0d));
        ASSERT_TRUE(writer.is_open());
        ASSERT_TRUE(writer.write(big));
    }
    EXPECT_EQ(dir_entries(root_ + "/rock"), std::vector<std::string>{});

    put("rock", "0a0b0c0d", "old\n");
    {
        lumo::CacheWriter writer(conn_, disc(LUMO_CAT_ROCK, 0x0a0b0c0d));
        ASSERT_TRUE(writer.write(big));
    }
    EXPECT_EQ(read_file(entry("rock", "0a0b0c0d")), "old\n");
    EXPECT_EQ(dir_entries(root_ + "/rock"), std::vector<std::string>{"0a0b0c0d"});
}

TEST_F(Cache, WriterThatCannotStartIsClosed) {
    struct Case {
        const char* name;
        int category;
        const char* message;  // warning logged, or null
    };
    // A plain file holds the name, so the directory cannot be created for any user, root included.
    // Removing permissions instead would not stop root.
    write_file(root_ + "/jazz", "a file where the category directory belongs");
    const Case cases[] = {
        {"invalid category", LUMO_CAT_INVALID, nullptr},
        {"category directory is a file", LUMO_CAT_JAZZ, "could not create category directory: "},
    };
    for (const Case& c : cases) {
        log_.clear();
        lumo::CacheWriter writer(conn_, disc(c.category, 0x0a0b0c0d));
        EXPECT_FALSE(writer.is_open()) << c.name;
        // A writer that failed to start stays usable as an object: writes and the commit just
        // return false, so a caller may check once at the end.
        EXPECT_FALSE(writer.write_line("x")) << c.name;
        EXPECT_FALSE(writer.commit()) << c.name;
        if (c.message) {
            EXPECT_TRUE(log_.has(LUMO_LOG_WARN, c.message + root_ + "/jazz")) << c.name;
        }
    }
}

TEST_F(Cache, FailedRenameLeavesNoTemporaryFile) {
    // A file cannot be renamed over a directory, whatever the user's rights, so the commit fails
    // at its last step with the whole content already written. The listing below then shows that
    // the temporary file was removed.
    std::filesystem::create_directories(entry("rock", "0a0b0c0d") + "/inside");
    lumo::CacheWriter writer(conn_, disc(LUMO_CAT_ROCK, 0x0a0b0c0d));
    ASSERT_TRUE(writer.write_line("# xmcd"));
    EXPECT_FALSE(writer.commit());
    EXPECT_TRUE(
        log_.has(LUMO_LOG_WARN, "could not store cache file: " + entry("rock", "0a0b0c0d")));
    EXPECT_EQ(dir_entries(root_ + "/rock"), std::vector<std::string>{"0a0b0c0d"});
}

// The content is far larger than a stdio buffer, so most of it reaches
// the disk before each commit; the reader must still never see a part.
TEST_F(Cache, ConcurrentReaderSeesNoFileOrAWholeFile) {
    // Two different letters and two different lengths, so a shortened file or a mixture of two
    // versions equals neither string.
    const std::string contents[2] = {std::string(256 * 1024, 'a'), std::string(300 * 1024, 'b')};
    const std::string path = entry("rock", "0a0b0c0d");
    std::atomic<bool> is_done{false};
    std::atomic<int> whole{0};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!is_done) {
            const std::optional<std::string> seen = read_file(path);
            // No value means that no file was there, which is allowed between a removal and the
            // next commit and is not counted.
            if (!seen) continue;
            if (*seen == contents[0] || *seen == contents[1]) {
                whole++;
            } else {
                partial++;
            }
        }
    });
    constexpr std::size_t kPiece = 4096;
    for (int round = 0; round < 60; round++) {
        const std::string& content = contents[round % 2];
        lumo::CacheWriter writer(conn_, disc(LUMO_CAT_ROCK, 0x0a0b0c0d));
        ASSERT_TRUE(writer.is_open());
        // The smaller content goes out in 64 pieces and the larger in 75, which gives the reader
        // many chances to look while a version is unfinished.
        for (std::size_t at = 0; at < content.size(); at += kPiece) {
            ASSERT_TRUE(writer.write(std::string_view(content).substr(at, kPiece)));
        }
        ASSERT_TRUE(writer.commit());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Removes the file after rounds 1, 4, 7 and so on, so some commits create the entry and
        // others replace it. The last round is 59, and 59 % 3 is 2, so a whole file remains for
        // the reader's last look.
        if (round % 3 == 1) std::filesystem::remove(path);
    }
    // Give the reader a last look at the whole file before it stops.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (whole == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    is_done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
    // Without this, a reader that never saw the file would pass the test with zero partial reads.
    EXPECT_GT(whole.load(), 0);
}

}  // namespace
