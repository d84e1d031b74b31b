/*
 * Track records. A track is created free-standing, filled, and handed to
 * a disc with lumo_disc_add_track(); the disc then owns it.
 *
 * Text getters return the track's own pointer (valid until the field
 * changes or the track is destroyed), or NULL when the text is missing;
 * with the library flag LUMO_F_EMPTY_STR they return "" instead of NULL,
 * also for a NULL track.
 */
#ifndef LUMO_TRACK_H
#define LUMO_TRACK_H

#include <iconv.h>
#include <stdint.h>

#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Create a track: number, frame offset and length -1, no texts.
 * @return the track, or NULL when out of memory (logged at critical level);
 *         release with lumo_track_destroy() unless it is added to a disc
 * @since 0.1
 */
LUMO_EXPORT lumo_track_t *lumo_track_new(void);

/** Free a track and its texts; does not unlink it from a disc. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_track_destroy(lumo_track_t *track);

/**
 * Deep copy of number, offset, length and texts, on no disc.
 * @param track not NULL
 * @return a new track, or NULL when out of memory
 * @since 0.1
 */
LUMO_EXPORT lumo_track_t *lumo_track_clone(const lumo_track_t *track);

/**
 * Merge: copy number, offset and length where the source's value is not
 * -1, and each text where the source's text is not NULL. Links are kept.
 * @param dst, src not NULL
 * @since 0.1
 */
LUMO_EXPORT void lumo_track_copy(lumo_track_t *dst, const lumo_track_t *src);

/** Print the track's fields on standard output. @param track not NULL @since 0.1 */
LUMO_EXPORT void lumo_track_print(lumo_track_t *track);

/** 1-based position on its disc; -1 on no disc or for NULL. @since 0.1 */
LUMO_EXPORT int32_t lumo_track_get_number(const lumo_track_t *track);

/** Start frame (75 per second, lead-in included); -1 unknown or NULL. @since 0.1 */
LUMO_EXPORT int32_t lumo_track_get_frame_offset(const lumo_track_t *track);
/** Set the start frame. NULL is ignored. @since 0.1 */
LUMO_EXPORT void lumo_track_set_frame_offset(lumo_track_t *track, int32_t offset);

/**
 * Length in seconds. An unknown length is derived from the next track's
 * offset, or for the last track from the disc length, and then kept.
 * @return the length, or -1 when unknown and not derivable, or for NULL
 * @since 0.1
 */
LUMO_EXPORT int32_t lumo_track_get_length(lumo_track_t *track);

/**
 * Set the length in seconds; a negative length or NULL is ignored. On a
 * disc, a track without offset gets one: 150 for the first track, else
 * the previous offset plus the previous length times 75.
 * @since 0.1
 */
LUMO_EXPORT void lumo_track_set_length(lumo_track_t *track, int32_t seconds);

/** Track title, or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_track_get_title(const lumo_track_t *track);
/** Replace the title with a copy; NULL clears it; NULL track ignored. @since 0.1 */
LUMO_EXPORT void lumo_track_set_title(lumo_track_t *track, const char *title);
/** Append to the title; a NULL track or text is ignored. @since 0.1 */
LUMO_EXPORT void lumo_track_append_title(lumo_track_t *track, const char *text);

/**
 * Track artist; without one, the artist of the track's disc (unless the
 * flag LUMO_F_NO_TRACK_ARTIST is set), else NULL.
 * @since 0.1
 */
LUMO_EXPORT const char *lumo_track_get_artist(const lumo_track_t *track);
/** Replace the artist with a copy; NULL clears it. @since 0.1 */
LUMO_EXPORT void lumo_track_set_artist(lumo_track_t *track, const char *artist);
/** Append to the artist. @since 0.1 */
LUMO_EXPORT void lumo_track_append_artist(lumo_track_t *track, const char *text);

/** Extended track data, or NULL. @since 0.1 */
LUMO_EXPORT const char *lumo_track_get_ext_data(const lumo_track_t *track);
/** Replace the extended data with a copy; NULL clears it. @since 0.1 */
LUMO_EXPORT void lumo_track_set_ext_data(lumo_track_t *track, const char *data);
/** Append to the extended data. @since 0.1 */
LUMO_EXPORT void lumo_track_append_ext_data(lumo_track_t *track, const char *text);

/**
 * Convert title, artist and extended data with a conversion descriptor.
 * @param cd    descriptor; (iconv_t)0 (no character set) converts nothing
 * @param track not NULL
 * @return 1 on success; 0 at the first failed text (earlier texts stay
 *         converted, that one and later ones keep their old value)
 * @since 0.1
 */
LUMO_EXPORT int lumo_track_iconv(iconv_t cd, lumo_track_t *track);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_TRACK_H */
