/*
 * The local index: a SQLite database beside the records of a cache
 * directory, or of a copy of a whole database laid out the same way
 * ("<dir>/<category>/<disc ID>"). It is the file LUMO_INDEX_FILE_NAME in
 * that directory and holds, for each record file, its category, disc ID,
 * track count, disc length, frame offsets, artist and title.
 *
 * With an index in its cache directory, lumo_query() in mode CACHE_ONLY
 * answers as a server does: the records with the disc's ID whose table of
 * contents also passes the inexact rule (in every category that holds
 * one), else the inexact matches, closest first; lumo_query_next() walks
 * them and lumo_read() reads each from its file. A record with the same ID
 * and another table of contents is a collision, not a match. In mode
 * CACHE_ON a query that opens no session with its server (it cannot be
 * reached, or its greeting or handshake fails) answers from the index the
 * same way.
 *
 * The inexact rule is the public servers' own, in whole numbers with the
 * remainder dropped at each division: the same number of tracks n; disc
 * lengths (seconds) that differ by at most 900 * (n + 1) / 4 / 75, and at
 * least 1; and, comparing the n + 1 lengths in frames of the two discs
 * (each offset minus the one before, the first from frame 0, and the disc
 * end, length * 75, minus the last offset), no difference above 900 and a
 * sum of the differences that, divided by n + 1, is at most 225.
 *
 * lumo_read() and lumo_write() enter each record they store in the cache
 * into the directory's index, when there is one, in the same step as the
 * file is renamed into place: the index never names a file that is not
 * there. Several processes may build, query and write one directory at
 * once; only one build runs at a time (the others fail with
 * LUMO_ERR_INDEX_BUSY), held by a lock on the file ".lumo-index.lock" in
 * the directory, which stays there. SQLite keeps two more files beside the
 * index while it is open ("-wal" and "-shm").
 *
 * Building a directory's index (the first run reads every record, a later
 * one only the files that changed):
 *
 *     lumo_conn_t *conn = lumo_new();
 *     if (conn && lumo_index_build(conn, "/srv/cddb", NULL, NULL) < 0)
 *         fprintf(stderr, "index: %s\n", lumo_error_detail(conn));
 */
#ifndef LUMO_INDEX_H
#define LUMO_INDEX_H

#include "lumo_export.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The index's file name inside its directory. @since 0.3 */
#define LUMO_INDEX_FILE_NAME ".lumo-index.sqlite"

/**
 * Where a build stands, given to its progress callback. Counts are of
 * record files: names of eight hexadecimal digits in the eleven category
 * directories (other names, hidden files among them, are not records).
 * @since 0.3
 */
typedef struct lumo_index_progress {
    long total;           /**< record files found (counted before reading) */
    long done;            /**< of them, looked at so far */
    long read;            /**< read and entered: new or changed */
    long unchanged;       /**< kept as indexed: same size and modification time */
    long invalid;         /**< rejected by the record reader; never deleted */
    long removed;         /**< entries dropped because their files are gone */
    long entries;         /**< entries in the index; set on the last call */
    double seconds;       /**< since the build began */
    const char *rejected; /**< the path of the file just rejected, else NULL;
                               valid only during the call */
    int is_done;          /**< 1 on the last call, after the build ended well */
} lumo_index_progress_t;

/**
 * A build's progress callback: called about every 256 files, once for
 * each file the reader rejects (progress->rejected set), and once at the
 * end (progress->is_done set). It must not use the building connection.
 * @since 0.3
 */
typedef void (*lumo_index_callback_t)(const lumo_index_progress_t *progress, void *user_data);

/**
 * Build or bring up to date the index of a directory: reads every record
 * file that is new or whose size or modification time changed since it
 * was indexed, and drops the entries whose files are gone. Files the
 * record reader rejects are counted, named to the callback, logged and
 * left in place. Memory stays bounded whatever the number of records: the
 * directories are read as a stream and written one batch at a time, so a
 * build that stops keeps the batches it wrote.
 * @param conn the connection; its log and errors are used, not its cache
 *             mode. NULL gives -1
 * @param dir the directory; NULL uses the connection's cache directory
 *            (LUMO_ERR_INVALID when it has none)
 * @param progress called as the build goes on; NULL for none
 * @param user_data handed to progress
 * @return the number of entries in the index, or -1: LUMO_ERR_INDEX_BUSY
 *         while another build of the directory runs, LUMO_ERR_INDEX when
 *         the directory or the index cannot be read or written (why, in
 *         lumo_error_detail()), LUMO_ERR_OUT_OF_MEMORY
 * @since 0.3
 */
LUMO_EXPORT long lumo_index_build(lumo_conn_t *conn, const char *dir,
                                  lumo_index_callback_t progress, void *user_data);

/**
 * Let the connection's queries use the index of its cache directory (the
 * default) and open it now, so that a program learns at once whether there
 * is one. A connection opens the index on its first query otherwise, and
 * again after its cache directory changes.
 * @param conn the connection; NULL gives 0
 * @return 1 when an index is open; 0 when the cache directory has none
 *         (LUMO_ERR_DISC_NOT_FOUND), the connection has no cache directory
 *         (LUMO_ERR_INVALID), or the file is not a usable index
 *         (LUMO_ERR_INDEX)
 * @since 0.3
 */
LUMO_EXPORT int lumo_index_open(lumo_conn_t *conn);

/**
 * Close the connection's index and let its queries answer from the record
 * files alone (exact disc IDs only), until lumo_index_open(). The records
 * its reads and writes store still enter the index, which stays right for
 * other programs.
 * @param conn the connection; NULL is ignored
 * @since 0.3
 */
LUMO_EXPORT void lumo_index_close(lumo_conn_t *conn);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_INDEX_H */
