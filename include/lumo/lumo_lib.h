/*
 * Library start-up and shutdown, the process-wide flag word, character-set
 * conversion of one text, and base64.
 *
 * lumo_new() starts the library on first use, so applications need not
 * call liblumo_init() themselves; call liblumo_shutdown() last.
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
 * The library's own connection for the text search, configured for the
 * public service's web search page; NULL while the library is not started
 * (or if it could not be created). Owned by the library.
 */
LUMO_EXPORT extern lumo_conn_t *lumo_search_conn;

/**
 * Start the library once: compile the pattern table and create
 * lumo_search_conn. Further calls do nothing until liblumo_shutdown().
 * A pattern that fails to compile is reported through the log.
 * @since 0.1
 */
LUMO_EXPORT void liblumo_init(void);

/**
 * Release what liblumo_init() created. Does nothing when not started. The
 * flag word and the log settings survive. No command may run afterwards
 * until the library is started again.
 * @since 0.1
 */
LUMO_EXPORT void liblumo_shutdown(void);

/** The flag word. @since 0.1 */
LUMO_EXPORT uint32_t liblumo_flags(void);
/** Set the given bits of the flag word. @since 0.1 */
LUMO_EXPORT void liblumo_set_flags(uint32_t flags);
/** Clear the given bits of the flag word. @since 0.1 */
LUMO_EXPORT void liblumo_reset_flags(uint32_t flags);

/**
 * Convert one NUL-terminated text.
 * @param cd  an open conversion descriptor
 * @param in  input text, not NULL
 * @param out receives a newly allocated text, released with free()
 * @return 1 on success; 0 on an invalid or incomplete input sequence or
 *         when out of memory, with *out untouched
 * @since 0.1
 */
LUMO_EXPORT int lumo_str_iconv(iconv_t cd, const char *in, char **out);

/**
 * Base64 (RFC 4648, with padding, no line breaks) of a NUL-terminated text.
 * @param out buffer of at least 4 * ceil(strlen(in) / 3) + 1 bytes
 * @param in  input text, not NULL
 * @since 0.1
 */
LUMO_EXPORT void lumo_b64_encode(char *out, const char *in);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_LIB_H */
