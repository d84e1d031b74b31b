/*
 * A program outside the project, built against an installed liblumo.
 *
 * It defines list_new and list_append of its own, as applications often
 * do, with other behaviour than the library's: the library must still
 * call its own list code, or lumo_new() fails.
 */
#include <lumo/lumo.h>
#include <stdio.h>

static int own_list_calls = 0;

list_t *list_new(elem_destroy_cb free_data) {
    (void)free_data;
    own_list_calls++;
    return NULL;
}

elem_t *list_append(list_t *list, void *data) {
    (void)list;
    (void)data;
    own_list_calls++;
    return NULL;
}

static int check(int ok, const char *what) {
    if (!ok) fprintf(stderr, "consumer: %s\n", what);
    return ok;
}

int main(void) {
    lumo_conn_t *conn;
    lumo_disc_t *disc;
    lumo_track_t *track;
    int ok = 1;

    /* The program's own calls reach its own functions. */
    ok &= check(list_new(NULL) == NULL && list_append(NULL, NULL) == NULL, "own list calls");
    ok &= check(own_list_calls == 2, "own list functions not called");

    conn = lumo_new();
    ok &= check(conn != NULL, "lumo_new() failed");
    lumo_destroy(conn);

    disc = lumo_disc_new();
    if (!disc) return 1;
    lumo_disc_set_length(disc, 400);
    track = lumo_track_new();
    lumo_disc_add_track(disc, track);
    lumo_track_set_frame_offset(track, 150);
    track = lumo_track_new();
    lumo_disc_add_track(disc, track);
    lumo_track_set_frame_offset(track, 15000);
    lumo_disc_calc_discid(disc);
    ok &= check(lumo_disc_get_discid(disc) == 0x04018e02u, "wrong disc ID");
    printf("%08x\n", (unsigned)lumo_disc_get_discid(disc));
    lumo_disc_destroy(disc);

    ok &= check(own_list_calls == 2, "the library called the program's list functions");
    liblumo_shutdown();
    return ok ? 0 : 1;
}
