/*
 * Calls every export of the public headers with NULL in each pointer
 * argument and with numbers out of range (negative indexes, huge sizes,
 * enumeration values such as 1000 and -1), from plain C99 against the
 * shared library, and checks the result each header documents. Run under
 * AddressSanitizer and UndefinedBehaviorSanitizer it must stay clean.
 */
#include <lumo/lumo.h>

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Running total that CHECK raises and main() turns into the exit status. A failed check never
   stops the run, so one run can report several. */
static int failures = 0;

/* Evaluates cond exactly once, so calls with side effects may stand inside it. The do/while
   wrapper makes it one statement, which lets it be the body of a for loop without braces. It does
   not leave the function on failure: code that cannot go on after a failed check needs its own
   test, as check_error() does for its stream and check_regex() for its pattern. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* Values that no enumeration of the API holds. */
static const int kBadEnums[] = {-1, 1000, INT_MIN, INT_MAX};
/* Cast to int so that the loops compare two signed numbers. It counts the elements of the array
   itself and would give a wrong result for a pointer. */
#define BAD_ENUM_COUNT ((int)(sizeof kBadEnums / sizeof kBadEnums[0]))

/* Indexes outside every list. */
static const int kBadIndexes[] = {-1, -1000, INT_MIN, INT_MAX};
/* INT_MAX is the one entry that is not negative, a fact check_regex() depends on when it skips it. */
#define BAD_INDEX_COUNT ((int)(sizeof kBadIndexes / sizeof kBadIndexes[0]))

/* A NULL format, passed through pointers that carry no format check. */
static const char *volatile null_text = NULL;
/* The volatile read of null_text keeps the compiler from knowing that the format is NULL, so the
   call really reaches the library instead of being diagnosed or altered at compile time. */
static void (*const log_through)(lumo_log_level_t, const char *, ...) = lumo_log;
static int (*const fprintf_through)(lumo_conn_t *, const char *, ...) = sock_fprintf;

/* Log handler that drops each message, so the errors provoked on purpose do not mix with the
   failures CHECK prints on stderr. */
static void quiet(lumo_log_level_t level, const char *message) {
    (void)level;
    (void)message;
}

/* A connection that reaches nothing: a closed local port, no cache. */
static lumo_conn_t *offline_conn(void) {
    /* The caller owns the result and must pass it to lumo_destroy(). */
    lumo_conn_t *conn = lumo_new();
    CHECK(conn != NULL);
    lumo_set_server_name(conn, "127.0.0.1");
    /* Nothing normally listens on port 1 of the loopback address, so an attempt to connect is
       refused at once. The timeout of 1 bounds the wait if it is not. */
    lumo_set_server_port(conn, 1);
    lumo_set_timeout(conn, 1);
    /* Checks that need the cache switch it on again themselves, as check_cache() does. */
    lumo_cache_disable(conn);
    /* Below a file, so that no directory can ever be made there. */
    lumo_cache_set_dir(conn, "/dev/null/lumo");
    return conn;
}

/* A loopback port that accepts connections (into its backlog) and never
 * answers: in HTTP mode lumo_connect() opens a link there and sends
 * nothing. */
static int listener = -1;
/* In host byte order, and 0 until open_listener() has run, so linked_conn() is of use only after
   that. */
static int listener_port = 0;

/* Called once by main() before the checks. The socket stays open for the whole run and main()
   closes it. */
static void open_listener(void) {
    struct sockaddr_in address;
    socklen_t size = sizeof address;
    /* Leaves sin_port at 0, which asks the system for any free port. A fixed number could already
       be taken, for example by a second run of the test at the same time. */
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(listener >= 0);
    CHECK(bind(listener, (struct sockaddr *)&address, sizeof address) == 0);
    /* Nothing ever calls accept(): the system completes each handshake and leaves the link in this
       queue. The checks call lumo_connect() on such connections at most 14 times (13 in
       check_session(), 1 in check_net()), so 64 leaves room. A full queue would make further
       connects stall until their timeout. */
    CHECK(listen(listener, 64) == 0);
    /* Reads back the port the system chose. size must hold the length of the structure on entry,
       since getsockname() takes it as the room available and then overwrites it. */
    CHECK(getsockname(listener, (struct sockaddr *)&address, &size) == 0);
    listener_port = ntohs(address.sin_port);
}

/* Returns a connection that is set up but not yet linked: the caller still has to call
   lumo_connect(). The port set here replaces port 1 from offline_conn(). HTTP mode matters because
   the listener stays silent, so a mode that waited for a greeting could not connect. */
static lumo_conn_t *linked_conn(void) {
    lumo_conn_t *conn = offline_conn();
    lumo_set_server_port(conn, listener_port);
    lumo_http_enable(conn);
    return conn;
}

/* lumo_http_send_cmd() takes a va_list, which only a variadic function can build, so this wrapper
   turns ordinary arguments into one. The arguments after cmd must have the types the command
   reads, because nothing converts them. */
static int http_send(lumo_conn_t *conn, int cmd, ...) {
    va_list ap;
    int result;
    va_start(ap, cmd);
    result = lumo_http_send_cmd(conn, cmd, ap);
    va_end(ap);
    return result;
}

/* Same bridge for sock_vfprintf(). It carries no format attribute, so a NULL format can be handed
   through it. */
static int vprintf_to(lumo_conn_t *conn, const char *format, ...) {
    va_list ap;
    int result;
    va_start(ap, format);
    result = sock_vfprintf(conn, format, ap);
    va_end(ap);
    return result;
}

/* ll.h */
static void check_list(void) {
    list_t *list = list_new(NULL);
    int i;
    CHECK(list != NULL);
    list_destroy(NULL);
    list_flush(NULL);
    CHECK(list_append(NULL, &i) == NULL);
    /* NULL is a valid payload: the append succeeds and the size becomes 1, while element_data() of
       that element is NULL. A NULL from element_data() therefore does not tell an empty payload
       from a missing element. */
    CHECK(list_append(list, NULL) != NULL);
    CHECK(list_size(NULL) == 0);
    CHECK(list_size(list) == 1);
    CHECK(list_get(NULL, 0) == NULL);
    /* The list holds one element here, so 0 is the only valid index. The check after the loop
       tries 1, the first index past the end. */
    for (i = 0; i < BAD_INDEX_COUNT; i++) CHECK(list_get(list, kBadIndexes[i]) == NULL);
    CHECK(list_get(list, 1) == NULL);
    CHECK(list_first(NULL) == NULL);
    CHECK(list_next(NULL) == NULL);
    CHECK(element_data(NULL) == NULL);
    /* list_first() also puts the list's cursor on the only element, so the first list_next() below
       already runs off the end. The second one checks that the cursor stays there and does not
       wrap round or read on. */
    CHECK(element_data(list_first(list)) == NULL);
    CHECK(list_next(list) == NULL);
    CHECK(list_next(list) == NULL);
    /* Flushing removes the elements but keeps the list itself, which is still queried and then
       destroyed. */
    list_flush(list);
    CHECK(list_first(list) == NULL);
    list_destroy(list);
}

