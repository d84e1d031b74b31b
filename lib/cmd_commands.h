// The protocol's commands, for the C boundary above them.
#ifndef LUMO_CMD_COMMANDS_H
#define LUMO_CMD_COMMANDS_H

#include "cmd_conn.h"

namespace lumo {

// lumo_query() and lumo_album(): the count of matches, the first in disc;
// -1 on failure.
int query(lumo_conn_s* conn, lumo_disc_s& disc);
int album(lumo_conn_s* conn, lumo_disc_s& disc);

// lumo_read(); lumo_parse_record() reads the record from the open link.
bool read_disc(lumo_conn_s* conn, lumo_disc_s& disc);
// may_replace: the server's copy replaces an entry the cache holds (one
// the reader rejected); else a copy is made only where none is.
bool parse_record_from_link(lumo_conn_s* conn, lumo_disc_s& disc, bool* has_read_end_line,
                            bool may_replace = false);

// lumo_sites(): 1 when the list was read.
int sites(lumo_conn_s* conn);

// lumo_search(): the count of results, the first in disc; -1 on failure.
// The page comes from the server, port and path of search_template (null:
// LUMO_ERR_OUT_OF_MEMORY), through conn's own proxy and time-out.
int search(lumo_conn_s* conn, lumo_disc_s& disc, const char* words,
           const lumo_conn_s* search_template);
// The template of the library's search connection (lumo_search_conn).
lumo_conn_s* new_search_connection() noexcept;

// lumo_index_open() and lumo_index_close().
bool open_index(lumo_conn_s* conn);
void close_index(lumo_conn_s* conn) noexcept;
// The index of the cache directory, opened on first use and kept; null
// when there is none (or it cannot be used: then a warning says why).
// Queries use it unless lumo_index_close() turned it off; cache writes
// always enter their records.
IndexDb* usable_index(lumo_conn_s* conn);
IndexDb* index_for_writes(lumo_conn_s* conn);
// A query answered from the index as a server answers it: the count of
// matches, the first in disc; 0 when none (LUMO_ERR_DISC_NOT_FOUND); -1
// on failure.
int query_index(lumo_conn_s* conn, lumo_disc_s& disc, IndexDb& index);

// lumo_write().
bool write_disc(lumo_conn_s* conn, const lumo_disc_s& disc);

}  // namespace lumo

#endif
