/*
 * Fetches the list of mirror sites and prints it as text or as one JSON document. do_sites() makes
 * the request, then print_sites() walks the list held by the connection, so the request has to
 * come first. Each site is flattened into a struct site_fields, which either output form reads
 * without calling the library again.
 */
#include <stdio.h>

#include <lumo/lumo_cmd.h>
#include <lumo/lumo_error.h>
#include <lumo/lumo_site.h>

#include "lumo_query.h"
#include "json.h"
#include "printable.h"
#include "runners.h"

/* The strings are not freed here, and each set is used up before the walk moves on. */
struct site_fields {
    const char *address, *path, *desc;
    unsigned int port;
    float latitude, longitude;
    lumo_protocol_t protocol;
};

static struct site_fields fields_of(const lumo_site_t *site) {
    /* These values stand for whatever a getter leaves unset; a NULL string becomes null in JSON. */
    struct site_fields f = {NULL, NULL, NULL, 0, 0.0f, 0.0f, PROTO_UNKNOWN};
    lumo_site_get_address(site, &f.address, &f.port);
    f.protocol = lumo_site_get_protocol(site);
    lumo_site_get_query_path(site, &f.path);
    lumo_site_get_description(site, &f.desc);
    lumo_site_get_location(site, &f.latitude, &f.longitude);
    return f;
}

static void print_site(int idx, const struct site_fields *f) {
    printf("Mirror %d\n", idx);
    printf("  address:     ");
    switch (f->protocol) {
        case PROTO_LUMOP:
            print_text(f->address);
            printf(":%d\n", (int)f->port);
            break;
        case PROTO_HTTP:
            fputs("http://", stdout);
            print_text(f->address);
            printf(":%d", (int)f->port);
            print_text(f->path);
            putchar('\n');
            break;
        default:
            printf("<unknown protocol>\n");
            break;
    }
    fputs("  description: ", stdout);
    print_text(f->desc);
    putchar('\n');
    printf("  location:    %-7.2f %-7.2f\n", (double)f->latitude, (double)f->longitude);
}

static void json_site(const struct site_fields *f) {
    json_open_object();
    /* The library converts the description alone. */
    json_key("address");
    json_string(f->address);
    json_key("protocol");
    /* Any other protocol becomes null, where the text form prints a placeholder. */
    json_string(f->protocol == PROTO_LUMOP ? "cddbp" : f->protocol == PROTO_HTTP ? "http" : NULL);
    json_key("port");
    json_unsigned(f->port);
    json_key("query_path");
    json_string(f->path);
    json_key("description");
    json_text(f->desc);
    json_key("latitude");
    json_float(f->latitude);
    json_key("longitude");
    json_float(f->longitude);
    json_close_object();
}

static void print_sites(lumo_conn_t *conn, int is_complete) {
    const lumo_site_t *site;
    /* Counts up before each site is printed, so numbering starts at 1 and the final value is the
       total, 0 for an empty list. */
    int idx = 0;
    if (json_output) {
        json_begin();
        json_key("sites");
        json_open_array();
    }
    for (site = lumo_first_site(conn); site; site = lumo_next_site(conn)) {
        const struct site_fields f = fields_of(site);
        ++idx;
        if (json_output) {
            json_site(&f);
        } else {
            print_site(idx, &f);
        }
    }
    if (json_output) {
        json_close_array();
        json_key("count");
        json_int(idx);
        json_key("complete");
        json_bool(is_complete);
        json_finish();
    }
}

void do_sites(lumo_conn_t *conn) {
    if (!lumo_sites(conn)) {
        /* A list cut short is shown as far as it came, and still fails. */
        if (lumo_errno(conn) == LUMO_ERR_UNEXPECTED_EOF) print_sites(conn, 0);
        /* Puts the partial list out before the error message, which goes to standard error. */
        fflush(stdout);
        error_exit(failure_status(conn), "could not read sites data");
    }
    print_sites(conn, 1);
}