/* lumo_error.h */
static void check_error(void) {
    /* tmpfile() can fail, for instance without a writable temporary directory. That counts as a
       failed check, and the part that uses the stream is then skipped. */
    FILE *stream = tmpfile();
    char text[128];
    int i;
    lumo_log_handler_t previous;
    /* The end marker is an enumerator but has no text of its own, so it gives NULL just like the
       values outside the enumeration. */
    CHECK(lumo_error_str(LUMO_ERR_LAST) == NULL);
    for (i = 0; i < BAD_ENUM_COUNT; i++) {
        CHECK(lumo_error_str((lumo_error_t)kBadEnums[i]) == NULL);
        lumo_error_stream_print(NULL, (lumo_error_t)kBadEnums[i]);
        lumo_error_print((lumo_error_t)kBadEnums[i]);
    }
    CHECK(stream != NULL);
    if (stream) {
        lumo_error_stream_print(stream, (lumo_error_t)1000);
        /* Needed between writing and reading the same stream: it flushes the text and goes back to
           the start. fgets() keeps the line end, so the expected string below includes it. */
        rewind(stream);
        CHECK(fgets(text, sizeof text, stream) != NULL);
        CHECK(strcmp(text, "liblumo: error: unknown error code 1000\n") == 0);
        fclose(stream);
    }
    lumo_error_stream_print(NULL, LUMO_ERR_OK);
    /* A NULL format logs nothing; levels outside the enumeration are kept
     * from the default handler. */
    log_through(LUMO_LOG_CRITICAL, null_text);
    lumo_log_set_level((lumo_log_level_t)LUMO_LOG_NONE);
    /* Each pass logs under the threshold left by the pass before: the first under LUMO_LOG_NONE,
       the second logs level 1000 under threshold -1, and so on. Both the level and the threshold
       are thus out of range together. */
    for (i = 0; i < BAD_ENUM_COUNT; i++) {
        lumo_log((lumo_log_level_t)kBadEnums[i], "%s", "out-of-range level");
        lumo_log_set_level((lumo_log_level_t)kBadEnums[i]);
    }
    /* Puts an ordinary threshold back, because the last pass left INT_MAX and the level applies to
       the whole library. */
    lumo_log_set_level(LUMO_LOG_WARN);
    /* The call returns the handler it replaces. The second check shows that NULL does not leave
       the library without a handler, since the handler then in force is not NULL either. */
    previous = lumo_log_set_handler(NULL);
    CHECK(previous != NULL);
    CHECK(lumo_log_set_handler(previous) != NULL);
}

/* lumo_lib.h */
static void check_lib(void) {
    iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
    /* A string literal serves as a marker: as long as out equals untouched, the library has not
       written to it. It must never be passed to free(). */
    char *out = (char *)"untouched";
    char *const untouched = out;
    char b64[16] = "xxxx";
    /* The flags are shared by the whole library. They are saved here and put back at the end,
       since LUMO_F_EMPTY_STR left on would turn the NULL results expected later into empty
       strings. */
    uint32_t flags = liblumo_flags();
    CHECK(cd != (iconv_t)-1);
    /* Both invalid descriptors are tried: a null one and (iconv_t)-1, the value iconv_open()
       returns on failure. Each refused call must leave out alone, which the pointer comparison
       after them confirms. */
    CHECK(lumo_str_iconv((iconv_t)0, "x", &out) == 0);
    CHECK(lumo_str_iconv((iconv_t)-1, "x", &out) == 0);
    CHECK(lumo_str_iconv(cd, NULL, &out) == 0);
    CHECK(lumo_str_iconv(cd, "x", NULL) == 0);
    CHECK(lumo_str_iconv((iconv_t)0, NULL, NULL) == 0);
    CHECK(out == untouched);
    /* On success out receives a new string that the caller must free. The pointer is compared
       again before free(), because after a failed conversion it would still be the literal. */
    CHECK(lumo_str_iconv(cd, "x", &out) == 1);
    CHECK(out != untouched && strcmp(out, "x") == 0);
    if (out != untouched) free(out);
    iconv_close(cd);

    lumo_b64_encode(NULL, "x");
    lumo_b64_encode(NULL, NULL);
    /* The buffer starts as "xxxx", so an empty result proves that a NULL source still writes the
       terminator. */
    lumo_b64_encode(b64, NULL);
    CHECK(strcmp(b64, "") == 0);
    lumo_b64_encode(b64, "ab");
    /* "ab" is 01100001 01100010. Cut into groups of six, the last one filled with zeros, that is
       24, 22 and 8, or Y, W and I. One = pads the result to four characters, which with the
       terminator takes 5 of the 16 bytes. */
    CHECK(strcmp(b64, "YWI=") == 0);

    liblumo_set_flags(0xffffffffu);
    CHECK(liblumo_flags() == 0xffffffffu);
    /* With all bits cleared, setting the saved flags afterwards gives back exactly the state on
       entry. */
    liblumo_reset_flags(0xffffffffu);
    CHECK(liblumo_flags() == 0);
    liblumo_set_flags(flags);
}

/* lumo_regex.h */
static void check_regex(void) {
    static const char line[] = "DYEAR=1999";
    regmatch_t matches[2];
    regmatch_t beyond[1];
    char *text;
    int i;
    CHECK(REGEX_DISC_YEAR != NULL);
    /* regexec() on a NULL pattern would crash, so the rest is skipped once the failure is counted. */
    if (!REGEX_DISC_YEAR) return;
    /* Fills matches[0] with the whole match and matches[1] with the year, characters 6 to 10 of
       the line. The count 2 must not exceed the size of the array. */
    CHECK(regexec(REGEX_DISC_YEAR, line, 2, matches, 0) == 0);
    CHECK(lumo_regex_get_string(NULL, matches, 1) == NULL);
    CHECK(lumo_regex_get_string(line, NULL, 1) == NULL);
    CHECK(lumo_regex_get_int(NULL, matches, 1) == 0);
    CHECK(lumo_regex_get_int(line, NULL, 1) == 0);
    CHECK(lumo_regex_get_hex(NULL, matches, 1) == 0);
    CHECK(lumo_regex_get_hex(line, NULL, 1) == 0);
    CHECK(lumo_regex_get_float(NULL, matches, 1) == 0.0);
    CHECK(lumo_regex_get_float(line, NULL, 1) == 0.0);
    for (i = 0; i < BAD_INDEX_COUNT; i++) {
        if (kBadIndexes[i] >= 0) continue; /* cannot be checked against the array */
        CHECK(lumo_regex_get_string(line, matches, kBadIndexes[i]) == NULL);
        CHECK(lumo_regex_get_int(line, matches, kBadIndexes[i]) == 0);
        CHECK(lumo_regex_get_hex(line, matches, kBadIndexes[i]) == 0);
        CHECK(lumo_regex_get_float(line, matches, kBadIndexes[i]) == 0.0);
    }
    /* A sub-match that lies beyond the line reads as empty. */
    beyond[0].rm_so = 100;
    beyond[0].rm_eo = 200;
    /* The line has 10 characters and the match starts at 100. The result is an allocated empty
       string, not NULL, which is kept for refused arguments, so it has to be freed like the
       others. */
    text = lumo_regex_get_string(line, beyond, 0);
    CHECK(text != NULL && strcmp(text, "") == 0);
    free(text);
    CHECK(lumo_regex_get_int(line, beyond, 0) == 0);
    /* The start is valid but the end is not. The end is cut to the length of the line, which
       leaves 10 - 6 = 4 characters, "1999". */
    beyond[0].rm_so = 6;
    beyond[0].rm_eo = 2000;
    text = lumo_regex_get_string(line, beyond, 0);
    CHECK(text != NULL && strcmp(text, "1999") == 0);
    free(text);
    text = lumo_regex_get_string(line, matches, 1);
    CHECK(text != NULL && strcmp(text, "1999") == 0);
    free(text);
    /* Destroying sets the pattern pointer to NULL, which is what makes the second call below
       harmless. lumo_regex_init() then compiles the patterns again for the rest of the run. */
    lumo_regex_destroy();
    CHECK(REGEX_DISC_YEAR == NULL);
    lumo_regex_destroy();
    lumo_regex_init();
    CHECK(REGEX_DISC_YEAR != NULL);
}

