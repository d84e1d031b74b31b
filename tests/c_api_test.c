/*
 * Drives the public API from plain C99 against the shared library: every
 * header must compile as C, and the exported symbols must link.
 */
#include <lumo/ll.h>
#include <lumo/lumo.h>
#include <lumo/lumo_conn.h>
#include <lumo/lumo_disc.h>
#include <lumo/lumo_error.h>
#include <lumo/lumo_export.h>
#include <lumo/lumo_lib.h>
#include <lumo/lumo_regex.h>
#include <lumo/lumo_site.h>
#include <lumo/lumo_track.h>
#include <lumo/lumo_types.h>
#include <lumo/lumo_version.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each check function builds its own objects through the public calls, compares what comes back
   with fixed values and destroys the objects again. A mismatch adds to this one counter, which
   main() turns into the exit status after all checks have run. Flags, the log handler and the log
   level belong to no object, so a function that changes one sets it again before it returns. The
   checks run between liblumo_init() and liblumo_shutdown(), because the search connection they
   look at exists only in that span. */
static int failures = 0;

/* A failed check is counted and the function goes on, so later steps run with whatever value
   failed. The do-while wrapper makes the macro one statement, usable in an unbraced if. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

static int messages_seen = 0;
static void count_messages(lumo_log_level_t level, const char *message) {
    (void)level;
    (void)message;
    messages_seen++;
}

/* Worked by hand, the expected ID 0x920eec0b has three parts. The low byte 0x0b is the 11 tracks.
   The middle 0x0eec is 3820, the length 3822 less the first track's start at 150 / 75 = 2 seconds.
   The top byte 0x92 is 146, the sum of the decimal digits of every start in whole seconds, modulo
   255; 28690 gives 382 and so adds 13. */
static void check_disc_id(void) {
    static const int offsets[] = {150,    28690,  51102,  75910,  102682, 121522,
                                  149040, 175772, 204387, 231145, 268065};
    lumo_disc_t *disc = lumo_disc_new();
    size_t i;
    CHECK(disc != NULL);
    lumo_disc_set_length(disc, 3822);
    for (i = 0; i < sizeof offsets / sizeof offsets[0]; i++) {
        lumo_track_t *track = lumo_track_new();
        CHECK(track != NULL);
        lumo_disc_add_track(disc, track);
        /* Set after the track has joined the disc, so the ID comes out right only if the disc sees
           later changes to this same track. */
        lumo_track_set_frame_offset(track, offsets[i]);
    }
    CHECK(lumo_disc_calc_discid(disc) == 1);
    CHECK(lumo_disc_get_discid(disc) == 0x920eec0bu);
    CHECK(lumo_disc_get_track_count(disc) == 11);
    /* The index counts from 0 and the track number from 1. */
    CHECK(lumo_track_get_number(lumo_disc_get_track(disc, 10)) == 11);

    lumo_disc_set_category_str(disc, "rock");
    CHECK(lumo_disc_get_category(disc) == LUMO_CAT_ROCK);
    CHECK(strcmp(lumo_disc_get_category_str(disc), LUMO_CATEGORY[LUMO_CAT_ROCK]) == 0);
    lumo_disc_destroy(disc);
}

static void check_flags_and_getters(void) {
    CHECK(lumo_disc_get_title(NULL) == NULL);
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    CHECK(lumo_disc_get_title(NULL) != NULL && lumo_disc_get_title(NULL)[0] == '\0');
    /* Cleared here because the flag changes what getters return for the whole process. */
    liblumo_reset_flags(LUMO_F_EMPTY_STR);
    CHECK(liblumo_flags() == 0);
}

static void check_list(void) {
    int a = 1, b = 2;
    /* The elements are addresses of local variables, so destroying the list must not free them. */
    list_t *list = list_new(NULL);
    CHECK(list != NULL);
    CHECK(list_append(list, &a) != NULL);
    CHECK(list_append(list, &b) != NULL);
    CHECK(list_size(list) == 2);
    CHECK(element_data(list_first(list)) == &a);
    /* The list itself holds the position: list_first() sets it and each list_next() moves it, so
       the order of these calls matters. */
    CHECK(element_data(list_next(list)) == &b);
    CHECK(list_next(list) == NULL);
    list_destroy(list);
}

static void check_connection(void) {
    lumo_conn_t *conn = lumo_new();
    const lumo_site_t *none;
    CHECK(conn != NULL);
    CHECK(lumo_search_conn != NULL);
    CHECK(lumo_get_server_port(conn) == 888);
    CHECK(strcmp(lumo_get_server_name(conn), "gnudb.gnudb.org") == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_OK);
    CHECK(lumo_cache_mode(conn) == CACHE_ON);
    CHECK(lumo_set_charset(conn, "ISO-8859-1") == 1);
    CHECK(lumo_set_charset(conn, "no-such-charset") == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID_CHARSET);
    none = lumo_first_site(conn);
    CHECK(none == NULL);
    lumo_destroy(conn);
    CHECK(lumo_errno(NULL) == LUMO_ERR_INVALID);
}

