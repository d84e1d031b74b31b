/*
 * Sets the record's disc ID, sends the query and has print_matches() list the answer.
 */
#include <lumo/lumo_cmd.h>

#include "runners.h"

void do_query(lumo_conn_t *conn, lumo_disc_t *disc, int quiet) {
    int matches;
    lumo_disc_calc_discid(disc);
    matches = lumo_query(conn, disc);
    print_matches(conn, disc, matches, lumo_query_next, "query index out of bounds", quiet);
}
