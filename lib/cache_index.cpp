#include "cache_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <tuple>

#include "lumo/lumo_index.h"
#include "record_read.h"

namespace lumo {

namespace {

// "LUMO" in the file's header, so that a file of another program at our
// name is never taken for an index, nor overwritten.
constexpr int kApplicationId = 0x4c554d4f;
// A change to the columns in kSchema needs a new number here, since check_schema() compares only
// this and the application ID, not the table itself.
constexpr int kSchemaVersion = 2;
// How long a write waits for another process's batch.
constexpr int kBusyMilliseconds = 10000;

// The table is kept in the order of the table of contents, so that the
// candidates of an inexact query are one run of neighbouring rows; the
// unique index on the entry's key serves the build and the cache writes.
constexpr const char* kSchema =
    "CREATE TABLE discs ("
    " category INTEGER NOT NULL, discid INTEGER NOT NULL,"
    " tracks INTEGER NOT NULL, length INTEGER NOT NULL, offsets TEXT NOT NULL,"
    " artist TEXT, title TEXT, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    " PRIMARY KEY (tracks, length, category, discid)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX discs_by_key ON discs (category, discid);"
    "CREATE INDEX discs_by_id ON discs (discid);";
// The index can always be built again from the files, so a commit need
// not wait for the disk: WAL with NORMAL sync loses at most the last
// commits on a power cut, never the database.
constexpr const char* kSettings = "PRAGMA synchronous = NORMAL;";
// Queries map the file: reads of a big index then cost no system call
// each. A build does not, so that its memory stays what it holds itself.
constexpr const char* kQuerySettings = "PRAGMA mmap_size = 1073741824;";

// Copies the text, because SQLite's pointer dies at the next step or reset. NULL becomes nullopt
// and stays distinct from an empty string. The byte count is asked for after the text, so that it
// measures the UTF-8 form just fetched.
std::optional<std::string> column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive and
// unchanged until the statement has been stepped.
void bind_text(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
    if (text) {
        sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                          SQLITE_STATIC);
    } else {
        sqlite3_bind_null(statement, index);
    }
}

// Resets a statement on every way out, so that it holds no read lock.
struct Reset {
    // The statement is borrowed from an IndexDb member and stays compiled. In a return such as
    // "step == DONE || fail()", the message is fetched before this destructor runs, so the reset
    // cannot disturb it.
    sqlite3_stmt* statement;
    ~Reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

// A row's table of contents against the query's; none when it fails the
// rule or its offsets do not read.
std::optional<uint64_t> row_distance(sqlite3_stmt* statement, int length_column, int offsets_column,
                                     const Toc& toc) {
    // The array bounds what parse_offsets() may fill. The counts must agree before toc_distance()
    // runs, since it gets a single count for both offset arrays; find_exact() does not filter on
    // tracks in SQL, so there this check is what turns such rows away.
    int32_t offsets[kMaxRecordTracks];
    std::size_t count = 0;
    const auto* text =
        reinterpret_cast<const char*>(sqlite3_column_text(statement, offsets_column));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(statement, offsets_column));
    if (!text || !parse_offsets(std::string_view(text, bytes), offsets, kMaxRecordTracks, count) ||
        count != toc.offsets.size()) {
        return std::nullopt;
    }
    const auto length = static_cast<uint32_t>(sqlite3_column_int64(statement, length_column));
    return toc_distance(toc.offsets.data(), toc.length, offsets, length, count);
}

}  // namespace

std::string index_path(const std::string& dir) { return dir + "/" + LUMO_INDEX_FILE_NAME; }

