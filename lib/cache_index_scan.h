// The index's side of the record files: a build walks the category
// directories, and a cache write enters its file as it renames it.
#ifndef LUMO_CACHE_INDEX_SCAN_H
#define LUMO_CACHE_INDEX_SCAN_H

#include <cstdint>
#include <string>

#include "cache_index.h"
#include "conn_core.h"
#include "lumo/lumo_index.h"

namespace lumo {

// lumo_index_build(): the number of entries, or -1 with the error on conn.
long build_index(Connection* conn, const std::string& dir, lumo_index_callback_t progress,
                 void* user_data);

// Renames a finished cache file onto its entry's name; when the cache
// directory holds an index, the record goes into it in the same step (the
// entry is committed only once the rename is done, and dropped when the
// rename fails). index: the directory's index if the caller holds it open,
// else null to look for one. False when the rename failed.
bool rename_into_cache(const std::string& cache_dir, IndexDb* index, int32_t category,
                       uint32_t discid, const std::string& temp_path,
                       const std::string& entry_path);

}  // namespace lumo

#endif
