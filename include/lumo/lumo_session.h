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
 * Open the link to the server (to the HTTP proxy when one is enabled) and,
 * over the text protocol, greet it: the server's sign-on, "cddb hello"
 * with the client identity and "proto 6". The host name is resolved
 * within the time-out to addresses of any family (IPv4 and IPv6), and each
 * is tried in turn within the time-out until one connects. Over HTTPS the
 * link is then secured (through the proxy: inside a CONNECT tunnel), the
 * handshake within the time-out too; see lumo_https_enable(). An open link
 * is kept as it is, without traffic.
 * @param conn NULL returns 0
 * @return 1 when the link is open (and greeted); 0 with the error recorded
 *         (read with lumo_errno()): LUMO_ERR_UNKNOWN_HOST_NAME,
 *         LUMO_ERR_CONNECT (also for a proxy enabled without a proxy host,
 *         which opens nothing), LUMO_ERR_PERMISSION_DENIED (sign-on 432,
 *         433, 434 or hello reply 431), LUMO_ERR_INVALID (the server
 *         name, or with a proxy enabled the proxy host, is no host name:
 *         letters, digits, "-" and ".", or an IPv6 literal, bare or in
 *         brackets; refused before any lookup, nothing opened; or a
 *         greeting value holds a space or a control byte, nothing sent),
 *         LUMO_ERR_TLS (the link could not be secured; it is closed),
 *         LUMO_ERR_PROXY_AUTH (the proxy refused the tunnel's credentials)
 *         or the code of the response reader. A failed greeting leaves
 *         the link open; lumo_disconnect() closes it.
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
 * Send one command of the command table with its arguments. Over the text
 * protocol the command line and its line feed leave in one write; in HTTP
 * mode the command becomes one request (a GET to the query path whose
 * values are form-encoded, or for CMD_WRITE the head of a POST to the
 * submission path), sent in one write, and for a GET the status line and
 * the response head are read before this returns.
 * @param conn a connection with an open link (see lumo_connect()); NULL
 *        returns 0
 * @param cmd a lumo_cmd_t; the arguments follow as its format says
 *        (CMD_WRITE in HTTP mode takes the body length as a third, int)
 * @return 1 when the command went out (a short write shows later as an
 *         unreadable reply); 0 with the error recorded:
 *         LUMO_ERR_NOT_CONNECTED without a link; LUMO_ERR_INVALID for an
 *         unknown command, a string argument that is NULL or holds a
 *         control byte (below 0x20, or 0x7F), a CMD_HELLO value that holds
 *         a space, or in HTTP mode a server name that is no host name (see
 *         lumo_connect()), a query or submission path or a greeting value
 *         (client name and version, e-mail user and host) holding a space
 *         or a control byte (nothing is sent in each case);
 *         LUMO_ERR_LINE_SIZE (critical) when the command needs the buffer
 *         size or more (nothing is sent); in HTTP mode the code of the
 *         failed request, after which the link is closed
 * @since 0.2
 */
LUMO_EXPORT int lumo_send_cmd(lumo_conn_t *conn, int cmd, ...);

/**
 * Read the next line (from the link, or from the cache file while one is
 * being read), with every carriage return and line feed at its end
 * removed. Lines longer than the buffer size - 1 arrive in pieces. Each
 * line must arrive within the connection's time-out.
 * @param conn NULL returns NULL
 * @return the connection's line buffer, valid until the next read, with
 *         the error code set to LUMO_ERR_OK; NULL when no line could be
 *         read (end of stream, time-out, read error): the error code is
 *         left as it was and errno tells the reason
 * @since 0.2
 */
LUMO_EXPORT char *lumo_read_line(lumo_conn_t *conn);

/**
 * Read a response line and its code: a decimal number at the start of the
 * line, then a space and the message.
 * @param conn NULL returns -1
 * @param message where a pointer to the text after the first space is
 *        stored (in the line buffer, valid until the next read); may be NULL
 * @return the code; -1 with LUMO_ERR_UNEXPECTED_EOF (no line) or
 *         LUMO_ERR_INVALID_RESPONSE (no number, a number beyond int, or no
 *         space) recorded
 * @since 0.2
 */
LUMO_EXPORT int lumo_get_response_code(lumo_conn_t *conn, char **message);

/**
 * The HTTP form of lumo_send_cmd(), which calls it in HTTP mode: a GET to
 * the query path (a POST head to the submission path for CMD_WRITE), then,
 * for a GET, the status line and the response head. The link is not
 * closed on failure (lumo_send_cmd() does that).
 * @param conn a connection with an open link; NULL returns 0
 * @param cmd a lumo_cmd_t
 * @param ap the command's arguments, read through a copy
 * @return 1 on success; 0 with the error recorded: LUMO_ERR_PROXY_AUTH for
 *         a 407 (and for a 401 to a request that carried proxy
 *         credentials, as some proxies refuse wrong ones so),
 *         LUMO_ERR_SERVER_ERROR for any other status but 200,
 *         LUMO_ERR_INVALID_RESPONSE for a status line without a code,
 *         LUMO_ERR_UNEXPECTED_EOF without one, LUMO_ERR_INVALID and
 *         LUMO_ERR_LINE_SIZE as lumo_send_cmd()
 * @since 0.2
 */
LUMO_EXPORT int lumo_http_send_cmd(lumo_conn_t *conn, int cmd, va_list ap);

/**
 * Read and check an HTTP status line (an HTTP/1.1 line without reason
 * phrase included).
 * @param conn a connection with an open link; NULL returns 0
 * @return 1 for status 200; 0 with the error recorded as for
 *         lumo_http_send_cmd()
 * @since 0.2
 */
LUMO_EXPORT int lumo_http_parse_response(lumo_conn_t *conn);

/**
 * Read and drop lines up to and including the first empty one, or until
 * none can be read. A head longer than 64 KiB, or one not complete within
 * the connection's time-out, closes the link, so that the response code
 * read next fails at once with LUMO_ERR_UNEXPECTED_EOF.
 * @param conn a connection with an open link; NULL is ignored
 * @since 0.2
 */
LUMO_EXPORT void lumo_http_parse_headers(lumo_conn_t *conn);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_SESSION_H */
