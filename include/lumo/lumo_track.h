/*
 * Track records. A track is created free-standing, filled, and handed to
 * a disc with lumo_disc_add_track(); the disc then owns it, numbers it by
 * position, and frees it with the disc. A track is never removed from a
 * disc.
 *
 * Accessors, told once:
 * - Numeric getters return the field, or -1 for a NULL track; setters on
 *   a NULL track do nothing.
 * - Text getters return the track's own pointer, valid until the field is
 *   set, appended to or converted, or the track is destroyed. For a
 *   missing text, and for a NULL track, they return NULL, or "" when the
 *   library flag LUMO_F_EMPTY_STR is set.
 * - Text setters store a copy; a NULL text clears the field. Appenders add
 *   to the field (a missing one counts as empty); a NULL text is ignored.
 *   Both do nothing for a NULL track and leave the field unchanged when
 *   out of memory.
 *
 * Records have no error code: failures show only in the result. Every
 * function accepts a NULL track and does nothing with it, returning the
 * neutral value its documentation names (NULL, 0, -1).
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

/**
 * Free a free-standing track and its texts. It is not unlinked from a
 * disc, so never destroy a track that belongs to one.
 * @param track NULL is ignored
 * @since 0.1
 */
LUMO_EXPORT void lumo_track_destroy(lumo_track_t *track);

/**
 * Deep copy of number, offset, length and texts. The copy keeps the
 * number but belongs to no disc.
 * @param track the track; NULL gives NULL
 * @return a new track, released with lumo_track_destroy() or handed to a
 *         disc; NULL for NULL and when out of memory
 * @since 0.1
 */
LUMO_EXPORT lumo_track_t *lumo_track_clone(const lumo_track_t *track);

/**
 * Merge src into dst: copy number, offset and length where the source's
 * value is not -1, and each text where the source's text is not NULL.
 * Links and the disc of dst are kept. When out of memory some texts may
 * stay uncopied.
 * @param dst the track merged into; NULL: nothing happens
 * @param src the track merged from; NULL: nothing happens
 * @since 0.1
 */
LUMO_EXPORT void lumo_track_copy(lumo_track_t *dst, const lumo_track_t *src);

/**
 * Print the track's fields on standard output: number, frame offset, the
 * length as lumo_track_get_length() gives it (which may derive and keep
 * it), the artist as lumo_track_get_artist() gives it, title and extended
 * data; a missing text prints as "NULL".
 * @param track the track; NULL prints nothing
 * @since 0.1
 */
LUMO_EXPORT void lumo_track_print(lumo_track_t *track);

/**
 * Track number: the 1-based position on its disc, set when the track is
 * added; -1 for a new track or NULL. lumo_track_clone() and
 * lumo_track_copy() carry a number over, also onto a track on no disc.
 * @since 0.1
 */
LUMO_EXPORT int32_t lumo_track_get_number(const lumo_track_t *track);

/** Start frame (75 per second, lead-in included); -1 when unknown. @since 0.1 */
LUMO_EXPORT int32_t lumo_track_get_frame_offset(const lumo_track_t *track);
/** Set the start frame, unchecked. @since 0.1 */
LUMO_EXPORT void lumo_track_set_frame_offset(lumo_track_t *track, int32_t offset);

/**
 * Length in seconds. An unknown length is derived, then kept (later
 * changes of offsets do not change it): from the next track's offset when
 * that is greater than this one's, or for the last track of a disc from
 * the disc length when that exceeds this track's start. An unknown offset
 * enters this arithmetic as -1.
 * @param track NULL gives -1
 * @return the length, or -1 when unknown and not derivable
 * @since 0.1
 */
LUMO_EXPORT int32_t lumo_track_get_length(lumo_track_t *track);

/**
 * Set the length in seconds. On a disc, a track without offset also gets
 * one: 150 for the first track, else the previous offset plus the
 * previous length times 75 when the previous track has both (otherwise
 * the offset stays -1). Setting lengths first to last thus builds the
 * offsets of a disc known only by its track lengths.
 * @param track   NULL is ignored
 * @param seconds a negative length is ignored
 * @since 0.1
 */
LUMO_EXPORT void lumo_track_set_length(lumo_track_t *track, int32_t seconds);

/** Track title (text getter). @since 0.1 */
LUMO_EXPORT const char *lumo_track_get_title(const lumo_track_t *track);
/** Set the title (text setter). @since 0.1 */
LUMO_EXPORT void lumo_track_set_title(lumo_track_t *track, const char *title);
/** Append to the title (appender). @since 0.1 */
LUMO_EXPORT void lumo_track_append_title(lumo_track_t *track, const char *text);

/**
 * Track artist; without one, the artist of the track's disc (a pointer
 * owned by the disc) unless the flag LUMO_F_NO_TRACK_ARTIST is set; else
 * as any text getter.
 * @since 0.1
 */
LUMO_EXPORT const char *lumo_track_get_artist(const lumo_track_t *track);
/** Set the track's own artist (text setter). @since 0.1 */
LUMO_EXPORT void lumo_track_set_artist(lumo_track_t *track, const char *artist);
/** Append to the track's own artist (appender). @since 0.1 */
LUMO_EXPORT void lumo_track_append_artist(lumo_track_t *track, const char *text);

/** Extended track data (text getter). @since 0.1 */
LUMO_EXPORT const char *lumo_track_get_ext_data(const lumo_track_t *track);
/** Set the extended data (text setter). @since 0.1 */
LUMO_EXPORT void lumo_track_set_ext_data(lumo_track_t *track, const char *data);
/** Append to the extended data (appender). @since 0.1 */
LUMO_EXPORT void lumo_track_append_ext_data(lumo_track_t *track, const char *text);

/**
 * Convert title, artist and extended data, in that order, with
 * lumo_str_iconv(). Nothing is logged.
 * @param cd    an open descriptor; (iconv_t)0 (no character set) converts
 *              nothing; the failure value (iconv_t)-1 gives 0 and converts
 *              nothing
 * @param track the track; NULL gives 0
 * @return 1 on success or for (iconv_t)0; 0 for NULL and at the first
 *         failed text (earlier texts stay converted, that one and later
 *         ones keep their old value)
 * @since 0.1
 */
LUMO_EXPORT int lumo_track_iconv(iconv_t cd, lumo_track_t *track);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_TRACK_H */
