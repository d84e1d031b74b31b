/*
 * The connection object: the handle through which a program uses the
 * library, holding the server and proxy settings, protocol choice,
 * time-out, client identification, e-mail address, cache settings,
 * character-set pair, result lists and the error code of the last
 * operation (lumo_errno()).
 *
 * String getters return the connection's own pointer, valid until the
 * field is set again or the connection is destroyed; for a NULL handle or
 * an unset field they return NULL, or "" when the library flag
 * LUMO_F_EMPTY_STR is set. Unless a function says otherwise the handle
 * and text arguments must not be NULL.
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
 * Create a connection with the library's defaults (public server on port
 * 888, text protocol, time-out 10 s, cache on under $HOME/.ridazuviz).
 * Starts the library on first use.
 * @return the handle, or NULL when out of memory (logged at critical level);
 *         release with lumo_destroy()
 * @since 0.1
 */
LUMO_EXPORT lumo_conn_t *lumo_new(void);

/** Close any open link and release the connection. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_destroy(lumo_conn_t *conn);

/** Error code of the last operation; LUMO_ERR_INVALID for NULL. @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_errno(const lumo_conn_t *conn);

/** Host name of the CDDB server. @since 0.1 */
LUMO_EXPORT const char *lumo_get_server_name(const lumo_conn_t *conn);
/** Set the server host name (copied). @since 0.1 */
LUMO_EXPORT void lumo_set_server_name(lumo_conn_t *conn, const char *name);
/** TCP port of the server; 0 for NULL. @since 0.1 */
LUMO_EXPORT unsigned int lumo_get_server_port(const lumo_conn_t *conn);
/** Set the server port; any value is accepted. @since 0.1 */
LUMO_EXPORT void lumo_set_server_port(lumo_conn_t *conn, int port);

/** Time-out in seconds; 0 for NULL. @since 0.1 */
LUMO_EXPORT unsigned int lumo_get_timeout(const lumo_conn_t *conn);
/** Set the time-out for resolving, connecting, and each read or write. NULL is ignored. @since 0.1
 */
LUMO_EXPORT void lumo_set_timeout(lumo_conn_t *conn, unsigned int seconds);

/**
 * Set the size of the line buffer, the bound of every line read (cut at
 * size - 1 bytes) and of every command formatted.
 * @param size at least 2; a smaller size is refused and the buffer stays
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_buf_size(lumo_conn_t *conn, unsigned int size);

/** Path of the server's query script (HTTP). @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_path_query(const lumo_conn_t *conn);
/** Set the query path (copied). @since 0.1 */
LUMO_EXPORT void lumo_set_http_path_query(lumo_conn_t *conn, const char *path);
/** Path of the server's submission script. @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_path_submit(const lumo_conn_t *conn);
/** Set the submission path (copied). @since 0.1 */
LUMO_EXPORT void lumo_set_http_path_submit(lumo_conn_t *conn, const char *path);

/** Whether commands travel as HTTP requests; 0 for NULL. @since 0.1 */
LUMO_EXPORT unsigned int lumo_is_http_enabled(const lumo_conn_t *conn);
/** Send commands as HTTP requests. @since 0.1 */
LUMO_EXPORT void lumo_http_enable(lumo_conn_t *conn);
/** Speak the CDDB text protocol; the proxy flag is kept. @since 0.1 */
LUMO_EXPORT void lumo_http_disable(lumo_conn_t *conn);
/** Whether links go to the HTTP proxy; 0 for NULL. @since 0.1 */
LUMO_EXPORT unsigned int lumo_is_http_proxy_enabled(const lumo_conn_t *conn);
/** Use the HTTP proxy; also turns HTTP on. @since 0.1 */
LUMO_EXPORT void lumo_http_proxy_enable(lumo_conn_t *conn);
/** Stop using the proxy; HTTP stays on. @since 0.1 */
LUMO_EXPORT void lumo_http_proxy_disable(lumo_conn_t *conn);

/** Host name of the HTTP proxy, or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_proxy_server_name(const lumo_conn_t *conn);
/** Set the proxy host name (copied). @since 0.1 */
LUMO_EXPORT void lumo_set_http_proxy_server_name(lumo_conn_t *conn, const char *name);
/** Port of the HTTP proxy (default 8080); 0 for NULL. @since 0.1 */
LUMO_EXPORT unsigned int lumo_get_http_proxy_server_port(const lumo_conn_t *conn);
/** Set the proxy port; any value is accepted. @since 0.1 */
LUMO_EXPORT void lumo_set_http_proxy_server_port(lumo_conn_t *conn, int port);

