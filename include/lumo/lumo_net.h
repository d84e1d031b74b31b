/*
 * Socket helpers: line reads, buffer writes, name resolution and connects,
 * each bounded by a time-out. The session layer (lumo_session.h) is built
 * on them; applications rarely need them directly.
 *
 * The read and write helpers use the connection's open link, its time-out
 * and its line-buffer size. They record no error on the connection (except
 * sock_vfprintf() for an over-long text); a time-out shows as errno
 * ETIMEDOUT, any other failure leaves errno as the system call set it.
 */
#ifndef LUMO_NET_H
#define LUMO_NET_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/socket.h>

#include "lumo_export.h"
#include "lumo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hostent;

/**
 * Read one line from the connection's link into s: at most size - 1 bytes,
 * up to and including a line feed, within the connection's time-out for
 * the whole line. Bytes after the line stay buffered for the next call.
 * @param s destination of size bytes; not NULL
 * @param size at least 1; 1 reads nothing and returns NULL
 * @param conn a connection with an open link; not NULL
 * @return s holding the NUL-terminated line (its line feed kept), or NULL
 *         on time-out (errno ETIMEDOUT, the partial line dropped), on a
 *         read error, or when the peer closed before any byte
 * @since 0.2
 */
LUMO_EXPORT char *sock_fgets(char *s, int size, lumo_conn_t *conn);

/**
 * Write size * nmemb bytes to the connection's link within its time-out
 * for the whole buffer.
 * @param ptr the bytes; not NULL
 * @param size element size, not 0
 * @param conn a connection with an open link; not NULL
 * @return the number of whole elements written; fewer after a time-out
 *         (errno ETIMEDOUT) or a write error. Never raises SIGPIPE.
 * @since 0.2
 */
LUMO_EXPORT size_t sock_fwrite(const void *ptr, size_t size, size_t nmemb, lumo_conn_t *conn);

/**
 * Format a text and write it to the connection's link (sock_fwrite()).
 * @return the bytes written, or -1 when the text needs the connection's
 *         buffer size or more (LUMO_ERR_LINE_SIZE recorded, logged at
 *         critical level; nothing written)
 * @since 0.2
 */
LUMO_EXPORT int sock_fprintf(lumo_conn_t *conn, const char *format, ...) LUMO_PRINTF(2, 3);

/** sock_fprintf() with an argument list. @since 0.2 */
LUMO_EXPORT int sock_vfprintf(lumo_conn_t *conn, const char *format, va_list ap)
    LUMO_PRINTF(2, 0);

/**
 * Resolve an IPv4 host name within a time limit. The wait never touches
 * the process's alarm signal, and resolutions in several threads run at
 * the same time.
 * @param hostname not NULL
 * @param timeout seconds
 * @return a host entry in storage of the calling thread, valid until its
 *         next call; NULL when the name does not resolve, or on time-out
 *         with errno ETIMEDOUT
 * @since 0.2
 */
LUMO_EXPORT struct hostent *timeout_gethostbyname(const char *hostname, int timeout);

/**
 * Connect a socket within a time limit. The socket is left non-blocking.
 * @return 0 when connected; -1 with errno set (ETIMEDOUT on time-out)
 * @since 0.2
 */
LUMO_EXPORT int timeout_connect(int sockfd, const struct sockaddr *addr, socklen_t len,
                                int timeout);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_NET_H */
