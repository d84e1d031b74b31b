/*
 * The local cache: one file per record under
 * <cache dir>/<category>/<disc ID>, and a process-wide table that remembers
 * in which category (and cache directory) a disc was found. lumo_read() and
 * lumo_query() use it on their own according to the connection's cache
 * mode; these functions are for programs that manage the cache themselves.
 *
 * Every function takes a connection whose cache directory and mode are
 * used, and a disc record whose category and disc ID name the entry. A
 * connection without a cache directory (lumo_cache_get_dir() gives NULL)
 * has no cache: every function then fails without touching the file
 * system. Only the eleven real categories (LUMO_CAT_DATA to
 * LUMO_CAT_SOUNDTRACK) have entries.
 *
 * Entries that the library stores itself are written to a temporary file
 * beside the entry and renamed into place once complete, so a reader never
 * sees part of one; when the directory holds a local index (lumo_index.h),
 * the entry goes into it in the same step. The category table is safe to
 * use from several threads, each with its own connection.
 */
#ifndef LUMO_CACHE_H
#define LUMO_CACHE_H

#include "lumo_export.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Path of the disc's record file, "<cache dir>/<category>/<disc ID as
 * eight lower-case hexadecimal digits>".
 * @param conn the connection; NULL gives NULL
 * @param disc the entry's category and disc ID; NULL gives NULL
 * @return a new string, which the caller releases with free(); NULL when
 *         the connection has no cache directory, the category is not one
 *         of the eleven, or memory ran out (then LUMO_ERR_OUT_OF_MEMORY is
 *         recorded, read it with lumo_errno())
 * @since 0.2
 */
LUMO_EXPORT char *lumo_cache_file_name(lumo_conn_t *conn, const lumo_disc_t *disc);

/**
 * Whether the disc's record file exists as a regular file (a directory of
 * that name does not count). Looks in any cache mode.
 * @param conn the connection; NULL gives 0
 * @param disc the entry's category and disc ID; NULL gives 0
 * @return 1 when present, else 0
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_exists(lumo_conn_t *conn, const lumo_disc_t *disc);

/**
 * Open the disc's record file as the connection's cache file, closing any
 * other first. The connection owns the file until lumo_cache_close() or
 * the next open. Mode "w" truncates the entry in place, unlike the
 * library's own writes.
 * @param conn the connection; NULL gives 0
 * @param disc the entry's category and disc ID; NULL gives 0
 * @param mode an fopen() mode, "r" to read, "w" to write; NULL gives 0
 * @return 1 when open, else 0
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_open(lumo_conn_t *conn, const lumo_disc_t *disc, const char *mode);

/**
 * Close the connection's cache file, if one is open.
 * @param conn the connection; NULL is ignored
 * @since 0.2
 */
LUMO_EXPORT void lumo_cache_close(lumo_conn_t *conn);

/**
 * Fill the disc from its record file, in modes CACHE_ON and CACHE_ONLY
 * (CACHE_OFF reads nothing). A file the reader rejects (cut short, too
 * long, ...) is skipped with a warning and left in place; a good copy from
 * a server later replaces it.
 * @param conn the connection; NULL gives 0
 * @param disc the entry's category and disc ID, filled on success; NULL
 *         gives 0
 * @return 1 when the record was read; 0 when there is none, it cannot be
 *         opened (a warning is logged) or it is not a valid record (the
 *         reader's error is recorded, read it with lumo_errno())
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_read(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Prepare the process-wide category table; done on first use anyway, and
 * a later call does not empty it.
 * @since 0.2
 */
LUMO_EXPORT void lumo_cache_query_init(void);

/**
 * Find the category under which the disc (by its disc ID) is cached, not
 * in mode CACHE_OFF: first in the category table, whose entry counts only
 * for the cache directory it was found in, then in the category
 * directories (lumo_cache_query_disc()).
 * @param conn the connection; NULL gives 0
 * @param disc its disc ID is looked up; its category is set on success;
 *         NULL gives 0
 * @return 1 when found (LUMO_ERR_OK recorded); else 0, lumo_errno() then
 *         unchanged
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_query(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Scan the category directories for the disc's record file, in category
 * order; the first found wins and enters the category table. Looks in any
 * cache mode.
 * @param conn the connection; NULL gives 0
 * @param disc its disc ID is looked for; NULL gives 0
 * @return 1 when found, the disc's category then set and LUMO_ERR_OK
 *         recorded; else 0 with the category set to LUMO_CAT_INVALID and
 *         lumo_errno() unchanged
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_query_disc(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Create the cache directory and the disc's category directory (mode 0755
 * before the umask) where missing; missing parents of the cache directory
 * are not created. Failures are logged at error level only.
 * @param conn the connection; NULL gives 0
 * @param disc its category names the directory; NULL gives 0
 * @return 1 when both exist afterwards, else 0
 * @since 0.2
 */
LUMO_EXPORT int lumo_cache_mkdir(lumo_conn_t *conn, const lumo_disc_t *disc);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_CACHE_H */
