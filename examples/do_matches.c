/*
 * The three runners that print a match list: query, search and album
 * differ only in their first and next calls and in one message.
 */
#include <stdio.h>
#include <stdlib.h>

#include <lumo/lumo_error.h>

#include "lumo_query.h"
#include "printable.h"
#include "runners.h"

int failure_status(const lumo_conn_t *conn) {
    lumo_error_t code = lumo_errno(conn);
    return code == LUMO_ERR_OK ? LUMO_ERR_UNKNOWN : (int)code;
}

static void print_match(int index, const lumo_disc_t *disc) {
    char id[9];

    snprintf(id, sizeof id, "%08x", (unsigned)lumo_disc_get_discid(disc));
    printf("Match %d\n", index);
    fputs("  category: ", stdout);
    print_text(lumo_disc_get_category_str(disc));
    printf(" (%d)\t%s\n", (int)lumo_disc_get_category(disc), id);
    fputs("  '", stdout);
    print_text(lumo_disc_get_title(disc));
    fputs("' by ", stdout);
    print_text(lumo_disc_get_artist(disc));
    putchar('\n');
}

void print_matches(lumo_conn_t *conn, lumo_disc_t *disc, int matches,
                   int (*next)(lumo_conn_t *, lumo_disc_t *), const char *out_of_bounds,
                   int is_quiet) {
    int i;
    if (matches < 0) {
        lumo_error_t code = lumo_errno(conn);
        int status = failure_status(conn);
        /* A list cut short is shown as far as it came, and still fails. */
        if (code == LUMO_ERR_UNEXPECTED_EOF) {
            for (i = 1; next(conn, disc); i++) print_match(i, disc);
        }
        /* A dead server must not look like a disc without matches. */
        if (!is_quiet) lumo_error_print(code);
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
