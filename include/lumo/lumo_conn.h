/*
 * The connection object: the handle through which a program uses the
 * library, holding the server and proxy settings, protocol choice,
 * time-out, client identification, e-mail address, cache settings,
 * character-set pair, result lists and the error code of the last
 * operation that stored one.
 *
 * Conventions of this header, told once:
 * - Every function accepts a NULL handle: setters and switches then do
 *   nothing, getters return 0 (or the neutral value they name) and
 *   functions with a result return their failure value.
 * - String getters return the connection's own pointer, valid until the
 *   field is set again or the connection is destroyed. For a NULL handle
 *   or an unset field they return NULL, or "" when the library flag
 *   LUMO_F_EMPTY_STR is set.
 * - String setters store a copy; a NULL text changes nothing unless the
 *   function says otherwise.
 * - Errors are read with lumo_errno(conn). Plain setters store no code and
 *   leave it as it was; the HTTP, HTTPS and proxy switches reset it to
 *   LUMO_ERR_OK. When memory runs out, any function leaves the connection
 *   as it was and records LUMO_ERR_OUT_OF_MEMORY (logged at critical
 *   level).
 */
#ifndef LUMO_CONN_H
#define LUMO_CONN_H

#include <stdint.h>

#include "lumo_error.h"
#include "lumo_site.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Local cache modes. */
typedef enum {
    CACHE_OFF = 0, /**< never use the cache */
    CACHE_ON = 1,  /**< cache first, then the server */
    CACHE_ONLY = 2 /**< the cache alone, no network */
} lumo_cache_mode_t;

/** Record fields that the text search matches (bit set). */
typedef enum {
    SEARCH_NONE = 0,
    SEARCH_ARTIST = 1,
    SEARCH_TITLE = 2,
    SEARCH_TRACK = 4,
    SEARCH_OTHER = 8,
    SEARCH_ALL = -1
} lumo_search_t;

/** Parameters of the text search. */
typedef struct lumo_search_params_s {
    uint32_t fields; /**< bit set of lumo_search_t */
    uint32_t cats;   /**< bit set over lumo_cat_t; all bits: every category */
} lumo_search_params_t;

/**
 * Create a connection with the library's defaults: server gnudb.gnudb.org
 * on port 888, text protocol, no proxy (proxy port 8080), time-out 10 s,
 * command time limit 60 s, line buffer 1024 bytes, client "liblumo"
 * "1.3.2", e-mail user "anonymous" at host "localhost", cache on under
 * $HOME/.ridazuviz (without HOME the home directory of the user's password
 * entry; unset when neither is known), text search of artist and title in
 * every category, no character-set conversion. Starts the library on first
 * use.
 * @return the handle, or NULL when out of memory (logged at critical level);
 *         release with lumo_destroy()
 * @since 0.1
 */
LUMO_EXPORT lumo_conn_t *lumo_new(void);

/**
 * Close any open link and release the connection with its result lists;
 * sites borrowed from it become invalid.
 * @param conn NULL is ignored
 * @since 0.1
 */
LUMO_EXPORT void lumo_destroy(lumo_conn_t *conn);

/**
 * Error code of the last operation that stored one.
 * @param conn NULL gives LUMO_ERR_INVALID
 * @return the code; LUMO_ERR_OK on a new connection
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_errno(const lumo_conn_t *conn);

/**
 * Why the last failure on the connection happened, in words: for example
 * the host and port dialled with the system's reason ("connect to
 * 127.0.0.1 port 888: Connection refused"), a time-out named as one, or
 * the server's own reply line where it refused. Text from a server shows
 * control bytes as escapes and is cut at 200 bytes.
 * @param conn NULL gives ""
 * @return "" when the last operation succeeded or its failure has no
 *         detail; owned by the connection, valid until the next call on it
 * @since 0.2
 */
LUMO_EXPORT const char *lumo_error_detail(const lumo_conn_t *conn);

/** Host name of the CDDB server (string getter). @since 0.1 */
LUMO_EXPORT const char *lumo_get_server_name(const lumo_conn_t *conn);
/**
 * Set the server host name (string setter). Any text is stored; one that
 * is no host name or IP literal is refused when connecting or sending
 * (see lumo_connect()). @since 0.1
 */
LUMO_EXPORT void lumo_set_server_name(lumo_conn_t *conn, const char *name);
/** TCP port of the server. @since 0.1 */
LUMO_EXPORT unsigned int lumo_get_server_port(const lumo_conn_t *conn);
/** Set the server port; any value is stored. @since 0.1 */
LUMO_EXPORT void lumo_set_server_port(lumo_conn_t *conn, int port);

