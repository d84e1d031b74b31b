// The connection handle of the C API: a Connection with what its commands
// answered (the match and site lists) and the cache file of
// lumo_cache_open().
#ifndef LUMO_CMD_CONN_H
#define LUMO_CMD_CONN_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cache_index.h"
#include "cache_store.h"
#include "conn_core.h"
#include "record_disc.h"
#include "record_site.h"

struct lumo_conn_s : lumo::Connection {
    static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

    // Of the last query, album search or text search; next_match is the
    // one lumo_query_next() gives next (kNoPosition: none).
    std::vector<lumo::Match> matches;
    std::size_t next_match = kNoPosition;
    // Of the last sites command, walked by lumo_first_site() and
    // lumo_next_site().
    std::vector<lumo::SitePtr> sites;
    std::size_t site_position = kNoPosition;
    lumo::FilePtr cache_file;
    // The link of this connection's text searches, made on the first one.
    std::unique_ptr<lumo::Connection> search_link;
    // The index of the cache directory index_dir, opened by the first
    // query or cache write that wants it, and the file it was opened from
    // (one built anew in its place is opened again); is_index_off after
    // lumo_index_close().
    std::unique_ptr<lumo::IndexDb> index;
    std::string index_dir;
    dev_t index_device = 0;
    ino_t index_inode = 0;
    bool is_index_off = false;
};

namespace lumo {

// A connection with the defaults; null (logged) when memory ran out.
lumo_conn_s* new_connection() noexcept;
// Closes the link and frees the connection.
void destroy_connection(lumo_conn_s* conn) noexcept;

// Empties the match list before a command fills it.
void clear_matches(lumo_conn_s& conn) noexcept;
// The first match of a filled list into disc, the walk set on it.
void give_first_match(lumo_conn_s& conn, lumo_disc_s& disc);
// For a list cut short: the walk starts before its first match.
void walk_matches_from_first(lumo_conn_s& conn) noexcept;
// lumo_query_next(): the next match into disc; 0 (LUMO_ERR_DISC_NOT_FOUND)
// when there is none.
int give_next_match(lumo_conn_s& conn, lumo_disc_s& disc);

const lumo_site_s* first_site(lumo_conn_s& conn) noexcept;
const lumo_site_s* next_site(lumo_conn_s& conn) noexcept;

}  // namespace lumo

#endif
