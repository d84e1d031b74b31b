/*
 * Searches for str; disc holds each match in turn as print_matches() steps on.
 */
#include <lumo/lumo_cmd.h>

#include "runners.h"

void do_search(lumo_conn_t *conn, lumo_disc_t *disc, const char *str, int quiet) {
    int matches = lumo_search(conn, disc, str);
    print_matches(conn, disc, matches, lumo_search_next, "query index out of bounds", quiet);
}
