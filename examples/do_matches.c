/*
 * The three runners that print a match list: query, search and album
 * differ only in their first and next calls and in one message.
 */
#include <stdio.h>
#include <stdlib.h>

#include <lumo/lumo_error.h>

#include "lumo_query.h"
#include "json.h"
#include "printable.h"
#include "runners.h"

int failure_status(const lumo_conn_t *conn) {
    lumo_error_t code = lumo_errno(conn);
    return code == LUMO_ERR_OK ? LUMO_ERR_UNKNOWN : (int)code;
}

static void print_match(int index, const lumo_disc_t *disc) {
    char id[9];

    snprintf(id, sizeof id, "%08x", (unsigned)lumo_disc_get_discid(disc));
    if (json_output) {
        json_open_object();
        json_key("category");
        json_string(lumo_disc_get_category_str(disc));
        json_key("discid");
        json_string(id);
        json_key("artist");
        json_text(lumo_disc_get_artist(disc));
        json_key("title");
        json_text(lumo_disc_get_title(disc));
        json_close_object();
        return;
    }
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

/* The document's end: the count of matches in it and whether the list
   came whole. */
static void finish_matches(int count, int is_complete) {
    json_close_array();
    json_key("count");
    json_int(count);
    json_key("complete");
    json_bool(is_complete);
    json_finish();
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
            if (json_output) {
                json_begin();
                json_key("matches");
                json_open_array();
            }
            for (i = 1; next(conn, disc); i++) print_match(i, disc);
            if (json_output) finish_matches(i - 1, 0);
        }
        /* A dead server must not look like a disc without matches. */
        if (!is_quiet) {
            lumo_error_print(code);
            prt_detail(detail);
        }
        exit(status);
    }
    if (json_output) {
        json_begin();
        json_key("matches");
        json_open_array();
    } else {
        printf("Number of matches: %d\n", matches);
    }
    for (i = 1; i <= matches; i++) {
        print_match(i, disc);
        if (i < matches && !next(conn, disc)) {
            fflush(stdout);
            error_exit(failure_status(conn), "%s", out_of_bounds);
        }
    }
    if (json_output) finish_matches(matches, 1);
}
