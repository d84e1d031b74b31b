/*
 * Disc records and the CDDB disc ID.
 *
 * A disc owns the chain of its tracks (see lumo_track.h) and frees them
 * with itself; tracks stay on it, in the order added, until then.
 * Borrowed track pointers stay valid until the disc is destroyed.
 *
 * Accessors, told once:
 * - Numeric getters return the field, or 0 for a NULL disc (the category
 *   getter LUMO_CAT_INVALID, the track count -1); setters on a NULL disc
 *   do nothing. 0 means unknown for disc ID, length, revision and year.
 * - Text getters return the disc's own pointer, valid until the field is
 *   set, appended to or converted, or the disc is destroyed. For a
 *   missing text, and for a NULL disc, they return NULL, or "" when the
 *   library flag LUMO_F_EMPTY_STR is set.
 * - Text setters store a copy; a NULL text clears the field. Appenders add
 *   to the field (a missing one counts as empty); a NULL text is ignored.
 *   Both do nothing for a NULL disc and leave the field unchanged when out
 *   of memory.
 *
 * Records have no error code: failures show only in the result. Every
 * function accepts a NULL disc and does nothing with it, returning the
 * neutral value its documentation names (NULL, 0, -1).
 *
 * The disc has one track iteration of its own (lumo_disc_get_track_first(),
 * lumo_disc_get_track_next()), which lumo_disc_calc_discid() restarts and
 * exhausts. The other functions here walk the chain and leave it alone.
 */
#ifndef LUMO_DISC_H
#define LUMO_DISC_H

#include <iconv.h>
#include <stdint.h>

#include "lumo_track.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The CDDB categories; LUMO_CATEGORY holds their protocol words. */
typedef enum {
    LUMO_CAT_DATA = 0,
    LUMO_CAT_FOLK = 1,
    LUMO_CAT_JAZZ = 2,
    LUMO_CAT_MISC = 3,
    LUMO_CAT_ROCK = 4,
    LUMO_CAT_COUNTRY = 5,
    LUMO_CAT_BLUES = 6,
    LUMO_CAT_NEWAGE = 7,
    LUMO_CAT_REGGAE = 8,
    LUMO_CAT_CLASSICAL = 9,
    LUMO_CAT_SOUNDTRACK = 10,
    LUMO_CAT_INVALID = 11,
    LUMO_CAT_LAST = 12 /**< count of values */
} lumo_cat_t;

/** "data" .. "soundtrack", "invalid", indexed by lumo_cat_t (12 entries). */
LUMO_EXPORT extern const char *const LUMO_CATEGORY[LUMO_CAT_LAST];

/**
 * Create a disc: category LUMO_CAT_INVALID, everything else 0 or NULL.
 * @return the disc, or NULL when out of memory (logged at critical level);
 *         release with lumo_disc_destroy()
 * @since 0.1
 */
LUMO_EXPORT lumo_disc_t *lumo_disc_new(void);

/**
 * Free the disc, its texts and all its tracks.
 * @param disc NULL is ignored
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_destroy(lumo_disc_t *disc);

/**
 * Deep copy with cloned tracks, numbered 1 .. n; the copy's iteration is
 * not started.
 * @param disc the disc; NULL gives NULL
 * @return a new disc, released with lumo_disc_destroy(); NULL for NULL and
 *         when out of memory, also when only one of the tracks cannot be
 *         cloned
 * @since 0.1
 */
LUMO_EXPORT lumo_disc_t *lumo_disc_clone(const lumo_disc_t *disc);

/**
 * Merge src into dst: scalars only where meaningful (not 0, category not
 * LUMO_CAT_INVALID), texts only where not NULL; tracks paired by position
 * with lumo_track_copy(), missing destination tracks added, surplus ones
 * kept. When out of memory some fields may stay uncopied; dst stays a
 * valid disc.
 * @param dst the disc merged into; NULL: nothing happens
 * @param src the disc merged from; NULL: nothing happens
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_copy(lumo_disc_t *dst, const lumo_disc_t *src);

/**
 * Append a track and number it; the disc takes ownership.
 * @param disc  the disc; NULL: nothing happens and the caller keeps the
 *              track
 * @param track a free-standing track (from lumo_track_new() or
 *              lumo_track_clone()); NULL, or a track already on a disc,
 *              is ignored
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_add_track(lumo_disc_t *disc, lumo_track_t *track);

/**
 * Track at a 0-based position; the iteration is not touched.
 * @param disc  the disc; NULL gives NULL
 * @param index position, 0 .. count-1
 * @return the borrowed track, or NULL outside 0 .. count-1
 * @since 0.1
 */
LUMO_EXPORT lumo_track_t *lumo_disc_get_track(const lumo_disc_t *disc, int index);

/**
 * Start the disc's own iteration.
 * @param disc the disc; NULL gives NULL
 * @return the first track (borrowed), or NULL for a disc without tracks
 * @since 0.1
 */
LUMO_EXPORT lumo_track_t *lumo_disc_get_track_first(lumo_disc_t *disc);
/**
 * Advance the disc's own iteration.
 * @param disc the disc; NULL gives NULL
 * @return the next track (borrowed); NULL at the end, and again on every
 *         later call until the iteration is restarted
 * @since 0.1
 */