/* lumo_track.h */
static void check_track(void) {
    /* Once added to the disc, both tracks belong to it: lumo_disc_destroy() releases them and the
       test must not. Until then they are the test's own. */
    lumo_track_t *track = lumo_track_new();
    lumo_disc_t *disc = lumo_disc_new();
    lumo_track_t *second = lumo_track_new();
    CHECK(track != NULL && disc != NULL && second != NULL);
    lumo_track_destroy(NULL);
    CHECK(lumo_track_clone(NULL) == NULL);
    lumo_track_copy(NULL, track);
    lumo_track_copy(track, NULL);
    lumo_track_copy(NULL, NULL);
    lumo_track_print(NULL);
    CHECK(lumo_track_get_number(NULL) == -1);
    CHECK(lumo_track_get_frame_offset(NULL) == -1);
    lumo_track_set_frame_offset(NULL, 150);
    CHECK(lumo_track_get_length(NULL) == -1);
    lumo_track_set_length(NULL, 10);
    /* Negative lengths are not stored, so the track still reports -1, its value for an unknown
       length. */
    lumo_track_set_length(track, -5);
    lumo_track_set_length(track, INT32_MIN);
    CHECK(lumo_track_get_length(track) == -1);
    CHECK(lumo_track_get_title(NULL) == NULL);
    lumo_track_set_title(NULL, "t");
    lumo_track_set_title(track, NULL);
    lumo_track_append_title(NULL, "t");
    lumo_track_append_title(track, NULL);
    CHECK(lumo_track_get_title(track) == NULL);
    CHECK(lumo_track_get_artist(NULL) == NULL);
    lumo_track_set_artist(NULL, "a");
    lumo_track_set_artist(track, NULL);
    lumo_track_append_artist(NULL, "a");
    lumo_track_append_artist(track, NULL);
    CHECK(lumo_track_get_artist(track) == NULL);
    CHECK(lumo_track_get_ext_data(NULL) == NULL);
    lumo_track_set_ext_data(NULL, "e");
    lumo_track_set_ext_data(track, NULL);
    lumo_track_append_ext_data(NULL, "e");
    lumo_track_append_ext_data(track, NULL);
    CHECK(lumo_track_get_ext_data(track) == NULL);
    CHECK(lumo_track_iconv((iconv_t)0, NULL) == 0);
    CHECK(lumo_track_iconv((iconv_t)-1, NULL) == 0);
    /* A track without any text has nothing to convert, so even a null descriptor succeeds. Once a
       title is set the invalid descriptor makes the call fail, and the old title must survive that
       failure. */
    CHECK(lumo_track_iconv((iconv_t)0, track) == 1);
    lumo_track_set_title(track, "t");
    CHECK(lumo_track_iconv((iconv_t)-1, track) == 0);
    CHECK(strcmp(lumo_track_get_title(track), "t") == 0);

    /* Offsets and lengths at the ends of their range. */
    lumo_track_set_frame_offset(track, INT32_MIN);
    /* The two offsets lie 2147483647 + 2147483648 = 4294967295 frames apart, which does not fit in
       a signed 32-bit integer. Arithmetic on them has to use a wider type, or
       UndefinedBehaviorSanitizer reports the overflow. */
    lumo_track_set_frame_offset(second, INT32_MAX);
    lumo_disc_add_track(disc, track);
    lumo_disc_add_track(disc, second);
    lumo_disc_set_length(disc, UINT32_MAX);
    /* Only the lower bound is checked: a length is either -1 for unknown or not negative. The
       exact value for such extreme offsets is left open. */
    CHECK(lumo_track_get_length(track) >= -1);
    CHECK(lumo_track_get_length(second) >= -1);
    lumo_track_print(track);
    CHECK(lumo_disc_calc_discid(disc) == 1);
    /* Now the second track starts before the first, so the difference between them is negative.
       Computing the disc id must still succeed. */
    lumo_track_set_frame_offset(track, -1);
    lumo_track_set_frame_offset(second, INT32_MIN);
    CHECK(lumo_disc_calc_discid(disc) == 1);
    lumo_disc_destroy(disc);

    /* The old pointers died with the disc, so all three objects are made anew. These tracks get
       lengths but no offsets. */
    track = lumo_track_new();
    second = lumo_track_new();
    disc = lumo_disc_new();
    lumo_disc_add_track(disc, track);
    lumo_disc_add_track(disc, second);
    lumo_track_set_length(track, INT32_MAX);
    /* Together the lengths come to 4294967294, again more than a signed 32-bit sum can hold. */
    lumo_track_set_length(second, INT32_MAX);
    CHECK(lumo_track_get_length(second) == INT32_MAX);
    CHECK(lumo_disc_calc_discid(disc) == 1);
    lumo_disc_destroy(disc);
}

