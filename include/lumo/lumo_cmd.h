/*
 * The CDDB commands: query a disc's table of contents, read a full record,
 * search by artist and title or by words, list mirror sites, and submit a
 * record. Each command connects on its own (lumo_connect()), records its
 * result code on the connection (read it with lumo_errno()) and leaves
 * the link in a state the next command can use: an HTTP link is closed
 * after every command, and a text-protocol link whose reply was not read
 * to its end is closed too. A command that talks to the server ends
 * within the connection's command time limit (lumo_set_command_timeout());
 * past it the link is closed and the command fails with
 * LUMO_ERR_UNEXPECTED_EOF.
 *
 * Match lists (query, album, search) stay in the connection: the first
 * match is copied into the caller's disc, the following ones with the
 * matching _next function.
 *
 * A NULL connection gives the function's failure result (0 or -1) and
 * records nothing; a NULL disc gives it too, with LUMO_ERR_INVALID
 * recorded on the connection and nothing sent.
 */
#ifndef LUMO_CMD_H
#define LUMO_CMD_H

#include "lumo_export.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Apply a record in the xmcd format, read line by line from the
 * connection's line source (the link, or the cache file being read), to a
 * disc record, then convert its texts to the connection's character set.
 *
 * Values the record does not mention keep what the disc held; tracks that
 * the offsets name beyond the disc's are added. A title spread over
 * several lines reads as its lines joined into one value would, split at
 * the last " / ". Comment lines among the keyword lines are ignored.
 * Numbers too large for their field saturate: a frame offset at
 * INT32_MAX, the length, revision and year at UINT32_MAX. A record with
 * more than 99 offset lines or of more than 1 MiB is refused.
 *
 * While the lines come from the link, the cache is not off and the disc
 * has no cache entry yet, the lines are copied into a new entry, which
 * appears only when the record was read to its end; an existing entry is
 * never changed.
 * @param conn NULL gives 0
 * @param disc NULL gives 0 with LUMO_ERR_INVALID; its category and disc ID
 *        name the cache entry
 * @return 1 when the record was applied (LUMO_ERR_OK); 0 with the error
 *         recorded on conn (lumo_errno()): LUMO_ERR_TRACK_NOT_FOUND for a
 *         title or extended-data line of a track the disc lacks (the disc
 *         keeps what was applied before it), LUMO_ERR_INVALID_RESPONSE
 *         for a record that ends early or passes a limit (when it came
 *         from a cache file, that file is deleted), LUMO_ERR_ICONV_FAIL,
 *         LUMO_ERR_OUT_OF_MEMORY
 * @since 0.2
 */