/** Proxy user name as last set by lumo_set_http_proxy_username(), or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_proxy_username(const lumo_conn_t *conn);
/** Proxy password as last set by lumo_set_http_proxy_password(), or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_get_http_proxy_password(const lumo_conn_t *conn);
/**
 * Set the proxy user name (copied; NULL unsets it) and rebuild the proxy
 * authorization from the stored user name and password.
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_http_proxy_username(lumo_conn_t *conn, const char *username);
/** Set the proxy password; as lumo_set_http_proxy_username(). @since 0.1 */
LUMO_EXPORT void lumo_set_http_proxy_password(lumo_conn_t *conn, const char *password);
/**
 * Build the proxy authorization from a user name and password (either may
 * be NULL) without storing them: the user-name and password getters then
 * report an unset field.
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_http_proxy_credentials(lumo_conn_t *conn, const char *username,
                                                 const char *password);
/**
 * Copy the proxy host, port and authorization of src onto dst and enable
 * the proxy there, only when src has its proxy enabled.
 * @since 0.1
 */
LUMO_EXPORT void lumo_clone_proxy(lumo_conn_t *dst, const lumo_conn_t *src);

/** Cache mode; CACHE_OFF for NULL. @since 0.1 */
LUMO_EXPORT lumo_cache_mode_t lumo_cache_mode(const lumo_conn_t *conn);
/** Cache first, then the server. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_cache_enable(lumo_conn_t *conn);
/** Use the cache alone. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_cache_only(lumo_conn_t *conn);
/** Never use the cache. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_cache_disable(lumo_conn_t *conn);
/** Cache root directory, or NULL when unset or for NULL (LUMO_F_EMPTY_STR does not apply). @since
 * 0.1 */
LUMO_EXPORT const char *lumo_cache_get_dir(const lumo_conn_t *conn);
/**
 * Set the cache root directory. A leading "~" is replaced by $HOME; with
 * "~" and no HOME the directory becomes unset (cache operations then fail).
 * @param dir NULL changes nothing
 * @return 1
 * @since 0.1
 */
LUMO_EXPORT int lumo_cache_set_dir(lumo_conn_t *conn, const char *dir);

/**
 * Open both conversion directions between a character set and UTF-8.
 * @param charset a name the platform's iconv knows
 * @return 1 on success; 0 with LUMO_ERR_INVALID_CHARSET in the connection
 *         and no conversion active at all
 * @since 0.1
 */
LUMO_EXPORT int lumo_set_charset(lumo_conn_t *conn, const char *charset);

/**
 * Client name and version sent to the server.
 * @param name, version when either is NULL nothing changes
 * @since 0.1
 */
LUMO_EXPORT void lumo_set_client(lumo_conn_t *conn, const char *name, const char *version);

/**
 * Set the user's e-mail address, split at its first "@".
 * @return 1; 0 for NULL, no "@", or nothing before or after it, with
 *         LUMO_ERR_EMAIL_INVALID recorded and the old address kept
 * @since 0.1
 */
LUMO_EXPORT int lumo_set_email_address(lumo_conn_t *conn, const char *address);

/** Set the text-search fields (bit set of lumo_search_t). @since 0.1 */
LUMO_EXPORT void lumo_search_set_fields(lumo_conn_t *conn, unsigned int fields);
/** Set the text-search categories (bit set over lumo_cat_t). @since 0.1 */
LUMO_EXPORT void lumo_search_set_categories(lumo_conn_t *conn, unsigned int cats);

/**
 * Point the connection at a mirror site: server, port, protocol and, for
 * HTTP sites, the query path.
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for a NULL handle or site, a site
 *         without address, of PROTO_UNKNOWN, or an HTTP site without query
 *         path (the connection is then unchanged); the code is also
 *         stored in the connection
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_set_site(lumo_conn_t *conn, const lumo_site_t *site);

/** First site of the last site list (borrowed), or NULL. @since 0.1 */
LUMO_EXPORT const lumo_site_t *lumo_first_site(lumo_conn_t *conn);
/** Next site of the last site list (borrowed), or NULL at the end. @since 0.1 */
LUMO_EXPORT const lumo_site_t *lumo_next_site(lumo_conn_t *conn);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_CONN_H */