/* lumo_disc.h */
static void check_disc(void) {
    lumo_disc_t *disc = lumo_disc_new();
    lumo_track_t *track = lumo_track_new();
    int i;
    CHECK(disc != NULL && track != NULL);
    lumo_disc_destroy(NULL);
    CHECK(lumo_disc_clone(NULL) == NULL);
    lumo_disc_copy(NULL, disc);
    lumo_disc_copy(disc, NULL);
    lumo_disc_copy(NULL, NULL);
    /* A refused add leaves the track with the caller and unchanged: the count stays 0, the number
       stays -1, and the same pointer is then added for real. */
    lumo_disc_add_track(NULL, track);
    lumo_disc_add_track(disc, NULL);
    CHECK(lumo_disc_get_track_count(disc) == 0);
    CHECK(lumo_track_get_number(track) == -1);
    lumo_disc_add_track(disc, track);
    CHECK(lumo_disc_get_track(NULL, 0) == NULL);
    for (i = 0; i < BAD_INDEX_COUNT; i++) CHECK(lumo_disc_get_track(disc, kBadIndexes[i]) == NULL);
    CHECK(lumo_disc_get_track(disc, 1) == NULL);
    /* The disc keeps the very pointer it was given, not a copy, so track stays usable until the
       disc is destroyed. */
    CHECK(lumo_disc_get_track(disc, 0) == track);
    CHECK(lumo_disc_get_track_first(NULL) == NULL);
    CHECK(lumo_disc_get_track_next(NULL) == NULL);
    CHECK(lumo_disc_calc_discid(NULL) == 0);
    lumo_disc_print(NULL);
    CHECK(lumo_disc_iconv((iconv_t)0, NULL) == 0);
    CHECK(lumo_disc_iconv((iconv_t)-1, NULL) == 0);
    /* No text is set on the disc or its track yet, so there is nothing to convert. With the title
       set below, the bad descriptor fails and leaves the title as it was. */
    CHECK(lumo_disc_iconv((iconv_t)0, disc) == 1);
    lumo_disc_set_title(disc, "t");
    CHECK(lumo_disc_iconv((iconv_t)-1, disc) == 0);
    CHECK(strcmp(lumo_disc_get_title(disc), "t") == 0);

    CHECK(lumo_disc_get_discid(NULL) == 0);
    lumo_disc_set_discid(NULL, 1);
    CHECK(lumo_disc_get_category(NULL) == LUMO_CAT_INVALID);
    lumo_disc_set_category(NULL, LUMO_CAT_ROCK);
    CHECK(lumo_disc_get_category_str(NULL) == NULL);
    for (i = 0; i < BAD_ENUM_COUNT; i++) {
        lumo_disc_set_category(disc, (lumo_cat_t)kBadEnums[i]);
        /* The setter stores any number unchanged and only the lookup of the name refuses it, with
           NULL. Printing therefore has to cope with a category that has no name. */
        CHECK((int)lumo_disc_get_category(disc) == kBadEnums[i]);
        CHECK(lumo_disc_get_category_str(disc) == NULL);
        lumo_disc_print(disc);
    }
    lumo_disc_set_category(disc, LUMO_CAT_LAST);
    CHECK(lumo_disc_get_category_str(disc) == NULL);
    lumo_disc_set_category_str(NULL, "rock");
    lumo_disc_set_category_str(disc, NULL);
    /* A NULL name is ignored and does not reset the category. */
    CHECK(lumo_disc_get_category(disc) == LUMO_CAT_LAST);
    CHECK(lumo_disc_get_length(NULL) == 0);
    lumo_disc_set_length(NULL, 1);
    CHECK(lumo_disc_get_revision(NULL) == 0);
    lumo_disc_set_revision(NULL, 1);
    CHECK(lumo_disc_get_year(NULL) == 0);
    lumo_disc_set_year(NULL, 1);
    /* -1 tells a missing disc from an empty one, whose count is 0. */
    CHECK(lumo_disc_get_track_count(NULL) == -1);
    CHECK(lumo_disc_get_genre(NULL) == NULL);
    lumo_disc_set_genre(NULL, "g");
    lumo_disc_set_genre(disc, NULL);
    CHECK(lumo_disc_get_genre(disc) == NULL);
    CHECK(lumo_disc_get_title(NULL) == NULL);
    lumo_disc_set_title(NULL, "t");
    /* The title still holds "t" from the conversion check, so this shows that NULL clears a text.
       Appending NULL afterwards must not create an empty one. */
    lumo_disc_set_title(disc, NULL);
    lumo_disc_append_title(NULL, "t");
    lumo_disc_append_title(disc, NULL);
    CHECK(lumo_disc_get_title(disc) == NULL);
    CHECK(lumo_disc_get_artist(NULL) == NULL);
    lumo_disc_set_artist(NULL, "a");
    lumo_disc_set_artist(disc, NULL);
    lumo_disc_append_artist(NULL, "a");
    lumo_disc_append_artist(disc, NULL);
    CHECK(lumo_disc_get_artist(disc) == NULL);
    CHECK(lumo_disc_get_ext_data(NULL) == NULL);
    lumo_disc_set_ext_data(NULL, "e");
    lumo_disc_set_ext_data(disc, NULL);
    lumo_disc_append_ext_data(NULL, "e");
    lumo_disc_append_ext_data(disc, NULL);
    CHECK(lumo_disc_get_ext_data(disc) == NULL);

    /* The empty-text flag turns each missing text into "". */
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    CHECK(strcmp(lumo_disc_get_title(NULL), "") == 0);
    /* The category is still LUMO_CAT_LAST, which has no name, so this exercises the flag on a disc
       that exists. The calls around it do so with NULL objects. */
    CHECK(strcmp(lumo_disc_get_category_str(disc), "") == 0);
    CHECK(strcmp(lumo_track_get_title(NULL), "") == 0);
    /* Must be undone here, because the checks that follow expect NULL for missing texts. */
    liblumo_reset_flags(LUMO_F_EMPTY_STR);
    lumo_disc_destroy(disc);
}

