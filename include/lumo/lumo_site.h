/*
 * Mirror-site records, as a server's site list announces them.
 *
 * Site operations report through their result: most return a
 * lumo_error_t (LUMO_ERR_INVALID for a NULL site or output place) and
 * hand values back through output arguments; nothing is recorded in a
 * connection and nothing is logged except debug traces.
 *
 * Text getters store the site's own pointer in *place, NULL when the text
 * is unset; it stays valid until the field is set again or the site is
 * destroyed. The flag LUMO_F_EMPTY_STR does not apply here. Text setters
 * store a copy; a NULL text clears the field. A copy that fails gives
 * LUMO_ERR_OUT_OF_MEMORY and leaves the field NULL.
 *
 * Sites borrowed from a connection (lumo_first_site()) belong to its site
 * list; never destroy them.
 */
#ifndef LUMO_SITE_H
#define LUMO_SITE_H

#include <iconv.h>
#include <stdint.h>

#include "lumo_error.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Protocol spoken at a site. */
typedef enum {
    PROTO_UNKNOWN = 0, /**< any other word; not usable for a connection */
    PROTO_LUMOP = 1,   /**< "cddbp": the CDDB text protocol on TCP */
    PROTO_HTTP = 2     /**< "http": CDDB over HTTP */
} lumo_protocol_t;

/**
 * Create an empty site: no texts, PROTO_UNKNOWN, port 0, location 0, 0.
 * @return the site, or NULL when out of memory (nothing is logged);
 *         release with lumo_site_destroy()
 * @since 0.1
 */
LUMO_EXPORT lumo_site_t *lumo_site_new(void);

/**
 * Free a site and its texts.
 * @param site the site; NULL is refused
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for NULL
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_destroy(lumo_site_t *site);

/**
 * Deep copy of every field.
 * @param site the site; NULL gives NULL
 * @return a new site, released with lumo_site_destroy(); NULL for NULL or
 *         when out of memory
 * @since 0.1
 */
LUMO_EXPORT lumo_site_t *lumo_site_clone(const lumo_site_t *site);

/**
 * Get address and port.
 * @param site    the site
 * @param address receives the site's own pointer (NULL when unset)
 * @param port    receives the port
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID if any argument is NULL (nothing
 *         is stored then)
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_get_address(const lumo_site_t *site, const char **address,
                                               uint32_t *port);

/**
 * Set address (copied) and port.
 * @param site    the site
 * @param address host name or address; NULL is refused
 * @param port    TCP port
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for a NULL site or address
 *         (nothing changes); LUMO_ERR_OUT_OF_MEMORY when the copy fails
 *         (the address is then NULL, the port unchanged)
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_set_address(lumo_site_t *site, const char *address,
                                               uint32_t port);

/**
 * Get latitude and longitude in degrees (north and east positive).
 * @param site      the site
 * @param latitude  receives the latitude
 * @param longitude receives the longitude
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID if any argument is NULL (nothing
 *         is stored then)
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_get_location(const lumo_site_t *site, float *latitude,
                                                float *longitude);

/**
 * Set the location.
 * @param site      the site
 * @param latitude  degrees, -90 .. 90
 * @param longitude degrees, -180 .. 180
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for a NULL site or a value out of
 *         range, NaN included (nothing is stored then)
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_set_location(lumo_site_t *site, float latitude, float longitude);

/**
 * Get the protocol.
 * @param site the site; NULL gives PROTO_UNKNOWN
 * @return the stored value, as set (unchecked)
 * @since 0.1
 */
LUMO_EXPORT lumo_protocol_t lumo_site_get_protocol(const lumo_site_t *site);
/**
 * Set the protocol; the value is stored unchecked.
 * @param site     the site
 * @param protocol the protocol
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for a NULL site
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_set_protocol(lumo_site_t *site, lumo_protocol_t protocol);

/**
 * Get the query path of an HTTP site (a text getter, see above).
 * @param site the site
 * @param path receives the site's own pointer (NULL when unset)
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for a NULL site or place
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_get_query_path(const lumo_site_t *site, const char **path);
/** Get the submission path; as lumo_site_get_query_path(). @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_site_get_submit_path(const lumo_site_t *site, const char **path);
/** Get the description; as lumo_site_get_query_path(). @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_site_get_description(const lumo_site_t *site, const char **desc);

/**
 * Set the query path (a text setter, see above).
 * @param site the site
 * @param path the path, copied; NULL clears it
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for a NULL site;
 *         LUMO_ERR_OUT_OF_MEMORY when the copy fails (the field is then NULL)
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_set_query_path(lumo_site_t *site, const char *path);
/** Set the submission path; as lumo_site_set_query_path(). @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_site_set_submit_path(lumo_site_t *site, const char *path);
/** Set the description; as lumo_site_set_query_path(). @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_site_set_description(lumo_site_t *site, const char *desc);

/**
 * Fill a site from one line of a server's site list (without line end):
 * "address protocol port path N|Slat E|Wlong description", fields
 * separated by exactly one blank or tab. The protocol word is compared
 * exactly ("cddbp", "http", else PROTO_UNKNOWN), the path becomes the
 * query path, the coordinates are not range-checked, and the submission
 * path is not touched.
 * @param site the site to fill; NULL gives 0
 * @param line the line; NULL gives 0
 * @return 1 if the line matched and the site was filled; 0 otherwise, also
 *         while the library is not started or when out of memory (the site
 *         is then unchanged)
 * @since 0.1
 */
LUMO_EXPORT int lumo_site_parse(lumo_site_t *site, const char *line);

/**
 * Print the site on standard output: "Address: " with "host:port" (cddbp),
 * "http://host:port" directly followed by the query path (http) or
 * "<unknown protocol>", then "Description: " with the description and
 * "Location: %4.2f %4.2f"; missing texts print as empty.
 * @param site the site; NULL is refused
 * @return LUMO_ERR_OK; LUMO_ERR_INVALID for NULL
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_print(const lumo_site_t *site);

/**
 * Convert the description, the only text converted, with lumo_str_iconv().
 * @param cd   an open descriptor; (iconv_t)0 converts nothing; the
 *             failure value (iconv_t)-1 gives 0 and converts nothing
 * @param site the site; NULL gives 0
 * @return 1 on success or for (iconv_t)0; 0 for NULL and if the
 *         description cannot be converted (it is kept)
 * @since 0.1
 */
LUMO_EXPORT int lumo_site_iconv(iconv_t cd, lumo_site_t *site);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_SITE_H */
