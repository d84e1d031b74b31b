// The local cache for code inside the library: paths, presence, the
// category table, and entries that are never seen half-written.
#ifndef LUMO_CACHE_STORE_H
#define LUMO_CACHE_STORE_H

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conn_core.h"
#include "lumo/lumo_cache.h"
#include "cache_index.h"
#include "cache_lines.h"
#include "record_disc.h"
#include "text_lines.h"

namespace lumo {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// "<dir>/<category word>/<discid %08x>"; none without a cache directory
// or for a category outside the eleven.
std::optional<std::string> cache_file_name(const Connection* conn, const lumo_disc_s* disc);
bool cache_exists(Connection* conn, const lumo_disc_s* disc);
bool cache_mkdir(Connection* conn, const lumo_disc_s* disc);
// lumo_cache_open(): the disc's cache file opened with an fopen mode.
FilePtr cache_open(const Connection* conn, const lumo_disc_s* disc, const char* mode);

// lumo_cache_read(): the disc's record from its cache file, if the cache
// is on and holds one that reads whole. The entry is opened without
// blocking and used only when it is a regular file, so a FIFO or a
// directory in its place counts as no entry. A file the reader rejects is
// left in place (LUMO_ERR_INVALID_RESPONSE, with a warning).
bool cache_read(Connection* conn, lumo_disc_s& disc);

// lumo_cache_query_init(): the category table, emptied once.
void cache_query_init();
// lumo_cache_query(): the category table, then the category directories;
// on a hit the disc's category is set.
bool cache_query(Connection* conn, lumo_disc_s* disc);
// lumo_cache_query_disc(): the directory scan alone, in category order.
bool cache_query_disc(Connection* conn, lumo_disc_s* disc);

// A new cache entry, written to a temporary file in the category
// directory and renamed onto the entry's name by commit(), so no reader
// (nor a crash) ever sees half of it. Destroyed without a commit, it
// leaves nothing behind.
class CacheWriter {
  public:
    // Creates the directories and the temporary file; is_open() tells
    // whether that worked (failures are logged, never fatal).
    CacheWriter(Connection* conn, const lumo_disc_s* disc);
    ~CacheWriter();
    CacheWriter(const CacheWriter&) = delete;
    CacheWriter& operator=(const CacheWriter&) = delete;

    bool is_open() const noexcept;
    // The cache directory's index as the caller holds it open (null: the
    // writer looks for one itself), which the entry goes into on commit.
    void use_index(IndexDb* index) noexcept;
    bool write(std::string_view bytes);
    bool write_line(std::string_view line);  // line + "\n"
    // Renames the file into place (replacing an older entry); false when
    // anything failed, in which case no file is left.
    bool commit();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A line source whose lines are also written, as they are read, into a
// cache entry (null: none); the copy is given up when a write fails.
class CopiedLines final : public LineSource {
  public:
    CopiedLines(LineSource& source, CacheWriter* copy) noexcept : source_(source), copy_(copy) {}
    Line next_line(std::size_t cap) override;

  private:
    LineSource& source_;
    CacheWriter* copy_;
};

}  // namespace lumo

#endif
