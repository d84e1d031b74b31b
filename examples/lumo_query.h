/*
 * Declarations shared by the modules of the lumo_query console program.
 *
 * Every failure of the program ends it through error_exit() or
 * error_usage(); neither returns, so callers need no error path after them.
 */
#ifndef LUMO_QUERY_H
#define LUMO_QUERY_H

#include <stdarg.h>
#include <stddef.h>

#include <lumo/lumo_conn.h>
#include <lumo/lumo_disc.h>
#include <lumo/lumo_error.h>

#if defined(__GNUC__) || defined(__clang__)
#define LQ_NORETURN __attribute__((noreturn))
#define LQ_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LQ_NORETURN
#define LQ_PRINTF(fmt, args)
#endif

/* Set by -q: the program prints none of its own error messages. */
extern int quiet;

/* The minimum level of the library's default log handler, as -l and -q
   set it. */
extern lumo_log_level_t log_level;

/*
 * "\nerror: <message>\n\n" on standard error, or nothing when quiet; when
 * the connection's last call failed with a detail, that follows the
 * message line as prt_detail() prints it.
 */
void prt_error(const char *fmt, va_list ap) LQ_PRINTF(1, 0);

/*
 * Why a library call failed, its lumo_error_detail(), as a line of its
 * own on standard error: "  (connect to 127.0.0.1 port 888: Connection
 * refused)". Nothing when quiet or for an empty detail.
 */
void prt_detail(const char *detail);

/* Print the message and end the program with exit status err. */
LQ_NORETURN void error_exit(int err, const char *fmt, ...) LQ_PRINTF(2, 3);

/* Print the message and, unless quiet, the help text; exit status -1. */
LQ_NORETURN void error_usage(const char *fmt, ...) LQ_PRINTF(1, 2);

/* The help text on standard error. */
void usage(void);

/*
 * Apply the value of -P to the connection; "proxy" takes the proxy from
 * the environment variable http_proxy. Returns 1 when the protocol set
 * the server port (http and proxy: 80), else 0.
 */
int init_protocol(lumo_conn_t *conn, const char *proto);

/*
 * Read the configuration file: $LUMO_CONFIG, else
 * $XDG_CONFIG_HOME/lumo/config (an absolute XDG_CONFIG_HOME only), else
 * $HOME/.config/lumo/config; empty variables count as unset. setting gets
 * each "key = value" line in file order, key and value trimmed of white
 * space; blank lines and those beginning with "#" are skipped. Any other
 * line, or a file that exists (or LUMO_CONFIG names) but cannot be read,
 * ends the program with status 255.
 */
void read_config(lumo_conn_t *conn, void (*setting)(lumo_conn_t *conn, const char *path, int line,
                                                    const char *key, const char *value));

/*
 * Checks that a disc can have this table of contents: with tracks, at
 * most 99 of them; frame offsets from 0 up and increasing (with use_time,
 * track lengths above 0); a disc length (in frames, seconds times 75)
 * beyond the last track's start; a playing time that fits the disc ID.
 * first_track is the number of the first track, for the message.
 * Returns NULL when it can, else the reason, written into message.
 */
const char *toc_problem(int dlength, int tcount, const int *values, int use_time, int first_track,
                        char *message, size_t size);

/*
 * A disc record of dlength seconds with tcount tracks; foffset holds the
 * frame offsets, or with use_time the track lengths in seconds.
 * Returns NULL when a record could not be created.
 */
lumo_disc_t *cd_create(int dlength, int tcount, const int *foffset, int use_time);

/*
 * The table of contents of the audio CD in a drive (NULL: libcdio's
 * default device) as a new disc record, or NULL when the record could not
 * be built. Every drive or disc problem ends the program.
 */
lumo_disc_t *cd_read(const char *device);

#endif /* LUMO_QUERY_H */
