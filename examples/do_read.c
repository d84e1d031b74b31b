#include <lumo/lumo_cmd.h>
#include <lumo/lumo_error.h>

#include "runners.h"

lumo_disc_t *do_read(lumo_conn_t *conn, const char *category, uint32_t discid, int quiet) {
    lumo_disc_t *disc = lumo_disc_new();
    if (!disc) return NULL;
    /* A word that is no CDDB category names misc; the record decides. */
    lumo_disc_set_category_str(disc, category);
    lumo_disc_set_discid(disc, discid);
    if (!lumo_read(conn, disc)) {
        if (!quiet) lumo_error_print(lumo_errno(conn));
        lumo_disc_destroy(disc);
        return NULL;
    }
    return disc;
}
