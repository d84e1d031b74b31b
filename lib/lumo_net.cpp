// The C boundary of lumo_net.h: argument checks and forwards.
#include "lumo/lumo_net.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "log.h"
#include "cmd_conn.h"
#include "lumo_guard.h"
#include "net_socket.h"
#include "tls_link.h"

extern "C" {

// Gives C callers reads and writes on a connection's link, plus host lookup and connecting within
// a time limit. Every read or write starts a new Deadline from the server timeout, so the limit
// covers one call, not a whole exchange. Formatted output is built completely in memory before any
// of it is sent.
char* sock_fgets(char* s, int size, lumo_conn_t* conn) {
    return lumo::guarded<char*>(nullptr, [&]() -> char* {
        // The size must be checked before the cast below, which would turn a negative int into a
        // huge length.
        if (!s || !conn || size < 1) return nullptr;
        lumo::Deadline deadline(conn->server.timeout);
        return lumo::link_read_piece(conn->link, s, static_cast<std::size_t>(size), deadline) > 0
                   ? s
                   : nullptr;
    });
}

size_t sock_fwrite(const void* ptr, size_t size, size_t nmemb, lumo_conn_t* conn) {
    if (lumo::log_wanted(LUMO_LOG_DEBUG)) lumo::log(LUMO_LOG_DEBUG, "sock_fwrite()");
    if (!ptr || !conn || size == 0) return 0;
    // Dividing avoids the overflow that size * nmemb could cause; a size of 0 has already
    // returned, so the division is valid.
    if (nmemb > SIZE_MAX / size) {
        errno = EINVAL;
        return 0;
    }
    lumo::Deadline deadline(conn->server.timeout);
    // Counts whole items, as fwrite() does: 10 bytes written with a size of 4 give 2.
    return lumo::link_write(conn->link, ptr, size * nmemb, deadline) / size;
}

int sock_vfprintf(lumo_conn_t* conn, const char* format, va_list ap) {
    return lumo::guarded(-1, [&] {
        if (lumo::log_wanted(LUMO_LOG_DEBUG)) lumo::log(LUMO_LOG_DEBUG, "sock_vfprintf()");
        if (!conn || !format) return -1;
        std::vector<char> buffer(conn->buf_size);
        va_list copy;
        // Formatting uses up an argument list, so it works on a copy and leaves the caller's ap as
        // it was.
        va_copy(copy, ap);
        const int length = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (length >= 0) lumo::log_buffer(buffer.data());
        // The length excludes the closing NUL, so a length equal to the buffer size is already cut
        // off: 256 bytes hold 255 characters. Such a line is refused, never sent in part.
        if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
            lumo::record_error(conn, LUMO_ERR_LINE_SIZE, LUMO_LOG_CRITICAL);
            return -1;
        }
        lumo::Deadline deadline(conn->server.timeout);
        return static_cast<int>(lumo::link_write(conn->link, buffer.data(),
                                                 static_cast<std::size_t>(length), deadline));
    });
}

int sock_fprintf(lumo_conn_t* conn, const char* format, ...) {
    if (lumo::log_wanted(LUMO_LOG_DEBUG)) lumo::log(LUMO_LOG_DEBUG, "sock_fprintf()");
    va_list ap;
    va_start(ap, format);
    const int written = sock_vfprintf(conn, format, ap);
    va_end(ap);
    return written;
}

struct hostent* timeout_gethostbyname(const char* hostname, int timeout) {
    return lumo::guarded<hostent*>(nullptr, [&]() -> hostent* {
        if (!hostname) {
            errno = EINVAL;
            return nullptr;
        }
        return lumo::gethostbyname_within(hostname, timeout);
    });
}

int timeout_connect(int sockfd, const struct sockaddr* addr, socklen_t len, int timeout) {
    if (!addr) {
        errno = EINVAL;
        return -1;
    }
    lumo::Deadline deadline(timeout);
    return lumo::connect_within(sockfd, addr, len, deadline);
}

}  // extern "C"
