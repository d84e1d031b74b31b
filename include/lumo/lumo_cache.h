/*
 * The local cache: one file per record under
 * <cache dir>/<category>/<disc ID>, and a process-wide table that remembers
 * in which category a disc was found. lumo_read() and lumo_query() use it
 * on their own according to the connection's cache mode; these functions
 * are for programs that manage the cache themselves.
 *
 * Every function takes a connection (not NULL) whose cache directory and
 * mode are used, and a disc record (not NULL) whose category and disc ID
 * name the entry.
 */
#ifndef LUMO_CACHE_H
#define LUMO_CACHE_H

#include "lumo_export.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Path of the disc's record file.
 * @return a new string, released with free(); NULL when the connection has
 *         no cache directory, the category is not one of the eleven, or
 *         out of memory (LUMO_ERR_OUT_OF_MEMORY recorded)
 * @since 0.2
 */
LUMO_EXPORT char *lumo_cache_file_name(lumo_conn_t *conn, const lumo_disc_t *disc);

/** 1 when the disc's record file exists as a regular file, else 0. @since 0.2 */
LUMO_EXPORT int lumo_cache_exists(lumo_conn_t *conn, const lumo_disc_t *disc);

/**
 * Open the disc's record file as the connection's cache file, closing any
 * other first.
 * @param mode "r" to read, "w" to write
 * @return 1 when open, else 0
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_open(lumo_conn_t *conn, const lumo_disc_t *disc, const char *mode);

/** Close the connection's cache file, if one is open. NULL is ignored. @since 0.2 */
LUMO_EXPORT void lumo_cache_close(lumo_conn_t *conn);

/**
 * Fill the disc from its record file (not in mode CACHE_OFF). A file that
 * does not hold a whole record is removed from the cache.
 * @return 1 when the record was read; 0 when absent, unreadable or invalid
 *         (the reader's error recorded)
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_read(lumo_conn_t *conn, lumo_disc_t *disc);

/** Empty the process-wide category table on first use. @since 0.2 */
LUMO_EXPORT void lumo_cache_query_init(void);

/**
 * Find the category under which the disc (by its disc ID) is cached:
 * first in the process-wide table, then in the category directories.
 * @return 1 when found, the category then set in the disc; else 0
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_query(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Scan the category directories for the disc's record file, in category
 * order; the first found wins and enters the table.
 * @return 1 when found (the disc's category set); else 0 with the
 *         category set to LUMO_CAT_INVALID
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_query_disc(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Create the cache directory and the disc's category directory (mode 0755)
 * where missing.
 * @return 1 when both exist afterwards, else 0 (logged)
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_mkdir(lumo_conn_t *conn, const lumo_disc_t *disc);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_CACHE_H */