/** Time-out in seconds. @since 0.1 */
LUMO_EXPORT unsigned int lumo_get_timeout(const lumo_conn_t *conn);
/**
 * Set the time-out for resolving, connecting, and each read or write;
 * inside a command, each wait ends no later than the command's time limit
 * (lumo_set_command_timeout()) either.
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_timeout(lumo_conn_t *conn, unsigned int seconds);

/**
 * Time limit of a whole command in seconds.
 * @param conn NULL gives 0
 * @return the limit; 60 on a new connection, 0 for none
 * @since 0.2
 */
LUMO_EXPORT unsigned int lumo_get_command_timeout(const lumo_conn_t *conn);
/**
 * Set the time limit of each whole command that talks to the server
 * (lumo_read(), lumo_query(), lumo_album(), lumo_search(), lumo_sites(),
 * lumo_write()): resolving, connecting, the greeting, the request, an
 * HTTP response head and every line of the answer together. Each of
 * those waits still ends within the time-out (lumo_set_timeout()), and
 * never past what is left of this limit; once the limit has run out the
 * link is closed and the command fails with LUMO_ERR_UNEXPECTED_EOF. The
 * session functions (lumo_session.h, lumo_net.h) called on their own are
 * bound by the time-out alone.
 * @param conn    NULL is ignored
 * @param seconds the limit; 0 for none
 * @since 0.2
 */
LUMO_EXPORT void lumo_set_command_timeout(lumo_conn_t *conn, unsigned int seconds);

/** The largest line buffer lumo_set_buf_size() accepts: 1 MiB. */
#define LUMO_MAX_BUF_SIZE (1024u * 1024u)

/**
 * Set the size of the line buffer: the bound of every command formatted
 * and of the reply lines lumo_read_line() gives (size - 1 bytes; a longer
 * line is dropped whole).
 * @param conn NULL is ignored
 * @param size at least 2 and at most LUMO_MAX_BUF_SIZE; a smaller size is
 *             refused silently, a larger one with LUMO_ERR_INVALID, and
 *             the buffer stays as it was (as it does when out of memory)
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_buf_size(lumo_conn_t *conn, unsigned int size);

/** Path of the server's query script for HTTP (string getter). @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_path_query(const lumo_conn_t *conn);
/**
 * Set the query path (string setter). One holding a space or a control
 * byte is refused when sending. @since 0.1
 */
LUMO_EXPORT void lumo_set_http_path_query(lumo_conn_t *conn, const char *path);
/** Path of the server's submission script (string getter). @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_path_submit(const lumo_conn_t *conn);
/** Set the submission path (string setter; refused when sending as the query path). @since 0.1 */
LUMO_EXPORT void lumo_set_http_path_submit(lumo_conn_t *conn, const char *path);

/** Whether commands travel as HTTP requests: 1 or 0. @since 0.1 */
LUMO_EXPORT unsigned int lumo_is_http_enabled(const lumo_conn_t *conn);
/** Send commands as HTTP requests. @since 0.1 */
LUMO_EXPORT void lumo_http_enable(lumo_conn_t *conn);
/** Speak the CDDB text protocol; HTTPS goes off too, the proxy flag is kept. @since 0.1 */
LUMO_EXPORT void lumo_http_disable(lumo_conn_t *conn);

/** Whether commands travel as HTTP requests over TLS: 1 or 0. @since 0.2 */
LUMO_EXPORT unsigned int lumo_is_https_enabled(const lumo_conn_t *conn);
/**
 * Send commands as HTTP requests over TLS (HTTPS); turns HTTP on too. The
 * requests and replies are those of HTTP; the port is not changed (443
 * is HTTPS's usual one). Each link is secured before any of the request
 * goes out: TLS 1.2 or later, the server's certificate chain verified
 * against the system's trust store (or the file of lumo_set_ca_file()),
 * and its name (or IP address) checked against the server name, which is
 * also sent as SNI unless it is an IP literal. A link that cannot be
 * secured fails the command with LUMO_ERR_TLS, the reason in
 * lumo_error_detail(); there is no fallback to plain HTTP. With the proxy
 * on, the link is a tunnel through it ("CONNECT host:port", carrying the
 * proxy authorization when one is set; a refused authorization gives
 * LUMO_ERR_PROXY_AUTH), with TLS to the server inside. The TLS session of
 * a link is kept by the connection and resumed by its next link to the
 * same server, port and trust, which saves most of a handshake.
 * @since 0.2
 */