/* lumo_site.h */
static void check_site(void) {
    lumo_site_t *site = lumo_site_new();
    /* These start values act as markers. A getter with one NULL argument must refuse the whole
       call and not fill the other output, which the comparisons after the calls confirm. */
    const char *text = "untouched";
    uint32_t port = 7;
    float latitude = 1.0f;
    float longitude = 2.0f;
    lumo_site_t *copy;
    int i;
    CHECK(site != NULL);
    CHECK(lumo_site_destroy(NULL) == LUMO_ERR_INVALID);
    CHECK(lumo_site_clone(NULL) == NULL);
    CHECK(lumo_site_get_address(NULL, &text, &port) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_address(site, NULL, &port) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_address(site, &text, NULL) == LUMO_ERR_INVALID);
    CHECK(strcmp(text, "untouched") == 0 && port == 7);
    CHECK(lumo_site_set_address(NULL, "h", 1) == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_address(site, NULL, 1) == LUMO_ERR_INVALID);
    /* The address setter does not check the port's range: even 4294967295 is stored and read back
       in full. */
    CHECK(lumo_site_set_address(site, "h", UINT32_MAX) == LUMO_ERR_OK);
    CHECK(lumo_site_get_address(site, &text, &port) == LUMO_ERR_OK);
    CHECK(port == UINT32_MAX);
    CHECK(lumo_site_get_location(NULL, &latitude, &longitude) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_location(site, NULL, &longitude) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_location(site, &latitude, NULL) == LUMO_ERR_INVALID);
    CHECK(latitude == 1.0f && longitude == 2.0f);
    CHECK(lumo_site_set_location(NULL, 0.0f, 0.0f) == LUMO_ERR_INVALID);
    /* Latitude runs from -90 to 90 and longitude from -180 to 180. A half degree beyond each limit
       is exact in a float, so rounding cannot move the value back inside. */
    CHECK(lumo_site_set_location(site, 90.5f, 0.0f) == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_location(site, -90.5f, 0.0f) == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_location(site, 0.0f, 180.5f) == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_location(site, 0.0f, -180.5f) == LUMO_ERR_INVALID);
    /* NaN compares false with every bound, so a test written only as "less than -90 or greater
       than 90" would let it pass. It has to be refused explicitly. */
    CHECK(lumo_site_set_location(site, (float)NAN, 0.0f) == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_location(site, 0.0f, (float)INFINITY) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_protocol(NULL) == PROTO_UNKNOWN);
    CHECK(lumo_site_set_protocol(NULL, PROTO_HTTP) == LUMO_ERR_INVALID);
    for (i = 0; i < BAD_ENUM_COUNT; i++) {
        /* As with disc categories, an unknown protocol is stored unchanged and printing has to
           cope with it. */
        CHECK(lumo_site_set_protocol(site, (lumo_protocol_t)kBadEnums[i]) == LUMO_ERR_OK);
        CHECK((int)lumo_site_get_protocol(site) == kBadEnums[i]);
        CHECK(lumo_site_print(site) == LUMO_ERR_OK);
    }
    CHECK(lumo_site_get_query_path(NULL, &text) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_query_path(site, NULL) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_submit_path(NULL, &text) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_submit_path(site, NULL) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_description(NULL, &text) == LUMO_ERR_INVALID);
    CHECK(lumo_site_get_description(site, NULL) == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_query_path(NULL, "/q") == LUMO_ERR_INVALID);
    /* For the setters a NULL text is a valid way to clear the field and returns LUMO_ERR_OK; only
       a NULL site is an error. The getter then succeeds with a NULL text. */
    CHECK(lumo_site_set_query_path(site, NULL) == LUMO_ERR_OK);
    CHECK(lumo_site_set_submit_path(NULL, "/s") == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_submit_path(site, NULL) == LUMO_ERR_OK);
    CHECK(lumo_site_set_description(NULL, "d") == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_description(site, NULL) == LUMO_ERR_OK);
    CHECK(lumo_site_get_description(site, &text) == LUMO_ERR_OK && text == NULL);
    CHECK(lumo_site_parse(NULL, "h cddbp 888 - N0.00 W0.00 d") == 0);
    CHECK(lumo_site_parse(site, NULL) == 0);
    CHECK(lumo_site_parse(NULL, NULL) == 0);
    CHECK(lumo_site_print(NULL) == LUMO_ERR_INVALID);
    CHECK(lumo_site_iconv((iconv_t)0, NULL) == 0);
    CHECK(lumo_site_iconv((iconv_t)-1, NULL) == 0);
    /* The address "h" is set but the description is not, and the call succeeds even without a
       usable descriptor. Once a description is there to convert, the bad descriptor makes it fail. */
    CHECK(lumo_site_iconv((iconv_t)0, site) == 1);
    CHECK(lumo_site_set_description(site, "d") == LUMO_ERR_OK);
    CHECK(lumo_site_iconv((iconv_t)-1, site) == 0);
    copy = lumo_site_clone(site);
    CHECK(copy != NULL);
    /* The copy is destroyed before the original. A text shared by the two would be freed twice,
       which AddressSanitizer reports. */
    CHECK(lumo_site_destroy(copy) == LUMO_ERR_OK);
    CHECK(lumo_site_destroy(site) == LUMO_ERR_OK);
}

