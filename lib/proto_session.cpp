#include "proto_session.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "http_request.h"
#include "http_response.h"
#include "log.h"
#include "net_socket.h"
#include "proto_commands.h"

namespace lumo {
namespace {

bool debug_wanted() noexcept { return log_wanted(LUMO_LOG_DEBUG); }

bool is_permission_denied(int sign_on_code) noexcept {
    // Permission denied, too many users, system load too high.
    return sign_on_code == 432 || sign_on_code == 433 || sign_on_code == 434;
}

bool handshake(Connection* conn) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "lumo_handshake()");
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

std::size_t write_within(Connection* conn, const void* data, std::size_t size) {
    Deadline deadline(conn->server.timeout);
    return write_all(conn->link, data, size, deadline);
}

}  // namespace

bool http_send_cmd(Connection* conn, int cmd, va_list ap) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "lumo_http_send_cmd()");
    if (!request_values_are_safe(conn)) {
        record_error(conn, LUMO_ERR_INVALID);
        return false;
    }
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
        write_within(conn, head.data(), head.size());
        conn->errnum = LUMO_ERR_OK;
        return true;
    }
    const std::optional<std::string> text = format_command(conn, cmd, ap, CommandForm::kForm);
    if (!text) return false;
    const std::string request =
        get_request(conn, cmd == CMD_SEARCH ? *text : command_query(conn, *text));
    log_buffer(request);
    write_within(conn, request.data(), request.size());
    Deadline head_deadline(conn->server.timeout);
    if (!lumo::http_parse_response(conn, head_deadline)) return false;
    http_skip_head(conn, head_deadline);
    conn->errnum = LUMO_ERR_OK;
    return true;
}

bool connect(Connection* conn) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "lumo_connect()");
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
    switch (open_link(conn->link, host, port, conn->server.timeout)) {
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

void disconnect(Connection* conn) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "lumo_disconnect()");
    close_link(conn);
    conn->errnum = LUMO_ERR_OK;
}

bool send_cmd(Connection* conn, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const bool is_sent = send_cmdv(conn, cmd, ap);
    va_end(ap);
    return is_sent;
}

bool send_cmdv(Connection* conn, int cmd, va_list ap) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "lumo_send_cmd()");
    if (!conn->link.is_open()) {
        record_error(conn, LUMO_ERR_NOT_CONNECTED);
        return false;
    }
    if (conn->server.is_http_enabled) {
        if (http_send_cmd(conn, cmd, ap)) return true;
        // The request's link is of no further use; the failure stays.
        close_link(conn);
        return false;
    }
    std::optional<std::string> line = format_command(conn, cmd, ap, CommandForm::kLine);
    if (!line) return false;
    log_buffer(*line);
    // The line and its end in one write: a second small write would wait
    // for the server's delayed acknowledgement.
    line->push_back('\n');
    // A short write shows as an unreadable reply.
    write_within(conn, line->data(), line->size());
    conn->errnum = LUMO_ERR_OK;
    return true;
}

namespace {

// Out of line, so that the trace does not weigh on the usual path.
[[gnu::noinline]] Line traced_next_line(Connection* conn, std::size_t cap) {
    log(LUMO_LOG_DEBUG, "lumo_read_line()");
    Deadline deadline(conn->server.timeout);
    const Line line = read_line(conn->link, cap, deadline);
    if (line.is_line()) {
        log(LUMO_LOG_DEBUG, "...[N] line = '%.*s'", static_cast<int>(line.text.size()),
            line.text.data());
    }
    return line;
}

// next_line() inline in read_line() too: lumo_read_line() takes every line
// of a long reply, and a call more is a good part of what a line costs.
[[gnu::always_inline]] inline Line take_next_line(Connection* conn, std::size_t cap) {
    // One object returned, built in the caller's (see read_line(Link&)); a
    // deadline only once a receive is needed.
    Line line;
    if (debug_wanted()) {
        line = traced_next_line(conn, cap);
    } else if (!take_held_line(conn->link, cap, line)) {
        Deadline deadline(conn->server.timeout);
        line = receive_line(conn->link, cap, deadline);
    }
    return line;
}

}  // namespace

Line next_line(Connection* conn, std::size_t cap) { return take_next_line(conn, cap); }

namespace {

// The line copied into the connection's line buffer, where it stays until
// the next line is read.
char* keep_line(Connection* conn, std::string_view text) noexcept {
    char* buffer = conn->line.data();
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return buffer;
}

// read_line() for every case but the usual one.
[[gnu::noinline]] char* read_any_line(Connection* conn) {
    const Line line = take_next_line(conn, reply_line_cap(conn));
    if (line.kind == Line::Kind::kTooLong) {
        record_error(conn, LUMO_ERR_LINE_SIZE, LUMO_LOG_CRITICAL);
        return nullptr;
    }
    if (!line.is_line()) return nullptr;
    conn->errnum = LUMO_ERR_OK;
    return keep_line(conn, line.text);
}

}  // namespace

char* read_line(Connection* conn) {
    // The usual case, no trace and a short line held, with no call but the
    // copy's, so that it needs no registers saved.
    std::string_view text;
    if (!debug_wanted() && conn->link.read_ahead.take_short_line(reply_line_cap(conn), text)) {
        conn->errnum = LUMO_ERR_OK;
        return keep_line(conn, text);
    }
    return read_any_line(conn);
}

int get_response_code(Connection* conn, char** message) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "lumo_get_response_code()");
    const Line reply = next_line(conn, reply_line_cap(conn));
    if (!reply.is_line()) {
        // A reply line longer than any real one is no reply either.
        record_error(conn, reply.kind == Line::Kind::kTooLong ? LUMO_ERR_INVALID_RESPONSE
                                                              : LUMO_ERR_UNEXPECTED_EOF);
        return -1;
    }
    char* line = keep_line(conn, reply.text);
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
        log(LUMO_LOG_DEBUG, "...code = %d (%s)", static_cast<int>(code), space + 1);
    }
    return static_cast<int>(code);
}

std::size_t write_bytes(Connection* conn, const void* data, std::size_t size) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "sock_fwrite()");
    return write_within(conn, data, size);
}

bool drain_data(Connection* conn) {
    // One limit for the whole rest, so that a list without end ends too.
    Deadline deadline(conn->server.timeout);
    deadline.start();
    for (;;) {
        // Any length: only the end mark matters here.
        const Line line = read_line(conn->link, reply_line_cap(conn), deadline);
        if (line.kind == Line::Kind::kTooLong) continue;
        if (!line.is_line()) return false;
        if (line.is_end_mark()) return true;
    }
}

void end_command(Connection* conn, bool reply_complete) {
    if (!conn->link.is_open()) return;
    if (!conn->server.is_http_enabled && reply_complete) return;
    close_link(conn);
}

bool http_parse_response(Connection* conn) {
    Deadline deadline(conn->server.timeout);
    return http_parse_response(conn, deadline);
}

void http_parse_headers(Connection* conn) {
    Deadline deadline(conn->server.timeout);
    http_skip_head(conn, deadline);
}

}  // namespace lumo
