/*
 * liblumo: a client library for the CDDB protocol.
 *
 * It models an audio CD as disc and track records (lumo_disc.h,
 * lumo_track.h), computes the CDDB disc ID, and talks to CDDB servers
 * through a connection object (lumo_conn.h) over the text protocol or
 * HTTP, optionally through a proxy. Errors and logging are in
 * lumo_error.h, library start-up and flags in lumo_lib.h; the conventions
 * that hold for every header are in lumo_types.h. This header includes
 * the whole public API.
 *
 * Computing a disc ID (tracks at frames 150 and 15000 of a 400-second
 * disc; prints 04018e02):
 *
 *     #include <lumo/lumo.h>
 *     #include <stdio.h>
 *
 *     int main(void) {
 *         static const int32_t offsets[] = {150, 15000};
 *         lumo_disc_t *disc = lumo_disc_new();
 *         size_t i;
 *         if (!disc) return 1;
 *         lumo_disc_set_length(disc, 400);
 *         for (i = 0; i < sizeof offsets / sizeof offsets[0]; i++) {
 *             lumo_track_t *track = lumo_track_new();
 *             if (!track) {
 *                 lumo_disc_destroy(disc);
 *                 return 1;
 *             }
 *             lumo_track_set_frame_offset(track, offsets[i]);
 *             lumo_disc_add_track(disc, track);
 *         }
 *         lumo_disc_calc_discid(disc);
 *         printf("%08x\n", (unsigned)lumo_disc_get_discid(disc));
 *         lumo_disc_destroy(disc);
 *         return 0;
 *     }
 *
 * Build with:
 *
 *     cc app.c $(pkg-config --cflags --libs lumo)
 */
#ifndef LUMO_H
#define LUMO_H

#include "lumo_cache.h"
#include "lumo_cmd.h"
#include "lumo_conn.h"
#include "lumo_disc.h"
#include "lumo_error.h"
#include "lumo_index.h"
#include "lumo_export.h"
#include "lumo_lib.h"
#include "lumo_net.h"
#include "lumo_regex.h"
#include "lumo_session.h"
#include "lumo_site.h"
#include "lumo_track.h"
#include "lumo_types.h"
#include <lumo/lumo_version.h>
#include "ll.h"

#endif /* LUMO_H */
