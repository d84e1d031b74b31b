/*
 * The three runners that print a match list: query, search and album
 * differ only in their first and next calls and in one message.
 */
#include <stdio.h>
#include <stdlib.h>

#include <lumo/lumo_error.h>

#include "lumo_query.h"
#include "runners.h"

int failure_status(const lumo_conn_t *conn) {
    lumo_error_t code = lumo_errno(conn);
    return code == LUMO_ERR_OK ? LUMO_ERR_UNKNOWN : (int)code;
}

const char *shown(const char *text) { return text ? text : "(null)"; }

static void print_match(int index, const lumo_disc_t *disc) {
    printf("Match %d\n", index);
    printf("  category: %s (%d)\t%08x\n", shown(lumo_disc_get_category_str(disc)),
           (int)lumo_disc_get_category(disc), (unsigned)lumo_disc_get_discid(disc));
    printf("  '%s' by %s\n", shown(lumo_disc_get_title(disc)), shown(lumo_disc_get_artist(disc)));
}

void print_matches(lumo_conn_t *conn, lumo_disc_t *disc, int matches,
                   int (*next)(lumo_conn_t *, lumo_disc_t *), const char *out_of_bounds,
                   int is_quiet) {
    int i;
    if (matches < 0) {
        lumo_error_t code = lumo_errno(conn);
        int status = failure_status(conn);
        /* Kept: walking the matches below ends with an error of its own. */
        char detail[256];
        snprintf(detail, sizeof detail, "%s", lumo_error_detail(conn));
        /* A list cut short is shown as far as it came, and still fails. */
        if (code == LUMO_ERR_UNEXPECTED_EOF) {
            for (i = 1; next(conn, disc); i++) print_match(i, disc);
        }
        /* A dead server must not look like a disc without matches. */
        if (!is_quiet) {
            lumo_error_print(code);
            prt_detail(detail);
        }
        exit(status);
    }
    printf("Number of matches: %d\n", matches);
    for (i = 1; i <= matches; i++) {
        print_match(i, disc);
        if (i < matches && !next(conn, disc)) {
            fflush(stdout);
            error_exit(failure_status(conn), "%s", out_of_bounds);
        }
    }
}