std::unique_ptr<IndexDb> IndexDb::open(const std::string& dir, Opening how, std::string& why,
                                       bool& is_missing) {
    is_missing = false;
    const std::string path = index_path(dir);
    if (how == Opening::kExisting) {
        // SQLite would report a missing file only as one it cannot open. The stat gives the errno,
        // which lets a caller tell "no index here" from an index that is there but out of reach.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            is_missing = errno == ENOENT || errno == ENOTDIR;
            why = path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    // One connection's handle serves one thread at a time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    // Without this flag a file that vanishes after the stat makes the open fail, rather than
    // leaving a new, empty database behind a query.
    if (how == Opening::kCreate) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (opened != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // it is null when SQLite could not allocate one. The message is therefore copied before
        // the close.
        why = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
        sqlite3_close(db);
        return nullptr;
    }
    // From here the object owns the handle, and an early return closes it through the destructor.
    std::unique_ptr<IndexDb> index(new IndexDb(db));
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    if (!index->configure(how) || !index->check_schema(how)) {
        why = path + ": " + index->why_;
        return nullptr;
    }
    return index;
}

// Statements go first, because sqlite3_close() refuses a connection that still has any. Finalizing
// null does nothing, so statements never used need no test. A new statement member must join this
// list. A transaction still open is rolled back by the close.
IndexDb::~IndexDb() {
    for (sqlite3_stmt* statement : {exact_, inexact_, stamp_, put_, erase_, keys_, begin_,
                                    begin_reading_, commit_, rollback_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

// Call it straight after the failing SQLite call, as a later call on the handle replaces the
// message. It returns false so that callers can write "|| fail(...)".
bool IndexDb::fail(const char* what) {
    why_ = std::string(what) + ": " + sqlite3_errmsg(db_);
    return false;
}

// The SQL is read only on the first successful call, so each member must go with one fixed text.
// After a failure the member is still null, and the next call tries again.
bool IndexDb::prepare(sqlite3_stmt*& statement, const char* sql) {
    if (statement) return true;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        return fail("prepare");
    }
    return true;
}

// Both settings belong to the connection, not to the file, so each opening has to apply them anew.
bool IndexDb::configure(Opening how) {
    if (sqlite3_exec(db_, kSettings, nullptr, nullptr, nullptr) != SQLITE_OK ||
        (how == Opening::kExisting &&
         sqlite3_exec(db_, kQuerySettings, nullptr, nullptr, nullptr) != SQLITE_OK)) {
        return fail("configure");
    }
    return true;
}

// The journal mode comes before BEGIN because SQLite cannot switch to WAL inside a transaction; it
// is stored in the file, so later openings need not set it. Dropping, creating and stamping the
// versions share one transaction, so another process sees the old state or the complete new one.
bool IndexDb::create_schema() {
    // WAL: queries read on while a build or a cache write writes.
    if (sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail("create");
    }
    const std::string versions = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                 "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    if (sqlite3_exec(db_, "DROP TABLE IF EXISTS discs; DROP TABLE IF EXISTS meta;", nullptr,
                     nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, versions.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The reason is saved before the ROLLBACK, which would overwrite SQLite's message.
        fail("create");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

// SQLite reads the file only when a statement needs it, so a file that is no database passes
// sqlite3_open_v2() and is found out here.
bool IndexDb::check_schema(Opening how) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT (SELECT application_id FROM pragma_application_id),"
                           " (SELECT user_version FROM pragma_user_version),"
                           " (SELECT count(*) FROM sqlite_master)",
                           -1, &statement, nullptr) != SQLITE_OK) {
        return fail("not an index");
    }
    int application = 0;
    int version = 0;
    int objects = 0;
    const int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_ROW) {
        application = sqlite3_column_int(statement, 0);
        version = sqlite3_column_int(statement, 1);
        objects = sqlite3_column_int(statement, 2);
    }
    sqlite3_finalize(statement);
    if (stepped != SQLITE_ROW) return fail("not an index");
    // For a build, a new file reads as application 0, version 0 and 0 objects, and gets the
    // schema. One with our ID and version 1 is remade whatever its object count. One with
    // application 0 and 3 objects is refused.
    const bool is_ours = application == kApplicationId;
    if (is_ours && version == kSchemaVersion) return true;
    if (how == Opening::kExisting) {
        why_ = is_ours ? "made by another version of liblumo; build it again" : "not an index";
        return false;
    }
    // A build makes an empty file its index, and remakes one of ours of
    // another version; anything else at that name is left alone.
    if (!is_ours && objects != 0) {
        why_ = "not an index, left as it is";
        return false;
    }
    return create_schema();
}

// The SQL selects by ID alone, so that holding also gets categories whose record fails the rule.
// With the ID in categories 2 and 5 and only 5 passing, holding becomes {2, 5} and out gains one
// match. holding is cleared first, while out is appended to.
bool IndexDb::find_exact(uint32_t discid, const Toc& toc, std::vector<IndexMatch>& out,
                         std::vector<int32_t>& holding) {
    holding.clear();
    if (!prepare(exact_,
                 "SELECT category, length, offsets, artist, title FROM discs"
                 " WHERE discid = ?1 ORDER BY category")) {
        return false;
    }
    const Reset reset{exact_};
    // Disc IDs use all 32 bits, so they are bound and read as 64-bit values; 0xffffffff is stored
    // as 4294967295, where a 32-bit bind would make it -1 and change its order.
    sqlite3_bind_int64(exact_, 1, discid);
    int stepped;
    while ((stepped = sqlite3_step(exact_)) == SQLITE_ROW) {
        const int32_t category = sqlite3_column_int(exact_, 0);
        holding.push_back(category);
        const std::optional<uint64_t> distance = row_distance(exact_, 1, 2, toc);
        if (!distance) continue;
        IndexMatch match;
        match.category = category;
        match.discid = discid;
        match.distance = *distance;
        match.artist = column_text(exact_, 3);
        match.title = column_text(exact_, 4);
        out.push_back(std::move(match));
    }
    // The loop ends on an error as well as after the last row. On an error, matches already
    // appended stay in out.
    return stepped == SQLITE_DONE || fail("query");
}

