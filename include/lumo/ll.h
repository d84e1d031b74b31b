/*
 * The library's doubly linked list of untyped payloads, with one built-in
 * forward iteration and an optional payload destructor. The connection
 * keeps its match list and its site list in it.
 *
 * The list owns its elements; it owns the payloads only when it was
 * created with a destroy callback. An element pointer stays valid until
 * the list is flushed or destroyed. The list logs nothing and records no
 * error code: a failure shows only in the result.
 */
#ifndef LUMO_LL_H
#define LUMO_LL_H

#include "lumo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A list; owns its elements, and its payloads when it has a callback. */
typedef struct list_s list_t;
/** One element of a list. */
typedef struct elem_s elem_t;
/** Destroys one payload. */
typedef void (*elem_destroy_cb)(void *data);

/**
 * Create an empty list.
 * @param free_data called on a payload whenever its element is destroyed;
 *                  NULL leaves payloads to the caller
 * @return the list, or NULL when out of memory; release with list_destroy()
 * @since 0.1
 */
LUMO_EXPORT list_t *list_new(elem_destroy_cb free_data);

/**
 * Flush the list, then free it.
 * @param list NULL is ignored
 * @since 0.1
 */
LUMO_EXPORT void list_destroy(list_t *list);

/**
 * Destroy every element (and its payload, given a callback); the list is
 * left empty and its iteration at the end.
 * @param list NULL is ignored
 * @since 0.1
 */
LUMO_EXPORT void list_flush(list_t *list);

/**
 * Append a payload; the iteration position does not move.
 * @param list the list; NULL gives NULL
 * @param data the payload, stored as it is (NULL allowed)
 * @return the new element, or NULL for a NULL list or when out of memory
 *         (the list is then unchanged)
 * @since 0.1
 */
LUMO_EXPORT elem_t *list_append(list_t *list, void *data);

/**
 * Number of elements.
 * @param list NULL gives 0
 * @return the count
 * @since 0.1
 */
LUMO_EXPORT int list_size(const list_t *list);

/**
 * Element at a 0-based position; the iteration is not touched.
 * @param list  NULL gives NULL
 * @param index position, 0 .. size-1
 * @return the element, or NULL for a NULL list or an index outside 0 .. size-1
 * @since 0.1
 */
LUMO_EXPORT elem_t *list_get(const list_t *list, int index);

/**
 * Start the iteration at the first element.
 * @param list NULL gives NULL
 * @return the first element, or NULL for an empty list
 * @since 0.1
 */
LUMO_EXPORT elem_t *list_first(list_t *list);

/**
 * Advance the iteration.
 * @param list NULL gives NULL
 * @return the next element; NULL at the end, and again on every later
 *         call until list_first() restarts the iteration
 * @since 0.1
 */
LUMO_EXPORT elem_t *list_next(list_t *list);

/**
 * The payload of an element.
 * @param elem NULL gives NULL
 * @return the payload as appended
 * @since 0.1
 */
LUMO_EXPORT void *element_data(const elem_t *elem);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_LL_H */
