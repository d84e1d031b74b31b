#include <stdio.h>

#include <lumo/lumo_disc.h>
#include <lumo/lumo_track.h>

#include "printable.h"
#include "runners.h"

/* "label text\n", the text escaped. */
static void print_line(const char *label, const char *text) {
    fputs(label, stdout);
    print_text(text);
    putchar('\n');
}

void do_display(lumo_disc_t *disc) {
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
    printf("Length:   %lu:%02lu (%lu seconds)\n", length / 60, length % 60, length);
    printf("%d tracks\n", (int)lumo_disc_get_track_count(disc));
    for (track = lumo_disc_get_track_first(disc); track; track = lumo_disc_get_track_next(disc)) {
        const char *artist = lumo_track_get_artist(track);
        const char *track_ext = lumo_track_get_ext_data(track);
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
