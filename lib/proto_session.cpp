#include "proto_session.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_request.h"
#include "http_response.h"
#include "lumo/lumo_error.h"
#include "lumo_log_internal.h"
#include "net_linebuf.h"
#include "net_socket.h"
#include "proto_commands.h"

namespace lumo {
namespace {

bool debug_wanted() noexcept { return log_wanted(LUMO_LOG_DEBUG); }

enum class PieceRead { kPiece, kEnd, kFailed };

struct Piece {
    PieceRead status = PieceRead::kEnd;
    std::size_t length = 0;
    bool ends_line = false;
};

// The next piece of a line (at most size - 1 bytes, NUL-terminated in
// dest) from the line source: the cache file while one is being read,
// else the link.
Piece next_piece(lumo_conn_t* conn, char* dest, std::size_t size, Deadline& deadline,
                 bool is_traced) {
    Piece piece;
    if (conn->cache.is_reading) {
        if (!conn->cache.fp || size < 2) return piece;
        const int limit = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (!std::fgets(dest, limit, conn->cache.fp.get())) return piece;
        piece.length = std::strlen(dest);
    } else {
        const long length = read_piece(conn, dest, size, deadline, is_traced);
        if (length <= 0) {
            piece.status = length == 0 ? PieceRead::kEnd : PieceRead::kFailed;
            return piece;
        }
        piece.length = static_cast<std::size_t>(length);
    }
    piece.status = PieceRead::kPiece;
    // Shorter than the room without a line feed: the source ended there.
    piece.ends_line =
        piece.length < size - 1 || (piece.length > 0 && dest[piece.length - 1] == '\n');
    return piece;
}

char source_letter(const lumo_conn_t* conn) noexcept { return conn->cache.is_reading ? 'C' : 'N'; }

bool is_permission_denied(int sign_on_code) noexcept {
    // Permission denied, too many users, system load too high.
    return sign_on_code == 432 || sign_on_code == 433 || sign_on_code == 434;
}

bool handshake(lumo_conn_t* conn) {
    if (debug_wanted()) lumo_log(LUMO_LOG_DEBUG, "lumo_handshake()");
    int code = get_response_code(conn, nullptr);
    if (code == -1) return false;
    if (is_permission_denied(code)) {
        record_error(conn, LUMO_ERR_PERMISSION_DENIED);
        return false;
    }
    const ClientIdentity& client = conn->client;
    if (!send_cmd(conn, CMD_HELLO, client.user.c_str(), client.hostname.c_str(),
                  client.cname.c_str(), client.cversion.c_str())) {
        return false;
    }
    code = get_response_code(conn, nullptr);
    if (code == -1) return false;
    if (code == 431) {  // hello refused
        record_error(conn, LUMO_ERR_PERMISSION_DENIED);
        return false;
    }
    if (!send_cmd(conn, CMD_PROTO, kProtocolLevel)) return false;
    // Every answer to proto will do: a server without level 6 still serves.
    if (get_response_code(conn, nullptr) == -1) return false;
    conn->errnum = LUMO_ERR_OK;
    return true;
}

bool http_send_cmd(lumo_conn_t* conn, int cmd, va_list ap) {
    if (debug_wanted()) lumo_log(LUMO_LOG_DEBUG, "lumo_http_send_cmd()");
    if (!request_values_are_safe(conn)) {
        record_error(conn, LUMO_ERR_INVALID);
        return false;
    }
    Deadline write_deadline(conn->server.timeout);
    if (cmd == CMD_WRITE) {
        va_list args;
        va_copy(args, ap);
        const char* category = va_arg(args, const char*);
        const unsigned int discid = va_arg(args, unsigned int);
        const int body_length = va_arg(args, int);
        va_end(args);
        if (!category || has_line_break(category)) {
            record_error(conn, LUMO_ERR_INVALID);
            return false;
        }
        const std::string head = post_request_head(conn, category, discid, body_length);
        log_buffer(head);
        // A short write shows as an unreadable reply.
        write_all(conn, head.data(), head.size(), write_deadline);
        conn->errnum = LUMO_ERR_OK;
        return true;
    }
    const std::optional<std::string> text = format_command(conn, cmd, ap, CommandForm::kForm);
    if (!text) return false;
    const std::string request =
        get_request(conn, cmd == CMD_SEARCH ? *text : command_query(conn, *text));
    log_buffer(request);
    write_all(conn, request.data(), request.size(), write_deadline);
    Deadline head_deadline(conn->server.timeout);
    if (!http_parse_response(conn, head_deadline)) return false;
    http_skip_head(conn, head_deadline);
    conn->errnum = LUMO_ERR_OK;
    return true;
}

}  // namespace

bool connect(lumo_conn_t* conn) {
    if (debug_wanted()) lumo_log(LUMO_LOG_DEBUG, "lumo_connect()");
    if (conn->link.is_open()) {
        conn->errnum = LUMO_ERR_OK;
        return true;
    }
    const char* host = conn->server.name.c_str();
    int32_t port = conn->server.port;
    if (conn->proxy.is_enabled) {
        // A proxy without a host would send the request nowhere sensible.
        if (!conn->proxy.server || conn->proxy.server->empty()) {
            record_error(conn, LUMO_ERR_CONNECT);
            return false;
        }
        host = conn->proxy.server->c_str();
        port = conn->proxy.port;
    }
    switch (open_link(conn, host, port)) {
        case LinkOpened::kUnknownHost:
            record_error(conn, LUMO_ERR_UNKNOWN_HOST_NAME);
            return false;
        case LinkOpened::kConnectFailed:
            record_error(conn, LUMO_ERR_CONNECT);
            return false;
        case LinkOpened::kOpen:
            break;
    }
    if (conn->server.is_http_enabled) {
        // The greeting travels in each request's parameters.
        conn->errnum = LUMO_ERR_OK;
        return true;
    }
    return handshake(conn);
}

void disconnect(lumo_conn_t* conn) {
    if (debug_wanted()) lumo_log(LUMO_LOG_DEBUG, "lumo_disconnect()");
    close_link(conn);
    conn->errnum = LUMO_ERR_OK;
}

bool send_cmd(lumo_conn_t* conn, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const bool is_sent = send_cmdv(conn, cmd, ap);
    va_end(ap);
    return is_sent;
}

bool send_cmdv(lumo_conn_t* conn, int cmd, va_list ap) {
    if (debug_wanted()) lumo_log(LUMO_LOG_DEBUG, "lumo_send_cmd()");
    if (!conn->link.is_open()) {
        record_error(conn, LUMO_ERR_NOT_CONNECTED);
        return false;
    }
    if (conn->server.is_http_enabled) {
        if (http_send_cmd(conn, cmd, ap)) return true;
        const lumo_error_t kept = conn->errnum;
        disconnect(conn);
        conn->errnum = kept;
        return false;
    }
    std::optional<std::string> line = format_command(conn, cmd, ap, CommandForm::kLine);
    if (!line) return false;
    log_buffer(*line);
    // The line and its end in one write: a second small write would wait
    // for the server's delayed acknowledgement.
    line->push_back('\n');
    Deadline deadline(conn->server.timeout);
    // A short write shows as an unreadable reply.
    write_all(conn, line->data(), line->size(), deadline);
    conn->errnum = LUMO_ERR_OK;
    return true;
}

char* read_line(lumo_conn_t* conn) {
    const bool is_traced = debug_wanted();
    if (is_traced) lumo_log(LUMO_LOG_DEBUG, "lumo_read_line()");
    char* line = conn->link.line.data();
    Deadline deadline(conn->server.timeout);
    const Piece piece = next_piece(conn, line, conn->link.buf_size, deadline, is_traced);
    if (piece.status != PieceRead::kPiece) return nullptr;
    line[strip_line_end(line, piece.length)] = '\0';
    conn->errnum = LUMO_ERR_OK;
    if (is_traced) lumo_log(LUMO_LOG_DEBUG, "...[%c] line = '%s'", source_letter(conn), line);
    return line;
}

int get_response_code(lumo_conn_t* conn, char** message) {
    if (debug_wanted()) lumo_log(LUMO_LOG_DEBUG, "lumo_get_response_code()");
    char* line = read_line(conn);
    if (!line) {
        record_error(conn, LUMO_ERR_UNEXPECTED_EOF);
        return -1;
    }
    // As "%d" reads it (leading blanks and a sign accepted), without the
    // undefined result of an overflow.
    char* end = nullptr;
    errno = 0;
    const long code = std::strtol(line, &end, 10);
    if (end == line || errno == ERANGE || code < INT_MIN || code > INT_MAX) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return -1;
    }
    char* space = std::strchr(line, ' ');
    if (!space) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return -1;
    }
    if (message) *message = space + 1;
    conn->errnum = LUMO_ERR_OK;
    if (debug_wanted()) {
        lumo_log(LUMO_LOG_DEBUG, "...code = %d (%s)", static_cast<int>(code), space + 1);
    }
    return static_cast<int>(code);
}

