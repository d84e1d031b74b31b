/*
 * The server session: opening and closing the link, the greeting of the
 * CDDB text protocol, protocol commands, response lines and codes, and
 * their HTTP form. The commands of lumo_cmd.h are built on these; use them
 * directly only to speak commands the library has no function for.
 *
 * Errors are recorded on the connection and read with lumo_errno().
 */
#ifndef LUMO_SESSION_H
#define LUMO_SESSION_H

#include <stdarg.h>

#include "lumo_export.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The protocol commands, indices of the library's command table. */
typedef enum {
    CMD_HELLO = 0,  /**< "cddb hello %s %s %s %s": user, host, client, version */
    CMD_QUIT = 1,   /**< "quit" */
    CMD_READ = 2,   /**< "cddb read %s %08x": category, disc ID */
    CMD_QUERY = 3,  /**< "cddb query %08x %d %s %d": disc ID, tracks, offsets, length */
    CMD_WRITE = 4,  /**< "cddb write %s %08x": category, disc ID (HTTP: and body length) */
    CMD_PROTO = 5,  /**< "proto %d": protocol level */
    CMD_SITES = 6,  /**< "sites" */
    CMD_SEARCH = 7, /**< "words=%s%s": search words, parameters (HTTP only) */
    CMD_ALBUM = 8,  /**< "cddb album %s / %s": artist, title */
    CMD_LAST = 9    /**< count of commands */
} lumo_cmd_t;

/**
 * Open the link to the server (or the HTTP proxy) and, over the text
 * protocol, greet it. An open link is kept as it is.
 * @param conn not NULL
 * @return 1 when the link is open; 0 with the error recorded
 * @since 0.2
 */
LUMO_EXPORT int lumo_connect(lumo_conn_t *conn);

/**
 * Close the link if one is open (nothing is sent) and drop what was read
 * ahead on it; the error code becomes LUMO_ERR_OK.
 * @param conn NULL is ignored
 * @since 0.2
 */
LUMO_EXPORT void lumo_disconnect(lumo_conn_t *conn);

/**
 * Send one command of the command table with its arguments, as a text
 * protocol line or, in HTTP mode, as a request whose status line and head
 * are read before this returns. Arguments holding a carriage return or a
 * line feed are refused with LUMO_ERR_INVALID and nothing is sent.
 * @param conn a connection with an open link (see lumo_connect())
 * @param cmd a lumo_cmd_t
 * @return 1 when the command went out; 0 with the error recorded (in HTTP
 *         mode the link is then closed)
 * @since 0.2
 */
LUMO_EXPORT int lumo_send_cmd(lumo_conn_t *conn, int cmd, ...);

/**
 * Read the next line (from the link, or from the cache file while one is
 * being read), with its line end removed. Lines longer than the buffer
 * size - 1 arrive in pieces.
 * @return the connection's line buffer, valid until the next read; NULL
 *         when no line could be read (the error code is left as it was)
 * @since 0.2
 */
LUMO_EXPORT char *lumo_read_line(lumo_conn_t *conn);

/**
 * Read a response line and its three-digit code.
 * @param conn not NULL
 * @param message where a pointer to the text after the code is stored (in
 *        the line buffer, valid until the next read); may be NULL
 * @return the code; -1 with LUMO_ERR_UNEXPECTED_EOF or
 *         LUMO_ERR_INVALID_RESPONSE recorded
 * @since 0.2
 */
LUMO_EXPORT int lumo_get_response_code(lumo_conn_t *conn, char **message);

/**
 * The HTTP form of lumo_send_cmd(): a GET to the query path (a POST head
 * to the submission path for CMD_WRITE), then, for a GET, the status line
 * and the response head.
 * @return 1 on success; 0 with the error recorded (LUMO_ERR_PROXY_AUTH for
 *         a 407, LUMO_ERR_SERVER_ERROR for any status but 200)
 * @since 0.2
 */
LUMO_EXPORT int lumo_http_send_cmd(lumo_conn_t *conn, int cmd, va_list ap);

/**
 * Read and check an HTTP status line.
 * @return 1 for status 200; 0 with the error recorded
 * @since 0.2
 */
LUMO_EXPORT int lumo_http_parse_response(lumo_conn_t *conn);

/**
 * Read and drop lines up to and including the first empty one.
 * @since 0.2
 */
LUMO_EXPORT void lumo_http_parse_headers(lumo_conn_t *conn);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_SESSION_H */