// Track count and length lead the primary key, so the WHERE clause is one range scan. Rows outside
// the length range never reach toc_distance(), which makes length_tolerance() part of the rule and
// not just a speed-up.
bool IndexDb::find_inexact(uint32_t discid, const Toc& toc, std::size_t max,
                           std::vector<IndexMatch>& out) {
    if (!prepare(inexact_,
                 "SELECT category, discid, length, offsets, artist, title FROM discs"
                 " WHERE tracks = ?1 AND length BETWEEN ?2 AND ?3")) {
        return false;
    }
    const std::size_t first = out.size();
    {
        // The inner block ends the read before the sort, so sorting holds no lock.
        const Reset reset{inexact_};
        const int64_t tolerance = length_tolerance(toc.offsets.size());
        sqlite3_bind_int64(inexact_, 1, static_cast<int64_t>(toc.offsets.size()));
        // Widened to signed 64 bits before subtracting: a length of 10 with a tolerance of 20
        // gives -10, where unsigned arithmetic would wrap to a huge lower bound and match nothing.
        sqlite3_bind_int64(inexact_, 2, int64_t{toc.length} - tolerance);
        sqlite3_bind_int64(inexact_, 3, int64_t{toc.length} + tolerance);
        int stepped;
        while ((stepped = sqlite3_step(inexact_)) == SQLITE_ROW) {
            const auto id = static_cast<uint32_t>(sqlite3_column_int64(inexact_, 1));
            if (id == discid) continue;  // exact or a collision, never inexact
            const std::optional<uint64_t> distance = row_distance(inexact_, 2, 3, toc);
            if (!distance) continue;
            IndexMatch match;
            match.category = sqlite3_column_int(inexact_, 0);
            match.discid = id;
            match.distance = *distance;
            match.artist = column_text(inexact_, 4);
            match.title = column_text(inexact_, 5);
            out.push_back(std::move(match));
        }
        if (stepped != SQLITE_DONE) return fail("query");
    }
    // Only this call's matches are sorted; what the caller already had in out stays in front.
    // Category and ID break ties, so equal distances come out in the same order each time.
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const IndexMatch& a, const IndexMatch& b) {
                  return std::tie(a.distance, a.category, a.discid) <
                         std::tie(b.distance, b.category, b.discid);
              });
    // The distance is computed here and not in SQL, so a LIMIT could drop the closest rows; the
    // cut has to follow the sort. With 3 matches already in out, 10 found and max 5, out ends at
    // 8.
    if (out.size() - first > max) out.resize(first + max);
    return true;
}

// A deferred transaction that reads first and writes later can fail at once if another writer
// commits in between. Taking the write lock here puts the waiting, up to the busy timeout, at the
// start.
bool IndexDb::begin() {
    if (!prepare(begin_, "BEGIN IMMEDIATE")) return false;
    const Reset reset{begin_};
    return sqlite3_step(begin_) == SQLITE_DONE || fail("begin");
}

// DEFERRED takes no lock yet; the first SELECT fixes the view. SQLite does not nest transactions,
// so commit() must end this one before begin() is called.
bool IndexDb::begin_reading() {
    if (!prepare(begin_reading_, "BEGIN DEFERRED")) return false;
    const Reset reset{begin_reading_};
    return sqlite3_step(begin_reading_) == SQLITE_DONE || fail("begin");
}

// A failed commit may leave the transaction open, so the caller follows it with rollback().
bool IndexDb::commit() {
    if (!prepare(commit_, "COMMIT")) return false;
    const Reset reset{commit_};
    return sqlite3_step(commit_) == SQLITE_DONE || fail("commit");
}

// Autocommit is on when no transaction is open, because begin() failed or SQLite has already
// rolled back by itself, so this can follow any failure. The step's result is ignored, which
// leaves the earlier reason in why().
void IndexDb::rollback() noexcept {
    if (sqlite3_get_autocommit(db_)) return;
    if (!prepare(rollback_, "ROLLBACK")) return;
    const Reset reset{rollback_};
    sqlite3_step(rollback_);
}

