/*
 * Disc records for lumo_query: from numbers, or from the table of contents
 * of the audio CD in a drive through libcdio.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cdio/cdio.h>
#include <cdio/logging.h>

#include <lumo/lumo_disc.h>
#include <lumo/lumo_error.h>
#include <lumo/lumo_track.h>

#include "lumo_query.h"
#include "json.h"

/* The playing time sits in 16 bits of the disc ID; more would spill into
   its checksum byte. */
#define MAX_PLAYING_SECONDS 65535L

static const char *describe(char *message, size_t size, const char *fmt, ...) LQ_PRINTF(3, 4);

static const char *describe(char *message, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, size, fmt, ap);
    va_end(ap);
    return message;
}

const char *toc_problem(int dlength, int tcount, const int *values, int use_time, int first_track,
                        char *message, size_t size) {
    /* Wide: with -t the start frames are sums that may pass INT_MAX. */
    long long start = 150;
    long long previous = -1;
    long long disc_frames = (long long)dlength * CDIO_CD_FRAMES_PER_SEC;
    long long first_start = 0;
    int i;

    if (tcount <= 0) {
        return NULL;
    }
    if (tcount > CDIO_CD_MAX_TRACKS) {
        return describe(message, size, "a disc has at most %d tracks, not %d", CDIO_CD_MAX_TRACKS,
                        tcount);
    }
    for (i = 0; i < tcount; i++) {
        const int number = first_track + i;
        if (use_time) {
            if (values[i] <= 0) {
                return describe(message, size,
                                "track %d has the length %d s, but a track lasts at least 1 s",
                                number, values[i]);
            }
            if (i > 0) {
                start += (long long)values[i - 1] * CDIO_CD_FRAMES_PER_SEC;
            }
        } else {
            start = values[i];
            if (start < 0) {
                return describe(message, size, "track %d starts at the negative frame %lld", number,
                                start);
            }
            if (start <= previous) {
                return describe(message, size,
                                "track %d starts at frame %lld, not after track %d at frame %lld",
                                number, start, number - 1, previous);
            }
        }
        if (i == 0) {
            first_start = start;
        }
        previous = start;
    }
    if (disc_frames <= previous) {
        return describe(message, size,
                        "the disc ends at frame %lld (%d s), not after the start of track %d at "
                        "frame %lld",
                        disc_frames, dlength, first_track + tcount - 1, previous);
    }
    if (dlength - first_start / CDIO_CD_FRAMES_PER_SEC > MAX_PLAYING_SECONDS) {
        return describe(message, size,
                        "the disc plays for %lld s from its first track, more than the %ld s "
                        "a disc ID can hold",
                        dlength - first_start / CDIO_CD_FRAMES_PER_SEC, MAX_PLAYING_SECONDS);
    }
    return NULL;
}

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

/*
 * libcdio's own handler prints on standard output and ends the process on
 * its error level; this one hands every message to the library's log
 * (standard error, -l, -q) and returns, so that cd_read() reports the
 * failure itself.
 */
static void log_from_cdio(cdio_log_level_t level, const char message[]) {
    char line[1024];
    size_t length = 0;
    lumo_log_level_t lumo_level;

    switch (level) {
        case CDIO_LOG_DEBUG:
            lumo_level = LUMO_LOG_DEBUG;
            break;
        case CDIO_LOG_INFO:
            lumo_level = LUMO_LOG_INFO;
            break;
        case CDIO_LOG_WARN:
            lumo_level = LUMO_LOG_WARN;
            break;
        case CDIO_LOG_ERROR:
            lumo_level = LUMO_LOG_ERROR;
            break;
        default:
            lumo_level = LUMO_LOG_CRITICAL;
            break;
    }
    /* One log line per message: the log adds its own line end, and some
       messages of libcdio carry line breaks of theirs. */
    for (; message[length] != '\0' && length < sizeof line - 1; length++) {
        line[length] = message[length] == '\n' ? ' ' : message[length];
    }
    while (length > 0 && line[length - 1] == ' ') {
        length--;
    }
    line[length] = '\0';
    lumo_log(lumo_level, "libcdio: %s", line);
}

/* libcdio drops messages below its own threshold before any handler sees
   them; the library's log level is the one that counts. */
static void route_cdio_log(void) {
    cdio_loglevel_default = CDIO_LOG_DEBUG;
    cdio_log_set_handler(log_from_cdio);
}

lumo_disc_t *cd_read(const char *device) {
    char *default_device = NULL;
    char problem[160];
    CdIo_t *cdio;
    track_t cnt;
    track_t first;
    int i;
    lba_t lba;
    int *foffset;
    lumo_disc_t *disc;

    route_cdio_log();
    if (device == NULL) {
        default_device = cdio_get_default_device(NULL);
        if (default_device == NULL) {
            error_exit(-1, "libcdio: unable to get default CD device");
        }
        device = default_device;
    }
    show_drive_device(device);

    cdio = cdio_open(device, DRIVER_UNKNOWN);
    if (cdio == NULL) {
        error_exit(-1, "libcdio: unable to open CD device");
    }
    cnt = cdio_get_num_tracks(cdio);
    if (cnt == CDIO_INVALID_TRACK) {
        error_exit(-1, "libcdio: unable to read the table of contents of the disc");
    }
    if (cnt == 0) {
        error_exit(-1, "libcdio: no audio tracks on CD");
    }
    /* Discs need not number their tracks from 1. */
    first = cdio_get_first_track_num(cdio);
    if (first == CDIO_INVALID_TRACK) {
        error_exit(-1, "libcdio: unable to read the table of contents of the disc");
    }
    show_drive_tracks(cnt);

    foffset = calloc(cnt, sizeof *foffset);
    if (foffset == NULL) {
        error_exit(-1, "out of memory");
    }
    for (i = 0; i < cnt; i++) {
        const int t = first + i;
        if (cdio_get_track_format(cdio, (track_t)t) != TRACK_FORMAT_AUDIO) {
            error_exit(-1, "libcdio: track %d is not an audio track", t);
        }
        lba = cdio_get_track_lba(cdio, (track_t)t);
        if (lba == CDIO_INVALID_LBA) {
            error_exit(-1, "libcdio: track %d has invalid Logical Block Address", t);
        }
        foffset[i] = lba;
    }
    lba = cdio_get_track_lba(cdio, CDIO_CDROM_LEADOUT_TRACK);
    if (lba == CDIO_INVALID_LBA) {
        error_exit(-1, "libcdio: LEADOUT_TRACK has invalid Logical Block Address");
    }
    /* Addresses count the lead-in like CDDB frame offsets do, so they
       pass unchanged; the length drops the frames past the last second. */
    if (toc_problem(lba / CDIO_CD_FRAMES_PER_SEC, cnt, foffset, 0, first, problem,
                    sizeof problem) != NULL) {
        error_exit(-1, "libcdio: %s", problem);
    }
    disc = cd_create(lba / CDIO_CD_FRAMES_PER_SEC, cnt, foffset, 0);

    cdio_destroy(cdio);
    free(foffset);
    free(default_device);
    return disc;
}
