// The local index: a SQLite database beside the record files of a cache
// directory, with what a query compares and what a match line shows.
#ifndef LUMO_CACHE_INDEX_H
#define LUMO_CACHE_INDEX_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record_toc.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumo {

std::string index_path(const std::string& dir);

// One record file as the index holds it; texts as the file has them.
struct IndexEntry {
    int32_t category = 0;
    uint32_t discid = 0;
    uint32_t length = 0;  // seconds
    std::vector<int32_t> offsets;
    std::optional<std::string> artist;
    std::optional<std::string> title;
    int64_t size = 0;      // of the file when it was read
    int64_t mtime_ns = 0;  // the same
};

struct IndexMatch {
    int32_t category = 0;
    uint32_t discid = 0;
    uint64_t distance = 0;  // of toc_distance()
    std::optional<std::string> artist;
    std::optional<std::string> title;
};

// An entry's key, in the index's order.
struct IndexKey {
    int32_t category = 0;
    uint32_t discid = 0;
};

// One open index. Every failure leaves its reason in why(); none throws
// but std::bad_alloc.
class IndexDb {
  public:
    enum class Opening {
        kExisting,  // a query's or a cache write's: one that is there and ours
        kCreate,    // a build's: made when missing, remade when of another version
    };
    // Null when it cannot be opened: why says so, and is_missing tells
    // that there simply is none.
    static std::unique_ptr<IndexDb> open(const std::string& dir, Opening how, std::string& why,
                                         bool& is_missing);
    ~IndexDb();
    IndexDb(const IndexDb&) = delete;
    IndexDb& operator=(const IndexDb&) = delete;

    const std::string& why() const noexcept { return why_; }

    // The records with the disc ID whose tables of contents pass the rule
    // against toc, in category order; holding lists every category where
    // the index has the ID at all (collisions too).
    bool find_exact(uint32_t discid, const Toc& toc, std::vector<IndexMatch>& out,
                    std::vector<int32_t>& holding);
    // The other records that pass the rule, closest first, at most max.
    bool find_inexact(uint32_t discid, const Toc& toc, std::size_t max,
                      std::vector<IndexMatch>& out);

    // Writes, inside begin() .. commit() (rollback() on a failure). Each
    // transaction takes the write lock at once, so its reads see what
    // every other writer committed.
    bool begin();
    // A transaction that only reads: its statements share one lock and
    // one view of the index, which cost a lock each otherwise. commit()
    // ends it.
    bool begin_reading();
    bool commit();
    void rollback() noexcept;
    // The size and time the entry was read at, if there is one.
    bool find_stamp(int32_t category, uint32_t discid,
                    std::optional<std::pair<int64_t, int64_t>>& out);
    // Enters or replaces the entry.
    bool put(const IndexEntry& entry);
    bool erase(int32_t category, uint32_t discid);
    // Up to max keys after `after` (none: from the first), in order.
    bool keys_after(std::optional<IndexKey> after, std::size_t max, std::vector<IndexKey>& out);
    bool count(long& entries);

  private:
    explicit IndexDb(sqlite3* db) noexcept : db_(db) {}
    bool prepare(sqlite3_stmt*& statement, const char* sql);
    bool fail(const char* what);
    bool configure(Opening how);
    bool create_schema();
    bool check_schema(Opening how);

    sqlite3* db_;
    std::string why_;
    sqlite3_stmt* exact_ = nullptr;
    sqlite3_stmt* inexact_ = nullptr;
    sqlite3_stmt* stamp_ = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* erase_ = nullptr;
    sqlite3_stmt* keys_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* begin_reading_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
};

}  // namespace lumo

#endif