// True with an empty out means there is no such entry; false means the lookup failed. The unique
// key allows at most one row, so one step is enough.
bool IndexDb::find_stamp(int32_t category, uint32_t discid,
                         std::optional<std::pair<int64_t, int64_t>>& out) {
    out.reset();
    if (!prepare(stamp_, "SELECT size, mtime FROM discs WHERE category = ?1 AND discid = ?2")) {
        return false;
    }
    const Reset reset{stamp_};
    sqlite3_bind_int(stamp_, 1, category);
    sqlite3_bind_int64(stamp_, 2, discid);
    const int stepped = sqlite3_step(stamp_);
    if (stepped == SQLITE_ROW) {
        out.emplace(sqlite3_column_int64(stamp_, 0), sqlite3_column_int64(stamp_, 1));
        return true;
    }
    return stepped == SQLITE_DONE || fail("lookup");
}

// Run it inside a transaction: otherwise the delete commits by itself, and a failed insert loses
// the old entry.
bool IndexDb::put(const IndexEntry& entry) {
    // A replaced file may have another table of contents, so its old row
    // goes by the key first.
    if (!erase(entry.category, entry.discid)) return false;
    // No columns are named, so the parameters follow the column order of kSchema, and a change
    // there must be matched in the binds below.
    if (!prepare(put_, "INSERT INTO discs VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")) {
        return false;
    }
    const Reset reset{put_};
    const std::string offsets = offsets_text(entry.offsets);
    sqlite3_bind_int(put_, 1, entry.category);
    sqlite3_bind_int64(put_, 2, entry.discid);
    // The track count is taken from the offsets themselves, so the column find_inexact() filters
    // on agrees with the list row_distance() parses.
    sqlite3_bind_int64(put_, 3, static_cast<int64_t>(entry.offsets.size()));
    sqlite3_bind_int64(put_, 4, entry.length);
    sqlite3_bind_text(put_, 5, offsets.data(), static_cast<int>(offsets.size()), SQLITE_STATIC);
    bind_text(put_, 6, entry.artist);
    bind_text(put_, 7, entry.title);
    sqlite3_bind_int64(put_, 8, entry.size);
    sqlite3_bind_int64(put_, 9, entry.mtime_ns);
    return sqlite3_step(put_) == SQLITE_DONE || fail("insert");
}

// Deleting a row that is not there also ends in SQLITE_DONE, so an absent entry counts as success;
// put() relies on this for new entries.
bool IndexDb::erase(int32_t category, uint32_t discid) {
    if (!prepare(erase_, "DELETE FROM discs WHERE category = ?1 AND discid = ?2")) return false;
    const Reset reset{erase_};
    sqlite3_bind_int(erase_, 1, category);
    sqlite3_bind_int64(erase_, 2, discid);
    return sqlite3_step(erase_) == SQLITE_DONE || fail("delete");
}

// Pages by key rather than by row number, so entries erased between two calls shift nothing. With
// keys (1,5), (1,9), (2,3) and max 2, the first call gives two keys and the call after (1,9) gives
// (2,3). Fewer than max keys means the end was reached.
bool IndexDb::keys_after(std::optional<IndexKey> after, std::size_t max,
                         std::vector<IndexKey>& out) {
    out.clear();
    if (!prepare(keys_,
                 "SELECT category, discid FROM discs WHERE (category, discid) > (?1, ?2)"
                 " ORDER BY category, discid LIMIT ?3")) {
        return false;
    }
    const Reset reset{keys_};
    // Without a starting key the pair (INT32_MIN, -1) sorts before all entries, since stored IDs
    // are never negative; ID 0 is thus not skipped.
    sqlite3_bind_int(keys_, 1, after ? after->category : INT32_MIN);
    sqlite3_bind_int64(keys_, 2, after ? int64_t{after->discid} : -1);
    sqlite3_bind_int64(keys_, 3, static_cast<int64_t>(max));
    int stepped;
    while ((stepped = sqlite3_step(keys_)) == SQLITE_ROW) {
        out.push_back(
            {sqlite3_column_int(keys_, 0), static_cast<uint32_t>(sqlite3_column_int64(keys_, 1))});
    }
    return stepped == SQLITE_DONE || fail("query");
}

bool IndexDb::count(long& entries) {
    // This statement is local and unknown to the destructor, so it is finalized here on success
    // and failure alike. On a failure entries keeps its old value.
    sqlite3_stmt* statement = nullptr;
    const bool is_done = sqlite3_prepare_v2(db_, "SELECT count(*) FROM discs", -1, &statement,
                                            nullptr) == SQLITE_OK &&
                         sqlite3_step(statement) == SQLITE_ROW;
    if (is_done) entries = static_cast<long>(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    return is_done || fail("count");
}

}  // namespace lumo
