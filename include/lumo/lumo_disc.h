/*
 * Disc records and the CDDB disc ID.
 *
 * A disc owns the chain of its tracks. Text getters return the disc's own
 * pointer (valid until the field changes or the disc is destroyed), or
 * NULL when the text is missing; with the library flag LUMO_F_EMPTY_STR
 * they return "" instead of NULL, also for a NULL disc.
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

/** Free the disc, its texts and all its tracks. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_disc_destroy(lumo_disc_t *disc);

/**
 * Deep copy with cloned tracks, numbered 1 .. n.
 * @param disc not NULL
 * @return a new disc, or NULL when out of memory (also when only one of
 *         the tracks cannot be cloned)
 * @since 0.1
 */
LUMO_EXPORT lumo_disc_t *lumo_disc_clone(const lumo_disc_t *disc);

/**
 * Merge src into dst: scalars only where meaningful (not 0, category not
 * invalid), texts only where not NULL; tracks paired by position with
 * lumo_track_copy(), missing destination tracks added. When out of
 * memory the merge stops early; dst stays a valid disc.
 * @param dst, src not NULL
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_copy(lumo_disc_t *dst, const lumo_disc_t *src);

/**
 * Append a track and number it; the disc takes ownership.
 * @param disc, track not NULL
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_add_track(lumo_disc_t *disc, lumo_track_t *track);

/**
 * Track at a 0-based position; the iteration is not touched.
 * @param disc not NULL
 * @return the borrowed track, or NULL outside 0 .. count-1
 * @since 0.1
 */
LUMO_EXPORT lumo_track_t *lumo_disc_get_track(const lumo_disc_t *disc, int index);

/** Start the disc's own iteration. @param disc not NULL @return first track or NULL @since 0.1 */
LUMO_EXPORT lumo_track_t *lumo_disc_get_track_first(lumo_disc_t *disc);
/** Advance the iteration. @return next track, or NULL at (and after) the end @since 0.1 */
LUMO_EXPORT lumo_track_t *lumo_disc_get_track_next(lumo_disc_t *disc);

/**
 * Compute and store the CDDB disc ID from the track offsets and the disc
 * length. Uses (and exhausts) the disc's iteration.
 * @param disc not NULL
 * @return 1; it cannot fail
 * @since 0.1
 */
LUMO_EXPORT int lumo_disc_calc_discid(lumo_disc_t *disc);

/**
 * Print the disc and its tracks on standard output; missing texts print as
 * "NULL", a category outside 0 .. 11 is named "invalid" with its number.
 * @param disc not NULL
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_print(lumo_disc_t *disc);

/**
 * Convert genre, title, artist, extended data and every track's texts.
 * @param cd   descriptor; (iconv_t)0 converts nothing
 * @param disc not NULL
 * @return 1 on success; 0 at the first failed text (see lumo_track_iconv())
 * @since 0.1
 */
LUMO_EXPORT int lumo_disc_iconv(iconv_t cd, lumo_disc_t *disc);

/** CDDB disc ID; 0 unknown or NULL. @since 0.1 */
LUMO_EXPORT uint32_t lumo_disc_get_discid(const lumo_disc_t *disc);
/** Set the disc ID. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_discid(lumo_disc_t *disc, uint32_t discid);

/** Category; LUMO_CAT_INVALID for NULL. @since 0.1 */
LUMO_EXPORT lumo_cat_t lumo_disc_get_category(const lumo_disc_t *disc);
/** Set the category; the value is stored unchecked. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_category(lumo_disc_t *disc, lumo_cat_t category);

/** Category word from LUMO_CATEGORY; NULL (or "") for NULL or a value out of range. @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_category_str(const lumo_disc_t *disc);
/**
 * Set genre and category from a word: the genre becomes a copy of the
 * word; the category is the entry of LUMO_CATEGORY equal to it (exact
 * case), else LUMO_CAT_MISC.
 * @param disc NULL is ignored
 * @param name not NULL
 * @since 0.1
 */
LUMO_EXPORT void lumo_disc_set_category_str(lumo_disc_t *disc, const char *name);

/** Disc length in seconds (lead-in included); 0 unknown or NULL. @since 0.1 */
LUMO_EXPORT uint32_t lumo_disc_get_length(const lumo_disc_t *disc);
/** Set the disc length. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_length(lumo_disc_t *disc, uint32_t seconds);

/** Record revision; 0 none or NULL. @since 0.1 */
LUMO_EXPORT uint32_t lumo_disc_get_revision(const lumo_disc_t *disc);
/** Set the revision. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_revision(lumo_disc_t *disc, uint32_t revision);

/** Year of release; 0 unknown or NULL. @since 0.1 */
LUMO_EXPORT uint32_t lumo_disc_get_year(const lumo_disc_t *disc);
/** Set the year. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_year(lumo_disc_t *disc, uint32_t year);

/** Number of tracks; -1 for NULL. @since 0.1 */
LUMO_EXPORT int32_t lumo_disc_get_track_count(const lumo_disc_t *disc);

/** Free-form genre, or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_genre(const lumo_disc_t *disc);
/** Replace the genre with a copy; NULL clears it; NULL disc ignored. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_genre(lumo_disc_t *disc, const char *genre);

/** Disc title, or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_title(const lumo_disc_t *disc);
/** Replace the title with a copy; NULL clears it. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_title(lumo_disc_t *disc, const char *title);
/** Append to the title; a NULL disc or text is ignored. @since 0.1 */
LUMO_EXPORT void lumo_disc_append_title(lumo_disc_t *disc, const char *text);

/** Disc artist, or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_artist(const lumo_disc_t *disc);
/** Replace the artist with a copy; NULL clears it. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_artist(lumo_disc_t *disc, const char *artist);
/** Append to the artist. @since 0.1 */
LUMO_EXPORT void lumo_disc_append_artist(lumo_disc_t *disc, const char *text);

/** Extended disc data, or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_disc_get_ext_data(const lumo_disc_t *disc);
/** Replace the extended data with a copy; NULL clears it. @since 0.1 */
LUMO_EXPORT void lumo_disc_set_ext_data(lumo_disc_t *disc, const char *data);
/** Append to the extended data. @since 0.1 */
LUMO_EXPORT void lumo_disc_append_ext_data(lumo_disc_t *disc, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_DISC_H */
