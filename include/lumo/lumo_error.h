/*
 * Error codes and logging.
 *
 * Connection operations record a lumo_error_t in the connection they ran
 * on (read it with lumo_errno()) and, as a rule, log the code's message
 * through lumo_log(); site operations return the code instead. Every
 * library message passes through lumo_log() to the current handler. The
 * default handler prints "name: message" (name "debug" .. "critical") on
 * standard error for levels 1 .. 5 at or above the minimum level
 * (initially LUMO_LOG_WARN). The log settings are process-wide and
 * survive liblumo_shutdown().
 */
#ifndef LUMO_ERROR_H
#define LUMO_ERROR_H

#include <stdio.h>

#include "lumo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Result codes; each has a fixed English message (lumo_error_str()). */
typedef enum {
    LUMO_ERR_OK = 0,                /**< "ok" */
    LUMO_ERR_OUT_OF_MEMORY = 1,     /**< "out of memory" */
    LUMO_ERR_LINE_SIZE = 2,         /**< "internal buffer too small" */
    LUMO_ERR_NOT_IMPLEMENTED = 3,   /**< "feature not implemented" */
    LUMO_ERR_UNKNOWN = 4,           /**< "problem unknown" */
    LUMO_ERR_SERVER_ERROR = 5,      /**< "server error" */
    LUMO_ERR_UNKNOWN_HOST_NAME = 6, /**< "unknown host name" */
    LUMO_ERR_CONNECT = 7,           /**< "connection error" */
    LUMO_ERR_PERMISSION_DENIED = 8, /**< "permission denied" */
    LUMO_ERR_NOT_CONNECTED = 9,     /**< "not connected" */
    LUMO_ERR_UNEXPECTED_EOF = 10,   /**< "unexpected end-of-file" */
    LUMO_ERR_INVALID_RESPONSE = 11, /**< "invalid response data" */
    LUMO_ERR_DISC_NOT_FOUND = 12,   /**< "disc not found" */
    LUMO_ERR_DATA_MISSING = 13,     /**< "command data missing" */
    LUMO_ERR_TRACK_NOT_FOUND = 14,  /**< "track not found" */
    LUMO_ERR_REJECTED = 15,         /**< "posted data rejected" */
    LUMO_ERR_EMAIL_INVALID = 16,    /**< "submit e-mail address invalid" */
    LUMO_ERR_INVALID_CHARSET = 17,  /**< "invalid character set or unsupported conversion" */
    LUMO_ERR_ICONV_FAIL = 18,       /**< "character set conversion failed" */
    LUMO_ERR_PROXY_AUTH = 19,       /**< "proxy authentication failed" */
    LUMO_ERR_INVALID = 20,          /**< "invalid input parameter" */
    LUMO_ERR_TLS = 21,              /**< "secure connection failed" (since 0.2) */
    LUMO_ERR_INDEX = 22,            /**< "local index failed" (since 0.3) */
    LUMO_ERR_INDEX_BUSY = 23,       /**< "local index is being built" (since 0.3) */
    LUMO_ERR_LAST = 24              /**< count of codes; has no message */
} lumo_error_t;

/** Severity of a log message. */
typedef enum {
    LUMO_LOG_DEBUG = 1,    /**< traces of operations ("lumo_connect()") */
    LUMO_LOG_INFO = 2,     /**< free for applications */
    LUMO_LOG_WARN = 3,     /**< recoverable oddities */
    LUMO_LOG_ERROR = 4,    /**< a failure recorded in a connection */
    LUMO_LOG_CRITICAL = 5, /**< allocation failures, over-long lines */
    LUMO_LOG_NONE = 99     /**< as a minimum level only: print nothing */
} lumo_log_level_t;

/**
 * A log handler.
 * @param level   severity of the message
 * @param message formatted message; valid only during the call
 */
typedef void (*lumo_log_handler_t)(lumo_log_level_t level, const char *message);

/**
 * The fixed message of an error code.
 * @param code any value
 * @return a static text (never free it), or NULL for a code outside
 *         0 .. LUMO_ERR_INDEX_BUSY, LUMO_ERR_LAST included
 * @since 0.1
 */
LUMO_EXPORT const char *lumo_error_str(lumo_error_t code);

/**
 * Write "liblumo: error: <message>\n" for a code to a stream.
 * A code without a message is written as "unknown error code <n>".
 * @param stream output stream; NULL writes nothing
 * @param code   any value
 * @since 0.1
 */
LUMO_EXPORT void lumo_error_stream_print(FILE *stream, lumo_error_t code);

/**
 * Write "liblumo: error: <message>\n" for a code to standard error, as
 * lumo_error_stream_print() does.
 * @param code any value
 * @since 0.1
 */
LUMO_EXPORT void lumo_error_print(lumo_error_t code);

/**
 * Format a message (at most 1022 characters; longer ones are cut
 * silently) and hand it to the current handler.
 * @param level severity; any value reaches a custom handler, the default
 *              handler prints only levels 1 .. 5 at or above the minimum
 * @param fmt   printf-style format; NULL logs nothing
 * @since 0.1
 */
LUMO_EXPORT void lumo_log(lumo_log_level_t level, const char *fmt, ...) LUMO_PRINTF(2, 3);

/**
 * Set the process-wide minimum level of the default handler.
 * @param level stored unchecked; LUMO_LOG_NONE silences the default
 *              handler. Custom handlers receive every message whatever
 *              this level is.
 * @since 0.1
 */
LUMO_EXPORT void lumo_log_set_level(lumo_log_level_t level);

/**
 * Install a process-wide log handler; it receives every message, debug
 * messages included, whatever the minimum level.
 * @param handler the new handler, or NULL to restore the default handler
 * @return the previous handler (never NULL)
 * @since 0.1
 */
LUMO_EXPORT lumo_log_handler_t lumo_log_set_handler(lumo_log_handler_t handler);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_ERROR_H */