LUMO_EXPORT lumo_track_t *lumo_disc_get_track_next(lumo_disc_t *disc);

/**
 * Compute and store the CDDB disc ID from the track offsets and the disc
 * length, so set those first. An unknown offset counts as 0 seconds; a
 * disc without tracks gets ID 0. Uses (and exhausts) the disc's iteration.
 * @param disc the disc; NULL gives 0
 * @return 1; 0 only for NULL
 * @since 0.1
 */
LUMO_EXPORT int lumo_disc_calc_discid(lumo_disc_t *disc);

/**
 * Print the disc and its tracks (lumo_track_print()) on standard output;
 * missing texts print as "NULL", a category outside 0 .. 11 is named
 * "invalid" with its number.
 * @param disc the disc; NULL prints nothing
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_print(lumo_disc_t *disc);

/**
 * Convert genre, title, artist, extended data and then every track's
 * texts with lumo_str_iconv(). The category is never converted; nothing
 * is logged.
 * @param cd   an open descriptor; (iconv_t)0 converts nothing; the
 *             failure value (iconv_t)-1 gives 0 and converts nothing
 * @param disc the disc; NULL gives 0
 * @return 1 on success or for (iconv_t)0; 0 for NULL and at the first
 *         failed text
 *         (see lumo_track_iconv())
 * @since 0.1
 */
LUMO_EXPORT int lumo_disc_iconv(iconv_t cd, lumo_disc_t *disc);

/** CDDB disc ID. @since 0.1 */
LUMO_EXPORT uint32_t lumo_disc_get_discid(const lumo_disc_t *disc);
/** Set the disc ID. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_discid(lumo_disc_t *disc, uint32_t discid);

/** Category as stored, possibly outside lumo_cat_t. @since 0.1 */
LUMO_EXPORT lumo_cat_t lumo_disc_get_category(const lumo_disc_t *disc);
/** Set the category; the value is stored unchecked. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_category(lumo_disc_t *disc, lumo_cat_t category);

/**
 * Category word: the static entry of LUMO_CATEGORY for the category
 * ("invalid" for LUMO_CAT_INVALID).
 * @param disc NULL is handled as a missing text
 * @return the word; for NULL or a value outside 0 .. 11, NULL (or "" with
 *         LUMO_F_EMPTY_STR)
 * @since 0.1
 */
LUMO_EXPORT const char *lumo_disc_get_category_str(const lumo_disc_t *disc);
/**
 * Set genre and category from a word: the genre becomes a copy of the
 * word; the category is the entry of LUMO_CATEGORY equal to it (exact
 * case, "invalid" included), else LUMO_CAT_MISC. When out of memory
 * nothing changes.
 * @param disc NULL is ignored
 * @param name NULL is ignored
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_set_category_str(lumo_disc_t *disc, const char *name);

/** Disc length in seconds, lead-in included. @since 0.1 */
LUMO_EXPORT uint32_t lumo_disc_get_length(const lumo_disc_t *disc);
/** Set the disc length. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_length(lumo_disc_t *disc, uint32_t seconds);

/** Record revision. @since 0.1 */
LUMO_EXPORT uint32_t lumo_disc_get_revision(const lumo_disc_t *disc);
/** Set the revision. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_revision(lumo_disc_t *disc, uint32_t revision);

/** Year of release. @since 0.1 */
LUMO_EXPORT uint32_t lumo_disc_get_year(const lumo_disc_t *disc);
/** Set the year. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_year(lumo_disc_t *disc, uint32_t year);

/** Number of tracks; -1 for NULL. @since 0.1 */
LUMO_EXPORT int32_t lumo_disc_get_track_count(const lumo_disc_t *disc);

/** Free-form genre (text getter). @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_genre(const lumo_disc_t *disc);
/** Set the genre (text setter); the category is not changed. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_genre(lumo_disc_t *disc, const char *genre);

/** Disc title (text getter). @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_title(const lumo_disc_t *disc);
/** Set the title (text setter). @since 0.1 */
LUMO_EXPORT void lumo_disc_set_title(lumo_disc_t *disc, const char *title);
/** Append to the title (appender). @since 0.1 */
LUMO_EXPORT void lumo_disc_append_title(lumo_disc_t *disc, const char *text);

/** Disc artist (text getter). @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_artist(const lumo_disc_t *disc);
/** Set the artist (text setter). @since 0.1 */
LUMO_EXPORT void lumo_disc_set_artist(lumo_disc_t *disc, const char *artist);
/** Append to the artist (appender). @since 0.1 */
LUMO_EXPORT void lumo_disc_append_artist(lumo_disc_t *disc, const char *text);

/** Extended disc data (text getter). @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_ext_data(const lumo_disc_t *disc);
/** Set the extended data (text setter). @since 0.1 */
LUMO_EXPORT void lumo_disc_set_ext_data(lumo_disc_t *disc, const char *data);
/** Append to the extended data (appender). @since 0.1 */
LUMO_EXPORT void lumo_disc_append_ext_data(lumo_disc_t *disc, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_DISC_H */
