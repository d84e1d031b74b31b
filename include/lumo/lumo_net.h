/*
 * Socket helpers: line reads, buffer writes, name resolution and connects,
 * each bounded by a time-out. The session layer (lumo_session.h) is built
 * on them; applications rarely need them directly.
 *
 * The read and write helpers use the connection's open link, its time-out
 * and its line-buffer size. They record no error on the connection (except
 * sock_vfprintf() for an over-long text); a time-out shows as errno
 * ETIMEDOUT, any other failure leaves errno as the system call set it.
 * Deadlines run on a monotonic clock. A connection is used by one thread
 * at a time; different connections may be used in different threads.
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
 * Read one line from the connection's link into s: at most size - 1
 * bytes, up to and including a line feed, within the connection's
 * time-out for the whole line. The link's read-ahead buffer is filled by
 * one receive at a time, so a reply that arrives in one packet costs one
 * system call; bytes after the line stay there for the next call, which
 * starts exactly at the next line. A longer line arrives in pieces.
 * @param s destination of size bytes; NULL returns NULL
 * @param size 1 or less reads nothing and returns NULL
 * @param conn a connection; NULL returns NULL. Without an open link the
 *        result is NULL with errno ENOTCONN.
 * @return s holding the NUL-terminated line (its line feed kept; without
 *         one when the peer closed after it), or NULL on time-out (errno
 *         ETIMEDOUT, the partial line dropped), on a read error (errno from
 *         the system), or when the peer closed before any byte (logged as
 *         "...read = Empty"). No error is recorded on the connection.
 * @since 0.2
 */
LUMO_EXPORT char *sock_fgets(char *s, int size, lumo_conn_t *conn);

/**
 * Write size * nmemb bytes to the connection's link within its time-out
 * for the whole buffer, resuming after a full socket at the byte where it
 * stopped. Never raises SIGPIPE: writing into a link the peer has closed
 * is a write error (errno EPIPE) like any other.
 * @param ptr the bytes; NULL writes nothing
 * @param size element size; 0 writes nothing
 * @param nmemb element count; a size * nmemb beyond SIZE_MAX writes
 *        nothing (errno EINVAL)
 * @param conn a connection with an open link; NULL writes nothing
 * @return the number of whole elements written; fewer after a time-out
 *         (errno ETIMEDOUT) or a write error. No error is recorded.
 * @since 0.2
 */
LUMO_EXPORT size_t sock_fwrite(const void *ptr, size_t size, size_t nmemb, lumo_conn_t *conn);

/**
 * Format a text into a buffer of the connection's buffer size and write it
 * to the link (sock_fwrite()). The text is logged at debug level as
 * "...buf = '...'", with the value of any Authorization or
 * Proxy-Authorization header shown as "***".
 * @param conn a connection with an open link; NULL returns -1
 * @param format printf format; NULL returns -1
 * @return the bytes written (fewer than the text after a time-out or write
 *         error), or -1 when the text needs the buffer size or more, or
 *         cannot be formatted: LUMO_ERR_LINE_SIZE recorded on conn (read
 *         with lumo_errno()), logged at critical level; nothing written
 * @since 0.2
 */
LUMO_EXPORT int sock_fprintf(lumo_conn_t *conn, const char *format, ...) LUMO_PRINTF(2, 3);

/**
 * sock_fprintf() with an argument list, which it reads through a copy.
 * @since 0.2
 */
LUMO_EXPORT int sock_vfprintf(lumo_conn_t *conn, const char *format, va_list ap) LUMO_PRINTF(2, 0);

/**
 * Resolve an IPv4 host name within a time limit. The lookup runs in a
 * thread of its own that the caller waits for at most timeout seconds; on
 * expiry it is left to finish and its result is dropped, so the resolver
 * stays usable. The process's alarm signal and its disposition are never
 * touched, and resolutions in several threads run at the same time. A
 * dotted IPv4 address is converted without a lookup.
 * @param hostname NULL returns NULL with errno EINVAL
 * @param timeout seconds; 0 or less waits without limit
 * @return a host entry (IPv4 addresses) in storage of the calling thread,
 *         valid until that thread's next call; NULL when the name does not
 *         resolve (h_errno as the resolver set it), or on time-out with
 *         errno ETIMEDOUT (h_errno TRY_AGAIN)
 * @since 0.2
 */
LUMO_EXPORT struct hostent *timeout_gethostbyname(const char *hostname, int timeout);

/**
 * Connect a socket within a time limit. The socket is left non-blocking,
 * whether the connect succeeded or not.
 * @param sockfd a socket of the address's family
 * @param addr the peer; NULL returns -1 with errno EINVAL
 * @param len size of *addr
 * @param timeout seconds
 * @return 0 when connected; -1 with errno set: ETIMEDOUT on time-out, the
 *         socket's pending error (such as ECONNREFUSED), or the error of
 *         the failing call
 * @since 0.2
 */
LUMO_EXPORT int timeout_connect(int sockfd, const struct sockaddr *addr, socklen_t len,
                                int timeout);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_NET_H */
