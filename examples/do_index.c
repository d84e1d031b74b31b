/*
 * The index command: builds the local index of a cache directory, with a
 * progress line on a terminal, and prints what the build did.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <lumo/lumo_error.h>
#include <lumo/lumo_index.h>

#include "lumo_query.h"
#include "json.h"
#include "printable.h"
#include "runners.h"

/* Redrawing more often only costs time that the terminal cannot show. */
#define REDRAW_SECONDS 0.1

/* What one build leaves for the code around it: on_progress() fills it in, log_below_progress()
   clears the drawn line through it, and the summaries print from it afterwards. Static storage
   starts it zeroed, so the first callback finds no line drawn and an empty list. */
struct build_state {
    int shows_progress;
    int is_drawn;
    /* The widest line since the last clearing, not the latest one, so that clear_progress() blanks
       every column used. */
    size_t drawn_width;
    /* Measured in the build's own elapsed seconds, as the callbacks report them, not in clock
       time. */
    double drawn_at;
    lumo_index_progress_t last;
    char **rejected;
    size_t rejected_count;
    size_t rejected_capacity;
    int is_out_of_memory; /* a rejected path that could not be kept */
};

/* At file scope for the log handler, which has no user data, and so that
   what an error_exit() leaves behind is still reachable. */
static struct build_state state;
/* Set only while progress is shown; log_below_progress() calls it unchecked and so must not be
   installed without it. */
static lumo_log_handler_t previous_handler = NULL;

/* Blanks the line and returns the cursor to its start. Calling it with nothing drawn is harmless,
   which lets the final callback and do_index() both do so. */
static void clear_progress(void) {
    if (!state.is_drawn) {
        return;
    }
    fprintf(stderr, "\r%*s\r", (int)state.drawn_width, "");
    fflush(stderr);
    state.is_drawn = 0;
}

/* A log line that the default handler prints would otherwise run on
   behind the progress line; the next callback draws it again. */
static void log_below_progress(lumo_log_level_t level, const char *message) {
    /* Messages below the log level leave the progress line standing. */
    if (level >= log_level && level <= LUMO_LOG_CRITICAL) {
        clear_progress();
    }
    previous_handler(level, message);
}

static void format_time_left(double seconds, char *text, size_t size) {
    /* Rounding comes before the split into units, so 59.6 becomes 60 and prints as "1 min 00 s",
       never as "60 s". Likewise 3725 gives "1 h 02 min", with the seconds dropped. */
    const long whole = (long)(seconds + 0.5);
    if (whole < 60) {
        snprintf(text, size, "%ld s", whole);
    } else if (whole < 3600) {
        snprintf(text, size, "%ld min %02ld s", whole / 60, whole % 60);
    } else {
        snprintf(text, size, "%ld h %02ld min", whole / 3600, whole / 60 % 60);
    }
}

static double records_per_second(const lumo_index_progress_t *progress) {
    /* The first callback may come before any time has passed; a rate of 0 then avoids the division
       and leaves the time left "unknown". */
    return progress->seconds > 0 ? (double)progress->done / progress->seconds : 0.0;
}

static void draw_progress(const lumo_index_progress_t *progress) {
    const double rate = records_per_second(progress);
    char left[32] = "unknown";
    char line[160];
    int width;

    /* Files added while the build runs are done beyond the count made first. */
    if (rate > 0) {
        const long remaining =
            progress->total > progress->done ? progress->total - progress->done : 0;
        /* With 200 of 1000 records done in 4 s the rate is 50 per second, and the remaining 800
           take 16 s. */
        format_time_left((double)remaining / rate, left, sizeof left);
    }
    width = snprintf(line, sizeof line, "indexing: %ld of %ld records, %.0f records/s, %s left",
                     progress->done, progress->total, rate, left);
    if (width < 0) {
        return;
    }
    /* snprintf returns the length the whole text would have had. A cut line shows 159 characters,
       and the padding must count from those. */
    if ((size_t)width >= sizeof line) {
        width = (int)sizeof line - 1;
    }
    /* Blanks over what a longer line before left behind. */
    fprintf(stderr, "\r%s%*s", line,
            state.is_drawn && state.drawn_width > (size_t)width
                ? (int)(state.drawn_width - (size_t)width)
                : 0,
            "");
    fflush(stderr);
    if (!state.is_drawn || (size_t)width > state.drawn_width) {
        state.drawn_width = (size_t)width;
    }
    state.is_drawn = 1;
    state.drawn_at = progress->seconds;
}

