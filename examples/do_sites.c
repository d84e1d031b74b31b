#include <stdio.h>

#include <lumo/lumo_cmd.h>
#include <lumo/lumo_error.h>
#include <lumo/lumo_site.h>

#include "lumo_query.h"
#include "runners.h"

static void print_sites(lumo_conn_t *conn) {
    const lumo_site_t *site;
    int idx = 0;
    for (site = lumo_first_site(conn); site; site = lumo_next_site(conn)) {
        const char *address = NULL, *path = NULL, *desc = NULL;
        unsigned int port = 0;
        float latitude = 0.0f, longitude = 0.0f;
        lumo_protocol_t protocol;
        lumo_site_get_address(site, &address, &port);
        protocol = lumo_site_get_protocol(site);
        lumo_site_get_query_path(site, &path);
        lumo_site_get_description(site, &desc);
        lumo_site_get_location(site, &latitude, &longitude);
        printf("Mirror %d\n", ++idx);
        printf("  address:     ");
        switch (protocol) {
            case PROTO_LUMOP:
                printf("%s:%d\n", shown(address), (int)port);
                break;
            case PROTO_HTTP:
                printf("http://%s:%d%s\n", shown(address), (int)port, shown(path));
                break;
            default:
                printf("<unknown protocol>\n");
                break;
        }
        printf("  description: %s\n", shown(desc));
        printf("  location:    %-7.2f %-7.2f\n", (double)latitude, (double)longitude);
    }
}

void do_sites(lumo_conn_t *conn) {
    if (!lumo_sites(conn)) {
        /* A list cut short is shown as far as it came, and still fails. */
        if (lumo_errno(conn) == LUMO_ERR_UNEXPECTED_EOF) print_sites(conn);
        fflush(stdout);
        error_exit(failure_status(conn), "could not read sites data");
    }
    print_sites(conn);
}
