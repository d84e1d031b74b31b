/* A program outside the project, built against an installed liblumo. */
#include <lumo/lumo.h>
#include <stdio.h>

int main(void) {
    lumo_disc_t *disc = lumo_disc_new();
    lumo_track_t *track;
    int ok;
    if (!disc) return 1;
    lumo_disc_set_length(disc, 400);
    track = lumo_track_new();
    lumo_disc_add_track(disc, track);
    lumo_track_set_frame_offset(track, 150);
    track = lumo_track_new();
    lumo_disc_add_track(disc, track);
    lumo_track_set_frame_offset(track, 15000);
    lumo_disc_calc_discid(disc);
    ok = lumo_disc_get_discid(disc) == 0x04018e02u;
    printf("%08x\n", (unsigned)lumo_disc_get_discid(disc));
    lumo_disc_destroy(disc);
    liblumo_shutdown();
    return ok ? 0 : 1;
}
