/*
 * Computes the disc's ID and prints it as eight hex digits, in a sentence or as a JSON document.
 */
#include <stdio.h>

#include <lumo/lumo_disc.h>

#include "json.h"
#include "runners.h"

void do_calc(lumo_disc_t *disc) {
    char id[9];

    lumo_disc_calc_discid(disc);
    snprintf(id, sizeof id, "%08x", (unsigned int)lumo_disc_get_discid(disc));
    if (!json_output) {
        printf("CD disc ID is %s\n", id);
        return;
    }
    json_begin();
    json_key("discid");
    json_string(id);
    json_finish();
}