LongLine read_long_line(lumo_conn_t* conn, std::string& out, std::size_t max_bytes) {
    const bool is_traced = debug_wanted();
    if (is_traced) lumo_log(LUMO_LOG_DEBUG, "lumo_read_line()");
    out.clear();
    char* buffer = conn->link.line.data();
    // One limit for the whole line, so that an endless one ends too.
    Deadline deadline(conn->server.timeout);
    bool is_too_long = false;
    bool has_bytes = false;
    for (;;) {
        const Piece piece = next_piece(conn, buffer, conn->link.buf_size, deadline, is_traced);
        if (piece.status == PieceRead::kFailed) {
            out.clear();
            return LongLine::kFailed;
        }
        if (piece.status == PieceRead::kEnd) {
            if (!has_bytes) return LongLine::kNone;
            break;
        }
        has_bytes = true;
        if (!is_too_long) {
            out.append(buffer, piece.length);
            // Two bytes of slack for the line end, which is removed below.
            if (out.size() > max_bytes + 2) {
                is_too_long = true;
                out.clear();
            }
        }
        if (piece.ends_line) break;
    }
    if (!is_too_long) {
        out.resize(strip_line_end(out.data(), out.size()));
        is_too_long = out.size() > max_bytes;
    }
    if (is_too_long) {
        out.clear();
        return LongLine::kTooLong;
    }
    conn->errnum = LUMO_ERR_OK;
    if (is_traced) {
        lumo_log(LUMO_LOG_DEBUG, "...[%c] line = '%s'", source_letter(conn), out.c_str());
    }
    return LongLine::kLine;
}

