/*
 * Mirror-site records, as a server's site list announces them.
 *
 * Most site operations return a lumo_error_t and hand values back through
 * output arguments. Text getters store the site's own pointer (valid until
 * the field is set again or the site is destroyed). The flag
 * LUMO_F_EMPTY_STR does not apply here.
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

/** Create an empty site. @return the site, or NULL when out of memory @since 0.1 */
LUMO_EXPORT lumo_site_t *lumo_site_new(void);

/** Free a site. @return LUMO_ERR_INVALID for NULL, else LUMO_ERR_OK @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_site_destroy(lumo_site_t *site);

/** Deep copy. @return a new site, or NULL for NULL or when out of memory @since 0.1 */
LUMO_EXPORT lumo_site_t *lumo_site_clone(const lumo_site_t *site);

/**
 * Address and port.
 * @param address receives the site's own pointer (may be NULL text)
 * @param port    receives the port
 * @return LUMO_ERR_INVALID if any argument is NULL, else LUMO_ERR_OK
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_get_address(const lumo_site_t *site, const char **address,
                                               uint32_t *port);

/**
 * Set address (copied) and port.
 * @return LUMO_ERR_INVALID for a NULL site or address, LUMO_ERR_OUT_OF_MEMORY
 *         when the copy fails (the port is then unchanged), else LUMO_ERR_OK
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_set_address(lumo_site_t *site, const char *address,
                                               uint32_t port);

/**
 * Latitude and longitude in degrees (north and east positive).
 * @return LUMO_ERR_INVALID if any argument is NULL, else LUMO_ERR_OK
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_get_location(const lumo_site_t *site, float *latitude,
                                                float *longitude);

/**
 * Set the location.
 * @return LUMO_ERR_INVALID for a NULL site, a latitude outside -90 .. 90 or
 *         a longitude outside -180 .. 180 (NaN included; nothing is stored),
 *         else LUMO_ERR_OK
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_set_location(lumo_site_t *site, float latitude, float longitude);

/** The protocol; PROTO_UNKNOWN for NULL. @since 0.1 */
LUMO_EXPORT lumo_protocol_t lumo_site_get_protocol(const lumo_site_t *site);
/** Set the protocol, unchecked. @return LUMO_ERR_INVALID for NULL, else LUMO_ERR_OK @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_site_set_protocol(lumo_site_t *site, lumo_protocol_t protocol);

/**
 * Query path of an HTTP site.
 * @param path receives the site's own pointer (possibly NULL)
 * @return LUMO_ERR_INVALID for a NULL site or place, else LUMO_ERR_OK
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_get_query_path(const lumo_site_t *site, const char **path);
/** Submission path; as lumo_site_get_query_path(). @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_site_get_submit_path(const lumo_site_t *site, const char **path);
/** Description; as lumo_site_get_query_path(). @since 0.1 */
LUMO_EXPORT lumo_error_t lumo_site_get_description(const lumo_site_t *site, const char **desc);

/**
 * Set the query path (copied; NULL clears it).
 * @return LUMO_ERR_INVALID for a NULL site, LUMO_ERR_OUT_OF_MEMORY when the
 *         copy fails (the field is then NULL), else LUMO_ERR_OK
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
 * separated by exactly one blank or tab.
 * @return 1 if the line matched and the site was filled, 0 otherwise
 *         (the site is then unchanged)
 * @since 0.1
 */
LUMO_EXPORT int lumo_site_parse(lumo_site_t *site, const char *line);

/**
 * Print the site on standard output: "Address: " with "host:port" (cddbp),
 * "http://host:port/path" (http) or "<unknown protocol>", then the
 * description (missing texts print as empty) and "Location: %4.2f %4.2f".
 * @return LUMO_ERR_INVALID for NULL, else LUMO_ERR_OK
 * @since 0.1
 */
LUMO_EXPORT lumo_error_t lumo_site_print(const lumo_site_t *site);

/**
 * Convert the description (the only text converted).
 * @param cd descriptor; (iconv_t)0 converts nothing
 * @return 1 on success, 0 if the description cannot be converted (it is kept)
 * @since 0.1
 */
LUMO_EXPORT int lumo_site_iconv(iconv_t cd, lumo_site_t *site);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_SITE_H */
