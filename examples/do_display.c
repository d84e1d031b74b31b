/*
 * Prints one disc record on standard output, as labelled lines or, when json_output is set, as one
 * JSON document. Both forms read the record through its getters and then walk its tracks with a
 * position that the disc itself keeps, so code inside either loop must not start another walk of
 * the same disc. Absent values show as a missing part or "(unknown)" in the text and mostly as
 * null in JSON.
 */
#include <stdio.h>

#include <lumo/lumo_disc.h>
#include <lumo/lumo_track.h>

#include "json.h"
#include "printable.h"
#include "runners.h"

/* "label text\n", the text escaped. */
static void print_line(const char *label, const char *text) {
    fputs(label, stdout);
    print_text(text);
    putchar('\n');
}

static void print_display(lumo_disc_t *disc) {
    /* Unsigned as the record keeps them: a year or length that a record
       saturated at UINT32_MAX must not show as -1. */
    const unsigned long length = (unsigned long)lumo_disc_get_length(disc);
    const char *ext = lumo_disc_get_ext_data(disc);
    lumo_track_t *track;
    print_line("Artist:   ", lumo_disc_get_artist(disc));
    print_line("Title:    ", lumo_disc_get_title(disc));
    if (ext) print_line("Ext.data: ", ext);
    print_line("Genre:    ", lumo_disc_get_genre(disc));
    printf("Year:     %lu\n", (unsigned long)lumo_disc_get_year(disc));
    /* Minutes are not split into hours: 3725 seconds print as 62:05. */
    printf("Length:   %lu:%02lu (%lu seconds)\n", length / 60, length % 60, length);
    printf("%d tracks\n", (int)lumo_disc_get_track_count(disc));
    for (track = lumo_disc_get_track_first(disc); track; track = lumo_disc_get_track_next(disc)) {
        const char *artist = lumo_track_get_artist(track);
        const char *track_ext = lumo_track_get_ext_data(track);
        /* Signed, unlike the disc's length above, so that the -1 of an unknown length can be told
           apart below. */
        const int seconds = (int)lumo_track_get_length(track);
        printf("  [%02d] '", (int)lumo_track_get_number(track));
        print_text(lumo_track_get_title(track));
        putchar('\'');
        if (artist) {
            fputs(" by ", stdout);
            print_text(artist);
        }
        if (seconds == -1) {
            printf(" (unknown)");
        } else {
            printf(" (%d:%02d)", seconds / 60, seconds % 60);
        }
        if (track_ext) {
            fputs(" [", stdout);
            print_text(track_ext);
            fputs("]\n", stdout);
        } else {
            printf("\n");
        }
    }
}

/* -1 is the record's unknown. */
static void json_known(int32_t value) {
    if (value == -1) {
        json_null();
    } else {
        json_int((long)value);
    }
}

static void print_document(lumo_disc_t *disc) {
    const uint32_t year = lumo_disc_get_year(disc);
    lumo_track_t *track;
    char id[9];

    /* This is the ID stored in the record; unlike do_calc(), nothing here computes it from the
       tracks. The padding keeps leading zeros, so the string has eight digits and fills the buffer
       with its NUL. */
    snprintf(id, sizeof id, "%08x", (unsigned)lumo_disc_get_discid(disc));
    json_begin();
    json_key("discid");
    json_string(id);
    json_key("category");
    json_string(lumo_disc_get_category_str(disc));
    json_key("genre");
    json_text(lumo_disc_get_genre(disc));
    json_key("year");
    /* The record's 0 for no year is no year of release. */
    if (year == 0) {
        json_null();
    } else {
        /* A saturated year needs the unsigned writer, since json_int() takes a long, which may be
           32 bits wide. */
        json_unsigned((unsigned long)year);
    }
    json_key("artist");
    json_text(lumo_disc_get_artist(disc));
    json_key("title");
    json_text(lumo_disc_get_title(disc));
    json_key("length");
    json_unsigned((unsigned long)lumo_disc_get_length(disc));
    json_key("revision");
    json_unsigned((unsigned long)lumo_disc_get_revision(disc));
    json_key("ext_data");
    json_text(lumo_disc_get_ext_data(disc));
    json_key("track_count");
    json_int((long)lumo_disc_get_track_count(disc));
    json_key("tracks");
    /* Opened before the loop, so a disc without tracks still gets an empty array instead of a
       missing key. */
    json_open_array();
    for (track = lumo_disc_get_track_first(disc); track; track = lumo_disc_get_track_next(disc)) {
        json_open_object();
        json_key("number");
        json_int((long)lumo_track_get_number(track));
        json_key("title");
        json_text(lumo_track_get_title(track));
        json_key("artist");
        json_text(lumo_track_get_artist(track));
        json_key("frame_offset");
        json_known(lumo_track_get_frame_offset(track));
        json_key("length");
        json_known(lumo_track_get_length(track));
        json_key("ext_data");
        json_text(lumo_track_get_ext_data(track));
        json_close_object();
    }
    json_close_array();
    json_finish();
}

void do_display(lumo_disc_t *disc) {
    if (json_output) {
        print_document(disc);
    } else {
        print_display(disc);
    }
}