std::size_t write_bytes(lumo_conn_t* conn, const void* data, std::size_t size) {
    if (debug_wanted()) lumo_log(LUMO_LOG_DEBUG, "sock_fwrite()");
    Deadline deadline(conn->server.timeout);
    return write_all(conn, data, size, deadline);
}

bool drain_data(lumo_conn_t* conn) {
    const bool is_traced = debug_wanted();
    char* buffer = conn->link.line.data();
    // One limit for the whole rest, so that a list without end ends too.
    Deadline deadline(conn->server.timeout);
    deadline.start();
    bool is_line_start = true;
    bool is_last_line = false;
    for (;;) {
        const Piece piece = next_piece(conn, buffer, conn->link.buf_size, deadline, is_traced);
        if (piece.status != PieceRead::kPiece) return false;
        // Only a "." that starts a line ends the data, not one that
        // starts the second piece of a long line.
        if (is_line_start && piece.length > 0 && buffer[0] == '.') is_last_line = true;
        if (piece.ends_line && is_last_line) return true;
        is_line_start = piece.ends_line;
    }
}

void end_command(lumo_conn_t* conn, bool reply_complete) {
    if (!conn->link.is_open()) return;
    if (!conn->server.is_http_enabled && reply_complete) return;
    const lumo_error_t kept = conn->errnum;
    disconnect(conn);
    conn->errnum = kept;
}

void http_parse_headers(lumo_conn_t* conn) {
    Deadline deadline(conn->server.timeout);
    http_skip_head(conn, deadline);
}

}  // namespace lumo

extern "C" {

int lumo_connect(lumo_conn_t* conn) {
    return lumo::guarded_command(conn, 0, [&] { return lumo::connect(conn) ? 1 : 0; });
}

void lumo_disconnect(lumo_conn_t* conn) {
    lumo::guarded_command(conn, 0, [&] {
        lumo::disconnect(conn);
        return 0;
    });
}

int lumo_send_cmd(lumo_conn_t* conn, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const int is_sent =
        lumo::guarded_command(conn, 0, [&] { return lumo::send_cmdv(conn, cmd, ap) ? 1 : 0; });
    va_end(ap);
    return is_sent;
}

char* lumo_read_line(lumo_conn_t* conn) {
    return lumo::guarded_command<char*>(conn, nullptr, [&] { return lumo::read_line(conn); });
}

int lumo_get_response_code(lumo_conn_t* conn, char** message) {
    return lumo::guarded_command(conn, -1, [&] { return lumo::get_response_code(conn, message); });
}

int lumo_http_send_cmd(lumo_conn_t* conn, int cmd, va_list ap) {
    return lumo::guarded_command(conn, 0,
                                 [&] { return lumo::http_send_cmd(conn, cmd, ap) ? 1 : 0; });
}

int lumo_http_parse_response(lumo_conn_t* conn) {
    return lumo::guarded_command(conn, 0, [&] {
        lumo::Deadline deadline(conn->server.timeout);
        return lumo::http_parse_response(conn, deadline) ? 1 : 0;
    });
}

void lumo_http_parse_headers(lumo_conn_t* conn) {
    lumo::guarded_command(conn, 0, [&] {
        lumo::http_parse_headers(conn);
        return 0;
    });
}

}  // extern "C"
