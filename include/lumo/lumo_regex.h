/*
 * The pattern table through which every server and cache line is
 * recognised: fourteen POSIX extended regular expressions, compiled once
 * by liblumo_init() and released by liblumo_shutdown(). The handles are
 * owned by the library; match against them with regexec(), passing at
 * least the number of slots given for each. A handle is NULL while its
 * pattern is not compiled; never match against a NULL handle.
 *
 * The sub-match helpers take the matched line s, the regmatch_t array
 * that regexec() filled, and a sub-match number idx below the slots
 * passed to regexec(); an idx at or above them cannot be checked. A NULL
 * s or matches, or a negative idx, gives the helper's failure result
 * (NULL, 0 or 0.0). A sub-match that did not take part, or that starts
 * beyond the end of s, reads as empty; one that ends beyond it is cut
 * there.
 */
#ifndef LUMO_REGEX_H
#define LUMO_REGEX_H

#include <regex.h>
#include <stdint.h>

#include "lumo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

LUMO_EXPORT extern regex_t *REGEX_TRACK_FRAME_OFFSETS; /**< "# Track frame offsets:" */
LUMO_EXPORT extern regex_t *REGEX_TRACK_FRAME_OFFSET;  /**< "#  150", 2 slots */
LUMO_EXPORT extern regex_t *REGEX_DISC_LENGTH;         /**< "# Disc length: N seconds", 2 slots */
LUMO_EXPORT extern regex_t *REGEX_DISC_REVISION;       /**< "# Revision: N", 2 slots */
LUMO_EXPORT extern regex_t *REGEX_DISC_TITLE;          /**< "DTITLE=", 5 slots */
LUMO_EXPORT extern regex_t *REGEX_DISC_YEAR;           /**< "DYEAR=", 2 slots */
LUMO_EXPORT extern regex_t *REGEX_DISC_GENRE;          /**< "DGENRE=", 2 slots */
LUMO_EXPORT extern regex_t *REGEX_DISC_EXT;            /**< "EXTD=", 2 slots */
LUMO_EXPORT extern regex_t *REGEX_TRACK_TITLE;         /**< "TTITLEn=", 6 slots */
LUMO_EXPORT extern regex_t *REGEX_TRACK_EXT;           /**< "EXTTn=", 3 slots */
LUMO_EXPORT extern regex_t *REGEX_PLAY_ORDER;          /**< "PLAYORDER=", 2 slots */
LUMO_EXPORT extern regex_t *REGEX_QUERY_MATCH;         /**< query match line, 7 slots */
LUMO_EXPORT extern regex_t *REGEX_SITE;                /**< site line, 10 slots */
LUMO_EXPORT extern regex_t *REGEX_TEXT_SEARCH;         /**< search result link, 11 slots */

/**
 * Compile all fourteen patterns (REG_EXTENDED), releasing any compiled
 * before. Called by liblumo_init(); a pattern that fails leaves its
 * handle NULL and is logged at critical level.
 * @since 0.1
 */
LUMO_EXPORT void lumo_regex_init(void);

/**
 * Release every compiled pattern and set the handles to NULL. Called by
 * liblumo_shutdown().
 * @since 0.1
 */
LUMO_EXPORT void lumo_regex_destroy(void);

/**
 * Copy one sub-match of a matched line.
 * @param s       the matched line
 * @param matches the array filled by regexec()
 * @param idx     sub-match number, below the slots passed to regexec()
 * @return a newly allocated text, which the caller releases with free();
 *         "" for a sub-match that did not take part; NULL for a NULL s or
 *         matches, a negative idx, or when out of memory
 * @since 0.1
 */
LUMO_EXPORT char *lumo_regex_get_string(const char *s, const regmatch_t *matches, int idx);

/**
 * Read a sub-match as a decimal int: leading white space, an optional
 * sign, digits up to the first non-digit.
 * @return the number; 0 without digits or for a bad argument; INT_MAX or
 *         INT_MIN when it does not fit
 * @since 0.1
 */
LUMO_EXPORT int lumo_regex_get_int(const char *s, const regmatch_t *matches, int idx);

/**
 * Read a sub-match as a hexadecimal number: leading white space, an
 * optional sign and "0x", digits up to the first non-digit.
 * @return the low 32 bits of the number (negated for "-"); 0 without
 *         digits or for a bad argument
 * @since 0.1
 */
LUMO_EXPORT uint32_t lumo_regex_get_hex(const char *s, const regmatch_t *matches, int idx);

/**
 * Read a sub-match as a decimal floating-point number from its start,
 * after leading white space and an optional sign.
 * @return the number; 0.0 when it holds none or for a bad argument
 * @since 0.1
 */
LUMO_EXPORT double lumo_regex_get_float(const char *s, const regmatch_t *matches, int idx);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_REGEX_H */
