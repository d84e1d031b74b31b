/*
 * Runs the album query and prints its matches, stepping with lumo_album_next.
 */
#include <lumo/lumo_cmd.h>

#include "runners.h"

void do_album(lumo_conn_t *conn, lumo_disc_t *disc, int quiet) {
    int matches = lumo_album(conn, disc);
    print_matches(conn, disc, matches, lumo_album_next, "album index out of bounds", quiet);
}