LUMO_EXPORT void lumo_https_enable(lumo_conn_t *conn);
/** Plain HTTP again; HTTP stays on. @since 0.2 */
LUMO_EXPORT void lumo_https_disable(lumo_conn_t *conn);
/**
 * Trust the certificate authorities of a PEM file, instead of the
 * system's trust store, for the HTTPS links of the connection. The file
 * is read by the next link and kept for the links after it; one that
 * cannot be read fails the command with LUMO_ERR_TLS. Each call drops what
 * was read and the kept TLS session, so that the next link reads the file
 * again and is verified against it.
 * @param conn NULL is ignored
 * @param path copied; NULL returns to the system's trust store
 * @since 0.2
 */
LUMO_EXPORT void lumo_set_ca_file(lumo_conn_t *conn, const char *path);
/** Whether links go to the HTTP proxy: 1 or 0. @since 0.1 */
LUMO_EXPORT unsigned int lumo_is_http_proxy_enabled(const lumo_conn_t *conn);
/** Use the HTTP proxy; also turns HTTP on. @since 0.1 */
LUMO_EXPORT void lumo_http_proxy_enable(lumo_conn_t *conn);
/** Stop using the proxy; HTTP stays on. @since 0.1 */
LUMO_EXPORT void lumo_http_proxy_disable(lumo_conn_t *conn);

/** Host name of the HTTP proxy (string getter; unset by default). @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_proxy_server_name(const lumo_conn_t *conn);
/**
 * Set the proxy host name (string setter; it cannot be unset again). One
 * that is no host name or IP literal is refused when connecting (see
 * lumo_connect()). @since 0.1
 */
LUMO_EXPORT void lumo_set_http_proxy_server_name(lumo_conn_t *conn, const char *name);
/** Port of the HTTP proxy. @since 0.1 */
LUMO_EXPORT unsigned int lumo_get_http_proxy_server_port(const lumo_conn_t *conn);
/** Set the proxy port; any value is stored. @since 0.1 */
LUMO_EXPORT void lumo_set_http_proxy_server_port(lumo_conn_t *conn, int port);

/** Proxy user name, as last set by lumo_set_http_proxy_username(). @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_proxy_username(const lumo_conn_t *conn);
/** Proxy password, as last set by lumo_set_http_proxy_password(). @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_proxy_password(const lumo_conn_t *conn);
/**
 * Set the proxy user name and rebuild the proxy authorization, the base64
 * of "user:password" from the stored user name and password (a missing
 * one counts as empty). Any call leaves an authorization in place, which
 * every request through the proxy then carries.
 * @param conn     NULL is ignored
 * @param username copied; NULL unsets the user name
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_http_proxy_username(lumo_conn_t *conn, const char *username);
/**
 * Set the proxy password; as lumo_set_http_proxy_username().
 * @param conn     NULL is ignored
 * @param password copied; NULL unsets the password
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_http_proxy_password(lumo_conn_t *conn, const char *password);
/**
 * Build the proxy authorization from a user name and password without
 * storing them: the stored user name and password are unset, so their
 * getters then report an unset field.
 * @param conn     NULL is ignored
 * @param username NULL counts as empty
 * @param password NULL counts as empty
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_http_proxy_credentials(lumo_conn_t *conn, const char *username,
                                                 const char *password);
/**
 * Copy the proxy host, port and authorization of src onto dst and enable
 * the proxy there as lumo_http_proxy_enable() does, only when src has its
 * proxy enabled; else dst stays unchanged. The user name and password are
 * not copied.
 * @param dst NULL is ignored
 * @param src NULL is ignored
 * @since 0.1
 */
LUMO_EXPORT void lumo_clone_proxy(lumo_conn_t *dst, const lumo_conn_t *src);

/** Cache mode; CACHE_OFF for NULL. @since 0.1 */
LUMO_EXPORT lumo_cache_mode_t lumo_cache_mode(const lumo_conn_t *conn);
/** Cache first, then the server. @since 0.1 */
LUMO_EXPORT void lumo_cache_enable(lumo_conn_t *conn);
/** Use the cache alone. @since 0.1 */
LUMO_EXPORT void lumo_cache_only(lumo_conn_t *conn);
/** Never use the cache. @since 0.1 */
LUMO_EXPORT void lumo_cache_disable(lumo_conn_t *conn);
/**
 * Cache root directory (a string getter, but LUMO_F_EMPTY_STR does not
 * apply: NULL when unset or for NULL).
 * @since 0.1
 */
