/*
 * Opaque handle types shared by the public headers of liblumo.
 *
 * Conventions of the whole API:
 * - Every record is an opaque struct behind a pointer; create it with its
 *   `_new` function and release it with its `_destroy` function.
 * - Setters copy their text arguments; getters return borrowed pointers
 *   into the record, valid until the field is set, appended to or
 *   converted, or the record is destroyed. Never free a borrowed pointer.
 * - Functions that hand newly allocated memory to the caller say so; that
 *   memory is released with free().
 * - Every function accepts NULL for each pointer argument, and numbers
 *   out of range (negative indexes and sizes, enumeration values outside
 *   their type), without harm. Each header says what the function then
 *   does; where it says nothing, the function does nothing and gives its
 *   neutral result: 0, -1, NULL, or LUMO_ERR_INVALID (for a connection
 *   operation, recorded on the connection).
 * - Errors: connection operations store a code that lumo_errno() reads;
 *   site operations return the code; record operations show failure only
 *   in their result.
 * - No function ever lets a C++ exception escape; allocation failures
 *   become the documented null or error result.
 * - Threads: a program may run one connection per thread. The library's
 *   process-wide state (start-up, log level and handler, flags, the
 *   cache's category table, the shared search connection) is
 *   synchronised; a connection, and the records it fills, are used by one
 *   thread at a time. Call liblumo_shutdown() only when no other thread
 *   uses the library any more.
 */
#ifndef LUMO_TYPES_H
#define LUMO_TYPES_H

#include <stdint.h>

#include "lumo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A disc record: one audio CD as the CDDB database knows it. */
typedef struct lumo_disc_s lumo_disc_t;
/** A track record; belongs to at most one disc. */
typedef struct lumo_track_s lumo_track_t;
/** A mirror-site record. */
typedef struct lumo_site_s lumo_site_t;
/** A connection to a CDDB server, with all its settings. */
typedef struct lumo_conn_s lumo_conn_t;
/** The character-set conversion pair of a connection. */
typedef struct lumo_iconv_s lumo_iconv_t;

#ifdef __cplusplus
}
#endif

#endif /* LUMO_TYPES_H */