static void check_site(void) {
    lumo_site_t *site = lumo_site_new();
    const char *address = NULL;
    uint32_t port = 0;
    float latitude = 0, longitude = 0;
    CHECK(site != NULL);
    CHECK(lumo_site_parse(site, "gnudb.gnudb.org http 80 /~cddb/cddb.cgi N37.30 W122.00 US") == 1);
    CHECK(lumo_site_get_address(site, &address, &port) == LUMO_ERR_OK);
    CHECK(strcmp(address, "gnudb.gnudb.org") == 0 && port == 80);
    CHECK(lumo_site_get_protocol(site) == PROTO_HTTP);
    CHECK(lumo_site_get_location(site, &latitude, &longitude) == LUMO_ERR_OK);
    /* 37.30 is read as decimal degrees, not as 37 degrees 30 minutes (37.5), and W makes the
       longitude negative. The margins allow for float rounding. */
    CHECK(latitude > 37.29f && latitude < 37.31f && longitude < -121.99f);
    CHECK(lumo_site_destroy(site) == LUMO_ERR_OK);
    CHECK(lumo_site_destroy(NULL) == LUMO_ERR_INVALID);
}

static void check_text_helpers(void) {
    /* Nine input bytes encode to 12 characters without padding, 13 with the terminator. */
    char out[16];
    regmatch_t m[2];
    char *text;
    lumo_b64_encode(out, "user:pass");
    CHECK(strcmp(out, "dXNlcjpwYXNz") == 0);
    CHECK(strcmp(lumo_error_str(LUMO_ERR_DISC_NOT_FOUND), "disc not found") == 0);
    CHECK(lumo_error_str(LUMO_ERR_LAST) == NULL);

    CHECK(REGEX_DISC_YEAR != NULL);
    CHECK(regexec(REGEX_DISC_YEAR, "DYEAR=2004", 2, m, 0) == 0);
    /* Match 0 is the whole text and match 1 the year, here bytes 6 up to 10. */
    CHECK(lumo_regex_get_int("DYEAR=2004", m, 1) == 2004);
    text = lumo_regex_get_string("DYEAR=2004", m, 1);
    CHECK(text != NULL && strcmp(text, "2004") == 0);
    /* The extracted string is the caller's to free. */
    free(text);
}

static int last_level = 0;
static void remember_level(lumo_log_level_t level, const char *message) {
    (void)message;
    last_level = (int)level;
}

/* C may pass any int where the API takes an enumeration; the unchecked
   setters keep it and hand it back unchanged. */
static void check_unchecked_enumerations(void) {
    lumo_disc_t *disc = lumo_disc_new();
    lumo_site_t *site = lumo_site_new();
    lumo_log_handler_t previous;
    lumo_disc_set_category(disc, (lumo_cat_t)1000);
    CHECK((int)lumo_disc_get_category(disc) == 1000);
    /* A category outside the table gives null instead of an index past its end. */
    CHECK(lumo_disc_get_category_str(disc) == NULL);
    lumo_disc_set_category(disc, (lumo_cat_t)-1);
    CHECK((int)lumo_disc_get_category(disc) == -1);
    CHECK(lumo_site_set_protocol(site, (lumo_protocol_t)7) == LUMO_ERR_OK);
    CHECK((int)lumo_site_get_protocol(site) == 7);
    CHECK(lumo_error_str((lumo_error_t)-1) == NULL);

    lumo_log_set_level((lumo_log_level_t)200);
    lumo_log(LUMO_LOG_CRITICAL, "%s", "below a minimum of 200: not printed");
    previous = lumo_log_set_handler(remember_level);
    lumo_log((lumo_log_level_t)-1, "%s", "an unnamed level still reaches a handler");
    /* The minimum is still 200 here, so it does not hold messages back from a custom handler. */
    CHECK(last_level == -1);
    lumo_log_set_handler(previous);
    lumo_log_set_level(LUMO_LOG_WARN);
    lumo_site_destroy(site);
    lumo_disc_destroy(disc);
}

static void check_logging(void) {
    lumo_log_handler_t previous = lumo_log_set_handler(count_messages);
    lumo_log(LUMO_LOG_DEBUG, "%s", "seen by a custom handler at every level");
    /* The counter is never reset, so this holds only if the function runs once per process. */
    CHECK(messages_seen == 1);
    CHECK(lumo_log_set_handler(previous) == count_messages);
}

int main(void) {
    CHECK(LUMO_VERSION_MAJOR >= 0 && strlen(LUMO_VERSION_STRING) >= 5);
    liblumo_init();
    check_disc_id();
    check_flags_and_getters();
    check_list();
    check_connection();
    check_site();
    check_text_helpers();
    check_logging();
    check_unchecked_enumerations();
    liblumo_shutdown();
    CHECK(lumo_search_conn == NULL);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    /* Reduced to 0 or 1 because an exit status keeps only its low 8 bits: 256 failures would read
       as success. */
    return failures ? 1 : 0;
}