LUMO_EXPORT const char *lumo_cache_get_dir(const lumo_conn_t *conn);
/**
 * Set the cache root directory (copied). A leading "~" is replaced by
 * $HOME ("~x" gives "$HOME" followed by "x"; "~user" is not looked up);
 * with "~" and no HOME the directory becomes unset, and cache operations
 * then fail.
 * @param conn NULL is ignored
 * @param dir  NULL changes nothing
 * @return 1, whatever happened; out of memory, the old directory stays
 *         and LUMO_ERR_OUT_OF_MEMORY is recorded
 * @since 0.1
 */
LUMO_EXPORT int lumo_cache_set_dir(lumo_conn_t *conn, const char *dir);

/**
 * Open both conversion directions between a character set and UTF-8:
 * from UTF-8 for records read, to UTF-8 for records submitted. Any
 * conversion set before is closed first.
 * @param conn    NULL gives 0
 * @param charset a name the platform's iconv knows; NULL fails like an
 *                unknown name
 * @return 1 with LUMO_ERR_OK stored; 0 with LUMO_ERR_INVALID_CHARSET
 *         stored (not logged) and no conversion active at all
 * @since 0.1
 */
LUMO_EXPORT int lumo_set_charset(lumo_conn_t *conn, const char *charset);

/**
 * Set the client name and version sent to the server (both copied). Any
 * text is stored, but a value holding a space or a control byte would
 * shift the greeting's values, so the greeting then refuses it with
 * LUMO_ERR_INVALID and sends nothing (see lumo_connect()).
 * @param conn    NULL is ignored
 * @param name    when either is NULL nothing changes
 * @param version when either is NULL nothing changes
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_client(lumo_conn_t *conn, const char *name, const char *version);

/**
 * Set the user's e-mail address, split at its first "@" into user and
 * host part (the host part keeps any further "@").
 * @param conn    NULL gives 0
 * @param address the address; NULL is rejected
 * @return 1, with lumo_errno() left as it was; 0 for a NULL address, one
 *         without "@", one with nothing before or after it, or one holding
 *         a space or a control byte (below 0x20, or 0x7F), with
 *         LUMO_ERR_EMAIL_INVALID recorded (logged at error level) and the
 *         old address kept
 * @since 0.1
 */
LUMO_EXPORT int lumo_set_email_address(lumo_conn_t *conn, const char *address);

/** Set the text-search fields (bit set of lumo_search_t). @since 0.1 */
LUMO_EXPORT void lumo_search_set_fields(lumo_conn_t *conn, unsigned int fields);
/** Set the text-search categories (bit set over lumo_cat_t). @since 0.1 */
LUMO_EXPORT void lumo_search_set_categories(lumo_conn_t *conn, unsigned int cats);

/**
 * Point the connection at a mirror site: server and port; for a PROTO_LUMOP
 * site HTTP and HTTPS off (the query path is kept), for any other protocol
 * value HTTP on with the site's query path, HTTPS kept as it was (never
 * turned off behind the caller's back). The submission path and the proxy
 * settings are not touched.
 * @param conn NULL gives LUMO_ERR_INVALID, stored nowhere
 * @param site read only; NULL is refused
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for a NULL site, a site without
 *         address, of PROTO_UNKNOWN, or a non-PROTO_LUMOP site without
 *         query path (the connection is then unchanged, the refusal not
 *         logged). The code is also stored in the connection.
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_set_site(lumo_conn_t *conn, const lumo_site_t *site);

/**
 * Start walking the site list that the connection's last sites command
 * filled.
 * @param conn NULL gives NULL
 * @return the first site, or NULL for an empty list. The site is owned by
 *         the list: valid until the next sites command or lumo_destroy();
 *         never destroy it
 * @since 0.1
 */
LUMO_EXPORT const lumo_site_t *lumo_first_site(lumo_conn_t *conn);
/**
 * Next site of the walk started by lumo_first_site(), borrowed likewise.
 * @param conn NULL gives NULL
 * @return the next site; NULL at the end, and again on every later call
 * @since 0.1
 */
LUMO_EXPORT const lumo_site_t *lumo_next_site(lumo_conn_t *conn);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_CONN_H */
