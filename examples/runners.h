/*
 * The command runners of lumo_query: one library command each, its results
 * printed on standard output. A runner that fails ends the program through
 * error_exit() or with the status of failure_status().
 */
#ifndef LUMO_QUERY_RUNNERS_H
#define LUMO_QUERY_RUNNERS_H

#include <stdint.h>

#include <lumo/lumo_conn.h>
#include <lumo/lumo_disc.h>

/*
 * The exit status for a failed library call: the connection's error code,
 * or LUMO_ERR_UNKNOWN when the library left it at LUMO_ERR_OK (a server
 * answering "sites" with 401 does), so that a failure never ends with 0.
 */
int failure_status(const lumo_conn_t *conn);

/*
 * Print a match list whose first call gave matches (-1: failure, which ends
 * the program with the library's message and failure_status(), after the
 * matches read of a list cut short); next fetches each following match,
 * out_of_bounds is the message when it fails.
 */
void print_matches(lumo_conn_t *conn, lumo_disc_t *disc, int matches,
                   int (*next)(lumo_conn_t *, lumo_disc_t *), const char *out_of_bounds, int quiet);

/* Print the disc ID of the disc's table of contents. */
void do_calc(lumo_disc_t *disc);

/* Print the matches of the disc's table of contents. */
void do_query(lumo_conn_t *conn, lumo_disc_t *disc, int quiet);

/* The full record of category and disc ID, or NULL (error code in conn). */
lumo_disc_t *do_read(lumo_conn_t *conn, const char *category, uint32_t discid, int quiet);

/* Print the matches of a text search. */
void do_search(lumo_conn_t *conn, lumo_disc_t *disc, const char *str, int quiet);

/* Print the matches of the disc's artist and title. */
void do_album(lumo_conn_t *conn, lumo_disc_t *disc, int quiet);

/* Print the server's mirror sites; of a list cut short, those read before
   the program fails. */
void do_sites(lumo_conn_t *conn);

/* Build or bring up to date the local index of dir and print what the
   build did; a progress line on standard error when it is a terminal and
   not quiet. */
void do_index(lumo_conn_t *conn, const char *dir, int quiet);

/* Print a full record: the disc lines, then one line per track. */
void do_display(lumo_disc_t *disc);

#endif /* LUMO_QUERY_RUNNERS_H */