LUMO_EXPORT int lumo_parse_record(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Fetch the record named by the disc's category and disc ID, from the
 * local cache or the server, into the disc; a record read from the server
 * is stored in the cache.
 * @param conn NULL gives 0
 * @param disc NULL gives 0 with LUMO_ERR_INVALID; category and disc ID set
 * @return 1 when the disc holds the record; 0 with the error recorded
 *         (LUMO_ERR_DATA_MISSING for no category or disc ID 0,
 *         LUMO_ERR_DISC_NOT_FOUND when the server or, in mode CACHE_ONLY,
 *         the cache does not have it)
 * @since 0.2
 */
LUMO_EXPORT int lumo_read(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Find the entries that match a disc's table of contents (the disc ID is
 * computed first), in the local cache, else on the server. With a local
 * index in the cache directory (lumo_index.h), mode CACHE_ONLY answers
 * from it as a server does, inexact matches included, and mode CACHE_ON
 * does when no session with the server could be opened (it could not be
 * reached, or its greeting or handshake failed).
 * @return -1 with the error recorded; 0 when nothing matched (or, in mode
 *         CACHE_ONLY, the disc is not cached); else the number of matches,
 *         the first copied into disc. A match list cut before its end (the
 *         link closed or was reset, or a time-out) gives -1 with
 *         LUMO_ERR_UNEXPECTED_EOF: disc is left as it was, and
 *         lumo_query_next() gives the matches read before the cut, from
 *         the first.
 * @since 0.2; answers from the local index since 0.3
 */
LUMO_EXPORT int lumo_query(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Copy the next match of the last query, album or text search into disc;
 * after a list cut short, the first match read comes first.
 * @return 1, or 0 when there is none (LUMO_ERR_DISC_NOT_FOUND) or for a
 *         NULL argument
 * @since 0.2
 */
LUMO_EXPORT int lumo_query_next(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Find the entries of an artist and album title (the disc's artist and
 * title; either may be unset). Only some public servers know the command.
 * @return as lumo_query(); never uses the cache
 * @since 0.2
 */
LUMO_EXPORT int lumo_album(lumo_conn_t *conn, lumo_disc_t *disc);

/** As lumo_query_next(), after lumo_album(). @since 0.2 */
LUMO_EXPORT int lumo_album_next(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Search the public service's web search for words, with the connection's
 * search fields and categories. The page is fetched on a link of the
 * connection's own, made on its first search: from the server, port and
 * query path of lumo_search_conn at the time of each search, and from the
 * connection's own proxy (or none), proxy credentials, time-out and HTTPS
 * setting with its trust (over HTTPS, a port 80 there stands for 443).
 * Searches of different connections never wait on each other, and no
 * setting carries from one connection to another.
 * @param conn NULL gives -1; the results replace its match list
 * @param disc NULL gives -1 with LUMO_ERR_INVALID; receives the first
 *        result (category, genre, disc ID, artist, title)
 * @param str the words (NULL gives -1 with LUMO_ERR_INVALID); sent
 *        form-encoded, so "&", "=" and the like are part of the words.
 *        A control byte in them (below 0x20, or 0x7F) is refused with
 *        LUMO_ERR_INVALID before anything is sent.
 * @return -1 with the error on conn: the search link's error when
 *         connecting or the request failed (LUMO_ERR_SERVER_ERROR for an
 *         answer other than 200, LUMO_ERR_PROXY_AUTH for a proxy's 407,
 *         LUMO_ERR_TLS for a link that could not be secured),
 *         LUMO_ERR_UNEXPECTED_EOF when the answer's head did not end
 *         (over 64 KiB, or cut by the time-out) or the page was cut by the
 *         time-out or a read error (lumo_search_next() then gives the
 *         results read before the cut, from the first), LUMO_ERR_OUT_OF_MEMORY
 *         when the library has no lumo_search_conn (nothing is changed
 *         then) or a result could not be made, LUMO_ERR_INVALID_RESPONSE
 *         for a page of more than 10,000 results (the first 10,000 stay in
 *         the match list). Else the number of
 *         results, 0 for none, with LUMO_ERR_OK. A page line longer than
 *         1 MiB is skipped with a warning.
 * @since 0.2
 */
LUMO_EXPORT int lumo_search(lumo_conn_t *conn, lumo_disc_t *disc, const char *str);

/** As lumo_query_next(), after lumo_search(). @since 0.2 */
LUMO_EXPORT int lumo_search_next(lumo_conn_t *conn, lumo_disc_t *disc);

/**
 * Fetch the server's list of mirror sites into the connection; walk it
 * with lumo_first_site() and lumo_next_site().
 * @return 1 when the list was read to its end (it may be empty); 0 with
 *         the error recorded, or with LUMO_ERR_OK when the server has no
 *         list (401). A list cut before its end (the link closed or was
 *         reset, or a time-out) gives 0 with LUMO_ERR_UNEXPECTED_EOF; the
 *         sites read before the cut can still be walked.
 * @since 0.2
 */
LUMO_EXPORT int lumo_sites(lumo_conn_t *conn);

/**
 * Render a disc record as an xmcd record text, as lumo_write() caches and
 * submits it (without any character conversion). A line break inside a
 * value is written as the escape "\n"; a value too long for one line goes
 * on several lines with the same keyword, none longer than 256 bytes
 * (keyword and "=" included, the line end not), cut between UTF-8
 * characters and never inside " / "; lumo_parse_record() joins them back.
 * Missing texts are written as empty ones.
 * @param conn NULL gives -1; its client name and version are written
 * @param buf destination of size bytes; may be NULL when size is 0
 * @param size bytes available at buf, 0 or more
 * @param disc NULL gives -1 with LUMO_ERR_INVALID
 * @return the length of the whole record text (without the NUL), as
 *         snprintf does: when size is above 0, the first size - 1 bytes at
 *         most are written and always followed by a NUL, and nothing is
 *         written beyond size bytes; a result of size or more means the
 *         text was cut. -1 with LUMO_ERR_INVALID on conn for a bad argument,
 *         a text holding a control character other than a line break, or
 *         a genre too long for one line.
 * @since 0.2
 */
LUMO_EXPORT int lumo_write_data(lumo_conn_t *conn, char *buf, int size, const lumo_disc_t *disc);

/**
 * Check, render, cache and submit a record to the server. The texts are
 * converted to UTF-8 in a copy; the caller's disc is not changed, so a
 * failed write can be retried with the same disc. The record is cached
 * (replacing an older entry) once the server accepted it, or in mode
 * CACHE_ONLY; a refused or failed submission leaves the cache as it was.
 * @param conn NULL gives 0
 * @param disc NULL gives 0 with LUMO_ERR_INVALID
 * @return 1 when the server accepted it (in mode CACHE_ONLY: when it was
 *         cached; nothing is sent then); 0 with the error on conn:
 *         LUMO_ERR_EMAIL_INVALID while the e-mail address is the default
 *         one (checked first), LUMO_ERR_DATA_MISSING for a disc without
 *         disc ID, category, length, tracks, artist, title, a track's
 *         offset (a negative one included) or title, LUMO_ERR_INVALID for a record no line can
 *         carry (see lumo_write_data()) or of more than 99 tracks,
 *         LUMO_ERR_ICONV_FAIL, the session's error when connecting or
 *         sending failed, over HTTP LUMO_ERR_SERVER_ERROR for a status
 *         other than 200 (a server without the submission page answers
 *         404), LUMO_ERR_PERMISSION_DENIED when the server does
 *         not invite the record, LUMO_ERR_REJECTED when it refuses it,
 *         LUMO_ERR_NOT_CONNECTED when it ended the session, LUMO_ERR_UNKNOWN
 *         for any other answer (or, in mode CACHE_ONLY, when the record
 *         could not be cached)
 * @since 0.2
 */
LUMO_EXPORT int lumo_write(lumo_conn_t *conn, const lumo_disc_t *disc);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_CMD_H */