/* lumo_conn.h */
static void check_conn(void) {
    lumo_conn_t *conn = offline_conn();
    lumo_site_t *site = lumo_site_new();
    lumo_destroy(NULL);
    CHECK(lumo_errno(NULL) == LUMO_ERR_INVALID);
    CHECK(lumo_get_server_name(NULL) == NULL);
    lumo_set_server_name(NULL, "h");
    lumo_set_server_name(conn, NULL);
    /* Unlike the texts of discs and sites, a NULL server name is ignored and the old name is kept. */
    CHECK(strcmp(lumo_get_server_name(conn), "127.0.0.1") == 0);
    CHECK(lumo_get_server_port(NULL) == 0);
    lumo_set_server_port(NULL, 1);
    lumo_set_server_port(conn, -1);
    /* The getter is unsigned, so -1 reads back as UINT_MAX, 4294967295 with a 32-bit int. */
    CHECK(lumo_get_server_port(conn) == UINT_MAX);
    lumo_set_server_port(conn, INT_MAX);
    /* The setter takes a port that no 16-bit field can hold; the failure comes only here, as an
       ordinary connection error. */
    CHECK(lumo_connect(conn) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_CONNECT);
    lumo_set_server_port(conn, 1);
    CHECK(lumo_get_timeout(NULL) == 0);
    lumo_set_timeout(NULL, 1);
    lumo_set_timeout(conn, UINT_MAX);
    /* The timeout is capped: 4294967295 becomes 2147483647, so it still fits in a signed integer.
       It is set back to 1 next, or a later connect could wait almost without end. */
    CHECK(lumo_get_timeout(conn) == INT32_MAX);
    lumo_set_timeout(conn, 1);
    lumo_set_buf_size(NULL, 100);
    lumo_set_buf_size(conn, 0);
    lumo_set_buf_size(conn, 1);
    CHECK(lumo_get_http_path_query(NULL) == NULL);
    lumo_set_http_path_query(NULL, "/q");
    lumo_set_http_path_query(conn, NULL);
    CHECK(lumo_get_http_path_query(conn) != NULL);
    CHECK(lumo_get_http_path_submit(NULL) == NULL);
    lumo_set_http_path_submit(NULL, "/s");
    lumo_set_http_path_submit(conn, NULL);
    CHECK(lumo_get_http_path_submit(conn) != NULL);
    CHECK(lumo_is_http_enabled(NULL) == 0);
    lumo_http_enable(NULL);
    lumo_http_disable(NULL);
    CHECK(lumo_is_http_proxy_enabled(NULL) == 0);
    lumo_http_proxy_enable(NULL);
    lumo_http_proxy_disable(NULL);
    CHECK(lumo_get_http_proxy_server_name(NULL) == NULL);
    lumo_set_http_proxy_server_name(NULL, "p");
    lumo_set_http_proxy_server_name(conn, NULL);
    CHECK(lumo_get_http_proxy_server_name(conn) == NULL);
    CHECK(lumo_get_http_proxy_server_port(NULL) == 0);
    lumo_set_http_proxy_server_port(NULL, 1);
    /* The bad proxy port is stored without complaint and makes lumo_connect() fail below, once a
       proxy name is set and the proxy is enabled. */
    lumo_set_http_proxy_server_port(conn, -1);
    lumo_set_http_proxy_server_name(conn, "127.0.0.1");
    lumo_http_proxy_enable(conn);
    CHECK(lumo_connect(conn) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_CONNECT);
    /* Proxy and HTTP mode are both switched off, so the HTTPS checks start with neither. */
    lumo_http_proxy_disable(conn);
    lumo_http_disable(conn);
    CHECK(lumo_is_https_enabled(NULL) == 0);
    lumo_https_enable(NULL);
    lumo_https_disable(NULL);
    lumo_set_ca_file(NULL, "/nonexistent/ca.pem");
    lumo_set_ca_file(conn, NULL);
    /* An unreadable CA file fails the link, never the call. */
    lumo_set_ca_file(conn, "/nonexistent/ca.pem");
    /* Switching HTTPS on switches HTTP on too, and switching HTTP off drops both. Code that
       changes one flag must keep the other in step. */
    lumo_https_enable(conn);
    CHECK(lumo_is_https_enabled(conn) == 1);
    CHECK(lumo_is_http_enabled(conn) == 1);
    lumo_http_disable(conn);
    CHECK(lumo_is_https_enabled(conn) == 0);
    lumo_set_ca_file(conn, NULL);
    CHECK(lumo_get_http_proxy_username(NULL) == NULL);
    CHECK(lumo_get_http_proxy_password(NULL) == NULL);
    lumo_set_http_proxy_username(NULL, "u");
    lumo_set_http_proxy_username(conn, NULL);
    lumo_set_http_proxy_password(NULL, "p");
    lumo_set_http_proxy_password(conn, NULL);
    CHECK(lumo_get_http_proxy_username(conn) == NULL);
    CHECK(lumo_get_http_proxy_password(conn) == NULL);
    lumo_set_http_proxy_credentials(NULL, "u", "p");
    lumo_set_http_proxy_credentials(conn, NULL, "p");
    lumo_set_http_proxy_credentials(conn, "u", NULL);
    lumo_set_http_proxy_credentials(conn, NULL, NULL);
    lumo_clone_proxy(NULL, conn);
    lumo_clone_proxy(conn, NULL);
    lumo_clone_proxy(NULL, NULL);
    CHECK(lumo_cache_mode(NULL) == CACHE_OFF);
    lumo_cache_enable(NULL);
    lumo_cache_only(NULL);
    lumo_cache_disable(NULL);
    CHECK(lumo_cache_get_dir(NULL) == NULL);
    /* For NULL arguments this function returns 1, where lumo_set_charset() below returns 0. The
       directory set by offline_conn() stays in force. */
    CHECK(lumo_cache_set_dir(NULL, "/tmp") == 1);
    CHECK(lumo_cache_set_dir(conn, NULL) == 1);
    CHECK(strcmp(lumo_cache_get_dir(conn), "/dev/null/lumo") == 0);
    CHECK(lumo_set_charset(NULL, "UTF-8") == 0);
    CHECK(lumo_set_charset(conn, NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID_CHARSET);
    lumo_set_client(NULL, "c", "1");
    lumo_set_client(conn, NULL, "1");
    lumo_set_client(conn, "c", NULL);
    CHECK(lumo_set_email_address(NULL, "a@b") == 0);
    CHECK(lumo_set_email_address(conn, NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_EMAIL_INVALID);
    lumo_search_set_fields(NULL, 1);
    lumo_search_set_fields(conn, 0xffffffffu);
    lumo_search_set_categories(NULL, 1);
    lumo_search_set_categories(conn, 0xffffffffu);
    CHECK(lumo_set_site(NULL, site) == LUMO_ERR_INVALID);
    CHECK(lumo_set_site(conn, NULL) == LUMO_ERR_INVALID);
    /* lumo_set_site() reports its error twice, as the return value and in the connection. */
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_site_set_address(site, "127.0.0.1", 1) == LUMO_ERR_OK);
    CHECK(lumo_site_set_protocol(site, (lumo_protocol_t)1000) == LUMO_ERR_OK);
    CHECK(lumo_set_site(conn, site) == LUMO_ERR_INVALID); /* no query path */
    CHECK(lumo_site_set_protocol(site, (lumo_protocol_t)-1) == LUMO_ERR_OK);
    CHECK(lumo_site_set_query_path(site, "/q") == LUMO_ERR_OK);
    /* With a query path present the site is accepted although its protocol, -1, is unknown, and
       HTTP mode comes on. The refusal just above came from the missing path, not from the odd
       protocol number. */
    CHECK(lumo_set_site(conn, site) == LUMO_ERR_OK);
    CHECK(lumo_is_http_enabled(conn) == 1);
    CHECK(lumo_first_site(NULL) == NULL);
    CHECK(lumo_next_site(NULL) == NULL);
    CHECK(lumo_first_site(conn) == NULL);
    CHECK(lumo_next_site(conn) == NULL);
    /* The site is destroyed before the connection that was set from it, so the connection must not
       need it any more. */
    lumo_site_destroy(site);
    lumo_destroy(conn);
}

/* lumo_cache.h */
static void check_cache(void) {
    lumo_conn_t *conn = offline_conn();
    lumo_disc_t *disc = lumo_disc_new();
    int i;
    /* offline_conn() leaves the cache off, and calls could then fail for that reason instead of
       for the bad argument. */
    lumo_cache_enable(conn);
    lumo_disc_set_discid(disc, 0x12345678u);
    /* With a valid id and category, the NULL argument is what is wrong in the calls that follow. */
    lumo_disc_set_category(disc, LUMO_CAT_ROCK);
    CHECK(lumo_cache_file_name(NULL, disc) == NULL);
    CHECK(lumo_cache_file_name(conn, NULL) == NULL);
    CHECK(lumo_cache_exists(NULL, disc) == 0);
    CHECK(lumo_cache_exists(conn, NULL) == 0);
    CHECK(lumo_cache_open(NULL, disc, "r") == 0);
    CHECK(lumo_cache_open(conn, NULL, "r") == 0);
    CHECK(lumo_cache_open(conn, disc, NULL) == 0);
    lumo_cache_close(NULL);
    /* Closing with no cache file open must be harmless. */
    lumo_cache_close(conn);
    CHECK(lumo_cache_read(NULL, disc) == 0);
    CHECK(lumo_cache_read(conn, NULL) == 0);
    lumo_cache_query_init();
    CHECK(lumo_cache_query(NULL, disc) == 0);
    CHECK(lumo_cache_query(conn, NULL) == 0);
    CHECK(lumo_cache_query_disc(NULL, disc) == 0);
    CHECK(lumo_cache_query_disc(conn, NULL) == 0);
    CHECK(lumo_cache_mkdir(NULL, disc) == 0);
    CHECK(lumo_cache_mkdir(conn, NULL) == 0);
    for (i = 0; i < BAD_ENUM_COUNT; i++) {
        lumo_disc_set_category(disc, (lumo_cat_t)kBadEnums[i]);
        /* A category without a name gives no directory and so no file name. Each call that needs
           the path has to notice this and fail instead of building a path from a NULL name. */
        CHECK(lumo_cache_file_name(conn, disc) == NULL);
        CHECK(lumo_cache_exists(conn, disc) == 0);
        CHECK(lumo_cache_open(conn, disc, "r") == 0);
        CHECK(lumo_cache_read(conn, disc) == 0);
        CHECK(lumo_cache_mkdir(conn, disc) == 0);
    }
    /* LUMO_CAT_INVALID is a real enumerator but names no directory either. */
    lumo_disc_set_category(disc, LUMO_CAT_INVALID);
    CHECK(lumo_cache_file_name(conn, disc) == NULL);
    CHECK(lumo_cache_mkdir(conn, disc) == 0);
    lumo_disc_set_category(disc, LUMO_CAT_ROCK);
    CHECK(lumo_cache_open(conn, disc, "not a mode") == 0);
    /* The category is valid again, so the queries get as far as looking for an entry, and none can
       exist below /dev/null. */
    CHECK(lumo_cache_query(conn, disc) == 0);
    CHECK(lumo_cache_query_disc(conn, disc) == 0);
    lumo_disc_destroy(disc);
    lumo_destroy(conn);
}

/* lumo_index.h */
static void check_index(void) {
    lumo_conn_t *conn = offline_conn();
    CHECK(lumo_index_build(NULL, "/tmp", NULL, NULL) == -1);
    /* The cache directory, /dev/null/lumo, is none. */
    CHECK(lumo_index_build(conn, NULL, NULL, NULL) == -1);
    /* A NULL directory falls back on the connection's cache directory, which does not exist, so
       the build fails with an index error. */
    CHECK(lumo_errno(conn) == LUMO_ERR_INDEX);
    CHECK(lumo_index_build(conn, "", NULL, NULL) == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INDEX);
    CHECK(lumo_index_open(NULL) == 0);
    CHECK(lumo_index_open(conn) == 0);
    /* Opening an index that was never built is reported as a disc not found, not as
       LUMO_ERR_INDEX. */
    CHECK(lumo_errno(conn) == LUMO_ERR_DISC_NOT_FOUND);
    lumo_index_close(NULL);
    lumo_index_close(conn);
    lumo_destroy(conn);
}

/* lumo_cmd.h */
static void check_cmd(void) {
    lumo_conn_t *conn = offline_conn();
    lumo_disc_t *disc = lumo_disc_new();
    /* Seven characters and the terminator fill the buffer exactly. It is compared later to show
       that refused calls wrote nothing into it. */
    char buffer[8] = "xxxxxxx";
    int i;
    CHECK(lumo_parse_record(NULL, disc) == 0);
    CHECK(lumo_parse_record(conn, NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_read(NULL, disc) == 0);
    /* From here on, each call that should end in LUMO_ERR_INVALID is preceded by
       lumo_disconnect(), so it starts from a closed link and not from whatever the call before it
       left. */
    lumo_disconnect(conn);
    CHECK(lumo_read(conn, NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    /* lumo_query(), lumo_album() and lumo_search() fail with -1, while lumo_read() and the _next
       functions fail with 0. A plain truth test on the former would take the failure for success. */
    CHECK(lumo_query(NULL, disc) == -1);
    lumo_disconnect(conn);
    CHECK(lumo_query(conn, NULL) == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_query_next(NULL, disc) == 0);
    lumo_disconnect(conn);
    CHECK(lumo_query_next(conn, NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_album(NULL, disc) == -1);
    lumo_disconnect(conn);
    CHECK(lumo_album(conn, NULL) == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_album_next(NULL, disc) == 0);
    lumo_disconnect(conn);
    CHECK(lumo_album_next(conn, NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_search(NULL, disc, "words") == -1);
    lumo_disconnect(conn);
    CHECK(lumo_search(conn, NULL, "words") == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    lumo_disconnect(conn);
    CHECK(lumo_search(conn, disc, NULL) == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_search_next(NULL, disc) == 0);
    lumo_disconnect(conn);
    CHECK(lumo_search_next(conn, NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_sites(NULL) == 0);
    CHECK(lumo_write_data(NULL, buffer, (int)sizeof buffer, disc) == -1);
    lumo_disconnect(conn);
    CHECK(lumo_write_data(conn, buffer, (int)sizeof buffer, NULL) == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    lumo_disconnect(conn);
    CHECK(lumo_write_data(conn, NULL, 5, disc) == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    lumo_disconnect(conn);
    /* A negative size converted to an unsigned type would become huge and let the record run past
       the 8 bytes, so it has to be refused before any such conversion. */
    CHECK(lumo_write_data(conn, buffer, -1, disc) == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    lumo_disconnect(conn);
    CHECK(lumo_write_data(conn, buffer, INT_MIN, disc) == -1);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(strcmp(buffer, "xxxxxxx") == 0);
    /* NULL together with size 0 is valid and asks only for the length of the record. NULL with
       size 5, tried above, is an error. */
    CHECK(lumo_write_data(conn, NULL, 0, disc) > 0);
    CHECK(lumo_write(NULL, disc) == 0);
    lumo_disconnect(conn);
    CHECK(lumo_write(conn, NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);

    /* Categories outside the table name no record. */
    lumo_disc_set_discid(disc, 0x12345678u);
    for (i = 0; i < BAD_ENUM_COUNT; i++) {
        lumo_disc_set_category(disc, (lumo_cat_t)kBadEnums[i]);
        CHECK(lumo_read(conn, disc) == 0);
        /* The error is about missing data, not about the connection, so the category is checked
           before any attempt to connect. lumo_write_data() is more lenient and still gives a
           length for such a disc. */
        CHECK(lumo_errno(conn) == LUMO_ERR_DATA_MISSING);
        CHECK(lumo_write_data(conn, NULL, 0, disc) > 0);
    }
    lumo_disc_destroy(disc);
    lumo_destroy(conn);
}

/* lumo_session.h */
static void check_session(void) {
    lumo_conn_t *conn = offline_conn();
    char *message = (char *)"untouched";
    int i;
    CHECK(lumo_connect(NULL) == 0);
    lumo_disconnect(NULL);
    CHECK(lumo_send_cmd(NULL, CMD_QUIT) == 0);
    CHECK(lumo_send_cmd(conn, CMD_QUIT) == 0);
    /* A closed link has an error code of its own. This is why the checks further down connect
       first: otherwise they would see this code instead of LUMO_ERR_INVALID. */
    CHECK(lumo_errno(conn) == LUMO_ERR_NOT_CONNECTED);
    CHECK(lumo_read_line(NULL) == NULL);
    CHECK(lumo_read_line(conn) == NULL);
    CHECK(lumo_get_response_code(NULL, &message) == -1);
    CHECK(lumo_get_response_code(NULL, NULL) == -1);
    CHECK(lumo_get_response_code(conn, NULL) == -1);
    CHECK(lumo_get_response_code(conn, &message) == -1);
    /* None of the calls without a response may touch the caller's message pointer. */
    CHECK(strcmp(message, "untouched") == 0);
    CHECK(http_send(NULL, CMD_SITES) == 0);
    CHECK(lumo_http_parse_response(NULL) == 0);
    CHECK(lumo_http_parse_response(conn) == 0);
    lumo_http_parse_headers(NULL);
    lumo_http_parse_headers(conn);
    lumo_destroy(conn);

    /* On an open link: unknown commands and NULL strings send nothing. */
    conn = linked_conn();
    for (i = 0; i < BAD_ENUM_COUNT; i++) {
        CHECK(lumo_connect(conn) == 1);
        CHECK(lumo_send_cmd(conn, kBadEnums[i]) == 0);
        CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
        /* Connects again after the refused command, so the next send meets an open link whether or
           not the failure closed the old one. */
        CHECK(lumo_connect(conn) == 1);
        CHECK(http_send(conn, kBadEnums[i]) == 0);
        CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
        lumo_disconnect(conn);
    }
    CHECK(lumo_connect(conn) == 1);
    CHECK(lumo_send_cmd(conn, CMD_LAST) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_connect(conn) == 1);
    /* The casts are needed because nothing converts variadic arguments: a bare NULL may be passed
       as an int, while the library reads a pointer. The id is likewise given as unsigned. */
    CHECK(lumo_send_cmd(conn, CMD_READ, (const char *)NULL, 1u) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_connect(conn) == 1);
    /* Here the second string is NULL, so looking at the first one alone is not enough. */
    CHECK(lumo_send_cmd(conn, CMD_ALBUM, "a", (const char *)NULL) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_connect(conn) == 1);
    CHECK(lumo_send_cmd(conn, CMD_WRITE, (const char *)NULL, 1u, 10) == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    CHECK(lumo_connect(conn) == 1);
    /* The same check through the va_list entry point, with the NULL between valid strings. */
    CHECK(http_send(conn, CMD_HELLO, "u", (const char *)NULL, "c", "1") == 0);
    CHECK(lumo_errno(conn) == LUMO_ERR_INVALID);
    lumo_destroy(conn);
}

/* lumo_net.h */
static void check_net(void) {
    lumo_conn_t *conn = offline_conn();
    char line[16];
    struct sockaddr_in address;
    int socket_fd;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(1);

    CHECK(sock_fgets(NULL, (int)sizeof line, conn) == NULL);
    CHECK(sock_fgets(line, (int)sizeof line, NULL) == NULL);
    CHECK(sock_fgets(line, 0, conn) == NULL);
    CHECK(sock_fgets(line, -1, conn) == NULL);
    CHECK(sock_fgets(line, INT_MIN, conn) == NULL);
    /* Successful calls do not clear errno, so it is set to 0 first. The ENOTCONN found afterwards
       can then only come from this call. */
    errno = 0;
    CHECK(sock_fgets(line, (int)sizeof line, conn) == NULL);
    CHECK(errno == ENOTCONN);
    CHECK(sock_fwrite(NULL, 1, 1, conn) == 0);
    CHECK(sock_fwrite("x", 1, 1, NULL) == 0);
    /* An item size or count of 0 writes nothing and returns 0, the same value as a failure. */
    CHECK(sock_fwrite("x", 0, 1, conn) == 0);
    CHECK(sock_fwrite("x", 1, 0, conn) == 0);
    CHECK(sock_fprintf(NULL, "%s", "x") == -1);
    CHECK(fprintf_through(conn, null_text) == -1);
    CHECK(vprintf_to(NULL, "%s", "x") == -1);
    CHECK(vprintf_to(conn, null_text) == -1);
    errno = 0;
    CHECK(timeout_gethostbyname(NULL, 1) == NULL);
    CHECK(errno == EINVAL);
    /* A numeric address needs no name lookup, so even a negative timeout must still give a result. */
    CHECK(timeout_gethostbyname("127.0.0.1", -1) != NULL);
    CHECK(timeout_gethostbyname("127.0.0.1", INT_MIN) != NULL);
    errno = 0;
    CHECK(timeout_connect(-1, NULL, sizeof address, 1) == -1);
    /* The NULL address is reported as EINVAL even though the descriptor is invalid as well. */
    CHECK(errno == EINVAL);
    CHECK(timeout_connect(-1, (const struct sockaddr *)&address, sizeof address, 1) == -1);
    socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(socket_fd >= 0);
    /* The descriptor is valid this time, so the failure comes from the address length of 0. The
       socket still belongs to the test, which closes it. */
    CHECK(timeout_connect(socket_fd, (const struct sockaddr *)&address, 0, 1) == -1);
    close(socket_fd);
    lumo_destroy(conn);

    /* The same on an open link. */
    conn = linked_conn();
    /* Without a link these calls could fail for that reason alone. With one, only the argument
       checks can refuse them. */
    CHECK(lumo_connect(conn) == 1);
    CHECK(sock_fgets(NULL, (int)sizeof line, conn) == NULL);
    /* A size of 1 has room for the terminator only, so NULL must come back without reading. The
       peer never sends, and a call that did read would wait for the timeout. */
    CHECK(sock_fgets(line, 1, conn) == NULL);
    CHECK(sock_fgets(line, -1, conn) == NULL);
    CHECK(sock_fwrite(NULL, 1, 1, conn) == 0);
    errno = 0;
    /* 2 * SIZE_MAX wraps round to SIZE_MAX - 1, so the product has to be checked before it is
       used. Otherwise the write would run far beyond the two characters of the string. */
    CHECK(sock_fwrite("xx", 2, SIZE_MAX, conn) == 0);
    CHECK(errno == EINVAL);
    CHECK(fprintf_through(conn, null_text) == -1);
    CHECK(vprintf_to(conn, null_text) == -1);
    lumo_destroy(conn);
}

int main(void) {
    lumo_log_handler_t previous;
    /* The print functions would fill the test's log. */
    if (!freopen("/dev/null", "w", stdout)) return 1;
    /* Has to come before the checks: check_regex() expects its pattern to be compiled already. */
    liblumo_init();
    previous = lumo_log_set_handler(quiet);
    /* Must run before check_session() and check_net(), which connect to this port. */
    open_listener();
    check_list();
    check_error();
    /* check_error() changes the handler, so the quiet one is installed again whatever that check
       left. */
    lumo_log_set_handler(quiet);
    check_lib();
    check_regex();
    check_track();
    check_disc();
    check_site();
    check_conn();
    check_cache();
    check_index();
    check_cmd();
    check_session();
    check_net();
    if (listener >= 0) close(listener);
    /* The original handler is put back while the library is still initialised. */
    lumo_log_set_handler(previous);
    liblumo_shutdown();
    /* Goes to stderr because stdout now leads to /dev/null. */
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    /* The count itself is not used as the exit status: only its low 8 bits survive, so 256
       failures would look like success. */
    return failures ? 1 : 0;
}
