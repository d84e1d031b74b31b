/*
 * Disc records for lumo_query: from numbers, or from the table of contents
 * of the audio CD in a drive through libcdio.
 */
#include <stdio.h>
#include <stdlib.h>

#include <cdio/cdio.h>

#include <lumo/lumo_disc.h>
#include <lumo/lumo_track.h>

#include "lumo_query.h"

lumo_disc_t *cd_create(int dlength, int tcount, const int *foffset, int use_time) {
    lumo_disc_t *disc = lumo_disc_new();
    int i;

    if (disc == NULL) {
        return NULL;
    }
    lumo_disc_set_length(disc, (uint32_t)dlength);
    for (i = 0; i < tcount; i++) {
        lumo_track_t *track = lumo_track_new();
        if (track == NULL) {
            lumo_disc_destroy(disc);
            return NULL;
        }
        /* On its disc a track derives its offset from the previous track
           once it is given a length, which the -t mode relies on. */
        lumo_disc_add_track(disc, track);
        if (use_time) {
            lumo_track_set_length(track, foffset[i]);
        } else {
            lumo_track_set_frame_offset(track, foffset[i]);
        }
    }
    return disc;
}

lumo_disc_t *cd_read(const char *device) {
    char *default_device = NULL;
    CdIo_t *cdio;
    track_t cnt;
    int t; /* int, not track_t: with cnt 255 a track_t counter would wrap */
    lba_t lba;
    int *foffset;
    lumo_disc_t *disc;

    if (device == NULL) {
        default_device = cdio_get_default_device(NULL);
        if (default_device == NULL) {
            error_exit(-1, "libcdio: unable to get default CD device");
        }
        device = default_device;
    }
    printf("CD-ROM device: %s\n", device);

    cdio = cdio_open(device, DRIVER_UNKNOWN);
    if (cdio == NULL) {
        error_exit(-1, "libcdio: unable to open CD device");
    }
    cnt = cdio_get_num_tracks(cdio);
    if (cnt == 0) {
        error_exit(-1, "libcdio: no audio tracks on CD");
    }
    printf("CD contains %d track(s)\n", cnt);

    foffset = calloc(cnt, sizeof *foffset);
    if (foffset == NULL) {
        error_exit(-1, "out of memory");
    }
    for (t = 1; t <= cnt; t++) {
        if (cdio_get_track_format(cdio, (track_t)t) != TRACK_FORMAT_AUDIO) {
            error_exit(-1, "libcdio: track %d is not an audio track", t);
        }
        lba = cdio_get_track_lba(cdio, (track_t)t);
        if (lba == CDIO_INVALID_LBA) {
            error_exit(-1, "libcdio: track %d has invalid Logical Block Address", t);
        }
        foffset[t - 1] = lba;
    }
    lba = cdio_get_track_lba(cdio, CDIO_CDROM_LEADOUT_TRACK);
    if (lba == CDIO_INVALID_LBA) {
        error_exit(-1, "libcdio: LEADOUT_TRACK has invalid Logical Block Address");
    }
    /* Addresses count the lead-in like CDDB frame offsets do, so they
       pass unchanged; the length drops the frames past the last second. */
    disc = cd_create(lba / CDIO_CD_FRAMES_PER_SEC, cnt, foffset, 0);

    cdio_destroy(cdio);
    free(foffset);
    free(default_device);
    return disc;
}