/* The path is the library's only during the call. */
static void keep_rejected(const char *path) {
    char *copy;

    if (state.rejected_count == state.rejected_capacity) {
        const size_t capacity = state.rejected_capacity * 2 + 8;
        /* Capacity grows 0, 8, 24, 56. The result goes to a second pointer because a failed
           realloc leaves the old array allocated, and free_rejected() still needs it. */
        char **larger = realloc(state.rejected, capacity * sizeof *larger);
        if (larger == NULL) {
            /* The build carries on without this path; do_index() checks the flag once it has
               ended. */
            state.is_out_of_memory = 1;
            return;
        }
        state.rejected = larger;
        state.rejected_capacity = capacity;
    }
    copy = malloc(strlen(path) + 1);
    if (copy == NULL) {
        state.is_out_of_memory = 1;
        return;
    }
    state.rejected[state.rejected_count++] = strcpy(copy, path);
}

static void on_progress(const lumo_index_progress_t *progress, void *user_data) {
    (void)user_data;
    state.last = *progress;
    /* The copy outlives the callback but the path does not, so the pointer is dropped here and the
       text is copied separately. */
    state.last.rejected = NULL;
    /* Done before the progress check, so the list is also complete in a quiet run or without a
       terminal. */
    if (progress->rejected != NULL) {
        keep_rejected(progress->rejected);
    }
    if (!state.shows_progress) {
        return;
    }
    if (progress->is_done) {
        /* The last callback erases the line instead of redrawing it, whatever time has passed
           since the previous drawing. */
        clear_progress();
    } else if (!state.is_drawn || progress->seconds - state.drawn_at >= REDRAW_SECONDS) {
        draw_progress(progress);
    }
}

static void free_rejected(void) {
    size_t i;
    for (i = 0; i < state.rejected_count; i++) {
        free(state.rejected[i]);
    }
    free(state.rejected);
    state.rejected = NULL;
    /* The capacity must go back to 0 along with the pointer, or the next keep_rejected() would
       write through NULL. */
    state.rejected_count = state.rejected_capacity = 0;
}

static void print_summary(const char *dir, long entries) {
    /* The counts come from the last callback, while the number of entries is what the build
       returned. */
    const lumo_index_progress_t *p = &state.last;
    size_t i;

    fputs("indexed ", stdout);
    print_text(dir);
    printf(
        ": %ld entries (%ld read, %ld unchanged, %ld removed, %ld invalid) in %.2f s, %.0f "
        "records/s\n",
        entries, p->read, p->unchanged, p->removed, p->invalid, p->seconds, records_per_second(p));
    for (i = 0; i < state.rejected_count; i++) {
        print_text(state.rejected[i]);
        putchar('\n');
    }
}

static void json_summary(const char *dir, long entries) {
    const lumo_index_progress_t *p = &state.last;
    /* The array's order is the order of the keys in the document. "records" is the total counted
       for the build, "entries" what the index holds according to the build's result. */
    const struct {
        const char *key;
        long value;
    } counts[] = {
        {"entries", entries},        {"records", p->total},   {"read", p->read},
        {"unchanged", p->unchanged}, {"removed", p->removed}, {"invalid", p->invalid},
    };
    size_t i;

    json_begin();
    json_key("directory");
    json_string(dir);
    for (i = 0; i < sizeof counts / sizeof counts[0]; i++) {
        json_key(counts[i].key);
        json_int(counts[i].value);
    }
    json_key("seconds");
    json_float(p->seconds);
    json_key("records_per_second");
    json_float(records_per_second(p));
    json_key("rejected");
    json_open_array();
    for (i = 0; i < state.rejected_count; i++) {
        json_string(state.rejected[i]);
    }
    json_close_array();
    json_finish();
}

void do_index(lumo_conn_t *conn, const char *dir, int is_quiet) {
    long entries;

    /* Standard error is what is tested, since the line is drawn there: progress still shows when
       standard output goes to a file or a pipe. */
    state.shows_progress = !is_quiet && isatty(STDERR_FILENO);
    if (state.shows_progress) {
        previous_handler = lumo_log_set_handler(log_below_progress);
    }
    entries = lumo_index_build(conn, dir, on_progress, NULL);
    if (state.shows_progress) {
        /* Clearing and restoring come before the checks below, so that an error message starts on
           an empty line and goes through the earlier handler. A build that ended without a final
           callback is covered too. */
        clear_progress();
        lumo_log_set_handler(previous_handler);
    }
    if (entries < 0) {
        error_exit(failure_status(conn), "could not build the index of '%s'", dir);
    }
    /* A list with paths missing is not printed as if it were whole; the command fails although the
       index was built. */
    if (state.is_out_of_memory) {
        error_exit(-1, "out of memory");
    }
    if (json_output) {
        json_summary(dir, entries);
    } else {
        print_summary(dir, entries);
    }
    free_rejected();
}
