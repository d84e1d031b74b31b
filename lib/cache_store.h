// The local cache for code inside the library: paths, presence, the
// category table, and entries that are never seen half-written.
#ifndef LUMO_CACHE_STORE_H
#define LUMO_CACHE_STORE_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/lumo_cache.h"
#include "lumo_conn_internal.h"

namespace lumo {

// "<dir>/<category word>/<discid %08x>"; none without a cache directory
// or for a category outside the eleven.
std::optional<std::string> cache_file_name(const lumo_conn_t* conn, const lumo_disc_t* disc);
bool cache_exists(lumo_conn_t* conn, const lumo_disc_t* disc);
bool cache_mkdir(lumo_conn_t* conn, const lumo_disc_t* disc);
// lumo_cache_open() and lumo_cache_close(): the connection's cache file.
bool cache_open(lumo_conn_t* conn, const lumo_disc_t* disc, const char* mode);
void cache_close(lumo_conn_t* conn) noexcept;

// lumo_cache_query(): the category table, then the category directories;
// on a hit the disc's category is set.
bool cache_query(lumo_conn_t* conn, lumo_disc_t* disc);
// lumo_cache_query_disc(): the directory scan alone, in category order.
bool cache_query_disc(lumo_conn_t* conn, lumo_disc_t* disc);

// A new cache entry, written to a temporary file in the category
// directory and renamed onto the entry's name by commit(), so no reader
// (nor a crash) ever sees half of it. Destroyed without a commit, it
// leaves nothing behind.
class CacheWriter {
  public:
    // Creates the directories and the temporary file; is_open() tells
    // whether that worked (failures are logged, never fatal).
    CacheWriter(lumo_conn_t* conn, const lumo_disc_t* disc);
    ~CacheWriter();
    CacheWriter(const CacheWriter&) = delete;
    CacheWriter& operator=(const CacheWriter&) = delete;

    bool is_open() const noexcept;
    bool write(std::string_view bytes);
    bool write_line(std::string_view line);  // line + "\n"
    // Renames the file into place (replacing an older entry); false when
    // anything failed, in which case no file is left.
    bool commit();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A cache file that did not hold a whole record: logs "removing invalid
// cache entry '%s'" at warning level, deletes it, and forgets the disc in
// the category table.
void cache_remove_invalid(lumo_conn_t* conn, const lumo_disc_t* disc);

}  // namespace lumo

#endif
