/*
 * Library start-up and shutdown, the process-wide flag word, character-set
 * conversion of one text, and base64.
 *
 * lumo_new() starts the library on first use, so applications need not
 * call liblumo_init() themselves; call liblumo_shutdown() last. None of
 * these functions records an error code.
 */
#ifndef LUMO_LIB_H
#define LUMO_LIB_H

#include <iconv.h>
#include <stdint.h>

#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Bits of the flag word. */
typedef enum {
    LUMO_F_EMPTY_STR = 1,      /**< text getters return "" instead of NULL */
    LUMO_F_NO_TRACK_ARTIST = 2 /**< a track does not report its disc's artist */
} lumo_flag_t;

/**
 * Where the text search goes: the server name, port and query path of
 * this connection (the public service's web search page by default) are
 * read by every lumo_search(), which runs on a link of the caller's own
 * with the caller's proxy, time-out and HTTPS setting; its other settings
 * are not used.
 * NULL while the library is not started (or if it could not be created).
 * Owned by the library: never destroy it. Change it only while no
 * search runs.
 */
LUMO_EXPORT extern lumo_conn_t *lumo_search_conn;

/**
 * Start the library once: compile the pattern table and create
 * lumo_search_conn. Further calls do nothing until liblumo_shutdown().
 * A pattern that fails to compile, or a search connection that cannot be
 * created, is reported through the log at critical level; the library
 * then still counts as started.
 * @since 0.1
 */
LUMO_EXPORT void liblumo_init(void);

/**
 * Release the pattern table and lumo_search_conn. Does nothing when not
 * started. The flag word and the log settings survive. No command may run
 * afterwards until the library is started again (by liblumo_init() or
 * lumo_new()), and no other thread may be using the library while it runs.
 * @since 0.1
 */
LUMO_EXPORT void liblumo_shutdown(void);

/**
 * The process-wide flag word (bits of lumo_flag_t); initially 0.
 * @return the flag word
 * @since 0.1
 */
LUMO_EXPORT uint32_t liblumo_flags(void);
/**
 * Set bits of the flag word.
 * @param flags bits to set, unchecked against lumo_flag_t
 * @since 0.1
 */
LUMO_EXPORT void liblumo_set_flags(uint32_t flags);
/**
 * Clear bits of the flag word.
 * @param flags bits to clear
 * @since 0.1
 */
LUMO_EXPORT void liblumo_reset_flags(uint32_t flags);

/**
 * Convert one NUL-terminated text. The descriptor's shift state is neither
 * reset nor flushed.
 * @param cd  an open conversion descriptor; (iconv_t)0 and (iconv_t)-1
 *            give 0
 * @param in  input text; "" gives ""; NULL gives 0
 * @param out receives a newly allocated text, which the caller releases
 *            with free(); NULL gives 0
 * @return 1 on success; 0 for a NULL or failed descriptor or argument, on
 *         an invalid or incomplete input sequence or when out of memory,
 *         with *out untouched (nothing is logged)
 * @since 0.1
 */
LUMO_EXPORT int lumo_str_iconv(iconv_t cd, const char *in, char **out);

/**
 * Write the base64 (RFC 4648, with padding, no line breaks) of a
 * NUL-terminated text; it cannot fail.
 * @param out receives the NUL-terminated result and must hold at least
 *            4 * ceil(strlen(in) / 3) + 1 bytes; NULL writes nothing
 * @param in  input text; "" and NULL give ""
 * @since 0.1
 */
LUMO_EXPORT void lumo_b64_encode(char *out, const char *in);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_LIB_H */
