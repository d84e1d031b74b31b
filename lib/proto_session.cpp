#include "proto_session.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

#include "http_request.h"
#include "http_response.h"
#include "log.h"
#include "net_socket.h"
#include "proto_commands.h"
#include "tls_link.h"

namespace lumo {
namespace {

bool debug_wanted() noexcept { return log_wanted(LUMO_LOG_DEBUG); }

// Permission denied, too many users, system load too high; any other
// sign-on lets the greeting go on.
constexpr ReplyRow kSignOnRows[] = {
    {432, LUMO_ERR_PERMISSION_DENIED, true, false},
    {433, LUMO_ERR_PERMISSION_DENIED, true, false},
    {434, LUMO_ERR_PERMISSION_DENIED, true, false},
};
constexpr ReplyRow kGoOn{0, LUMO_ERR_OK, true, false};
constexpr ReplyTable kSignOnReplies = reply_table(kSignOnRows, kGoOn);
constexpr ReplyRow kHelloRows[] = {{431, LUMO_ERR_PERMISSION_DENIED, true, false}};
constexpr ReplyTable kHelloReplies = reply_table(kHelloRows, kGoOn);
// Every answer to proto will do: a server without level 6 still serves.
constexpr ReplyTable kProtoReplies{nullptr, 0, kGoOn};

bool handshake(Connection* conn) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "lumo_handshake()");
    if (read_reply(conn, kSignOnReplies).error != LUMO_ERR_OK) return false;
    const ClientIdentity& client = conn->client;
    if (!send_cmd(conn, CMD_HELLO, client.user.c_str(), client.hostname.c_str(),
                  client.cname.c_str(), client.cversion.c_str())) {
        return false;
    }
    if (read_reply(conn, kHelloReplies).error != LUMO_ERR_OK) return false;
    if (!send_cmd(conn, CMD_PROTO, kProtocolLevel)) return false;
    if (read_reply(conn, kProtoReplies).error != LUMO_ERR_OK) return false;
    conn->errnum = LUMO_ERR_OK;
    return true;
}

// One wait's time: the time-out, cut short by what is left of the
// command's time limit while a command runs.
Deadline wait_deadline(const Connection* conn) noexcept {
    return Deadline(conn->server.timeout, conn->command_end);
}

std::size_t write_within(Connection* conn, const void* data, std::size_t size) {
    Deadline deadline = wait_deadline(conn);
    return link_write(conn->link, data, size, deadline);
}

// Through the proxy, a tunnel to the server: the CONNECT in one write and
// the proxy's answer, each within one time-out.
bool open_tunnel(Connection* conn) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "...CONNECT through the proxy");
    const std::string request = connect_request(conn);
    log_buffer(request);
    if (write_within(conn, request.data(), request.size()) != request.size()) {
        record_error(conn, LUMO_ERR_CONNECT, LUMO_LOG_ERROR, "CONNECT could not be sent");
        return false;
    }
    Deadline deadline = wait_deadline(conn);
    return http_read_tunnel_reply(conn, deadline);
}

// TLS on the open link, to the server itself even through a tunnel. No
// fallback to plain HTTP: a link that is not secure fails the command.
bool secure_link(Connection* conn) {
    if (conn->proxy.is_enabled && !open_tunnel(conn)) {
        close_link(conn);
        return false;
    }
    const ServerSettings& server = conn->server;
    TlsPeer peer;
    peer.host = server.name;
    peer.port = server.port;
    peer.ca_file = server.ca_file ? &*server.ca_file : nullptr;
    Deadline deadline = wait_deadline(conn);
    const TlsStarted started = start_tls(conn->link, peer, deadline);
    if (!started.is_secure) {
        close_link(conn);
        record_error(conn, LUMO_ERR_TLS, LUMO_LOG_ERROR, started.detail);
        return false;
    }
    return true;
}

void record_lookup_failure(Connection* conn, const char* host, const Resolution& lookup) noexcept {
    constexpr lumo_error_t kCode = LUMO_ERR_UNKNOWN_HOST_NAME;
    if (lookup.status == Resolved::kTimedOut) {
        record_error_fmt(conn, kCode, LUMO_LOG_ERROR, "%s: name lookup timed out", host);
    } else if (lookup.lookup_status == 0 || lookup.lookup_status == EAI_NONAME) {
        record_error_fmt(conn, kCode, LUMO_LOG_ERROR, "%s: unknown host name", host);
    } else if (lookup.lookup_status == EAI_SYSTEM) {
        char reason[128];
        record_error_fmt(conn, kCode, LUMO_LOG_ERROR, "%s: %s", host,
                         system_error_text(lookup.error, reason, sizeof reason));
    } else {
        record_error_fmt(conn, kCode, LUMO_LOG_ERROR, "%s: %s", host,
                         ::gai_strerror(lookup.lookup_status));
    }
}

void record_connect_failure(Connection* conn, const char* host, int32_t port, int error) noexcept {
    if (error == ETIMEDOUT) {
        record_error_fmt(conn, LUMO_ERR_CONNECT, LUMO_LOG_ERROR, "connect to %s port %d: timed out",
                         host, static_cast<int>(port));
        return;
    }
    char reason[128];
    record_error_fmt(conn, LUMO_ERR_CONNECT, LUMO_LOG_ERROR, "connect to %s port %d: %s", host,
                     static_cast<int>(port), system_error_text(error, reason, sizeof reason));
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
        if (!category || has_control_byte(category)) {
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
    Deadline head_deadline = wait_deadline(conn);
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
            record_error(conn, LUMO_ERR_CONNECT, LUMO_LOG_ERROR, "no proxy host name is set");
            return false;
        }
        host = conn->proxy.server->c_str();
        port = conn->proxy.port;
    }
    // A name from a site list may carry anything; refuse it unresolved.
    // Over HTTPS the server's name also goes into the CONNECT line and
    // the certificate check.
    const char* bad_name = !is_host_name(host) ? host
                           : conn->server.is_https_enabled && !is_host_name(conn->server.name)
                               ? conn->server.name.c_str()
                               : nullptr;
    if (bad_name) {
        record_error_fmt(conn, LUMO_ERR_INVALID, LUMO_LOG_ERROR, "not a host name: %s", bad_name);
        return false;
    }
    const OpenOutcome opened =
        open_link(conn->link, host, port, conn->server.timeout, conn->command_end);
    switch (opened.status) {
        case LinkOpened::kUnknownHost:
            record_lookup_failure(conn, host, opened.lookup);
            return false;
        case LinkOpened::kConnectFailed:
            record_connect_failure(conn, host, port, opened.error);
            return false;
        case LinkOpened::kOpen:
            break;
    }
    if (conn->server.is_https_enabled && !secure_link(conn)) return false;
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
    Deadline deadline = wait_deadline(conn);
    const Line line = link_read_line(conn->link, cap, deadline);
    if (line.is_line()) {
        log(LUMO_LOG_DEBUG, "...[N] line = '%.*s'", static_cast<int>(line.text.size()),
            line.text.data());
    }
    return line;
}

// next_line() inline in read_line() too: lumo_read_line() takes every line
// of a long reply, and each call more weighs on what a line costs.
[[gnu::always_inline]] inline Line take_next_line(Connection* conn, std::size_t cap) {
    // One object returned, built in the caller's (see read_line(Link&)); a
    // deadline only once a receive is needed.
    Line line;
    if (debug_wanted()) {
        line = traced_next_line(conn, cap);
    } else if (!take_held_line(conn->link, cap, line)) {
        // The bytes held are plain text, TLS or not; a receive goes
        // through the link's transport.
        Deadline deadline = wait_deadline(conn);
        line = link_read_line(conn->link, cap, deadline);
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
    if (reply.kind == Line::Kind::kTooLong) {
        // A reply line longer than any real one is no reply either.
        record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return -1;
    }
    if (!reply.is_line()) {
        record_read_failure(conn, LUMO_ERR_UNEXPECTED_EOF, reply);
        return -1;
    }
    char* line = keep_line(conn, reply.text);
    // As "%d" reads it (leading blanks and a sign accepted), without the
    // undefined result of an overflow.
    char* end = nullptr;
    errno = 0;
    const long code = std::strtol(line, &end, 10);
    if (end == line || errno == ERANGE || code < INT_MIN || code > INT_MAX) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE, LUMO_LOG_ERROR, line);
        return -1;
    }
    char* space = std::strchr(line, ' ');
    if (!space) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE, LUMO_LOG_ERROR, line);
        return -1;
    }
    if (message) *message = space + 1;
    conn->errnum = LUMO_ERR_OK;
    if (debug_wanted()) {
        log(LUMO_LOG_DEBUG, "...code = %d (%s)", static_cast<int>(code), space + 1);
    }
    return static_cast<int>(code);
}

ReplyRow read_reply(Connection* conn, const ReplyTable& table, char** message) {
    const int code = get_response_code(conn, message);
    if (code == -1) return {-1, conn->errnum, false, false};
    const ReplyRow row = lookup_reply(table, code);
    // The status line stays in the line buffer until the next read.
    apply_reply(conn, row, conn->line.data());
    return row;
}

std::size_t write_bytes(Connection* conn, const void* data, std::size_t size) {
    if (debug_wanted()) log(LUMO_LOG_DEBUG, "sock_fwrite()");
    return write_within(conn, data, size);
}

bool drain_data(Connection* conn) {
    // One limit for the whole rest, so that a list without end ends too.
    Deadline deadline = wait_deadline(conn);
    deadline.start();
    for (;;) {
        // Any length: only the end mark matters here.
        const Line line = link_read_line(conn->link, reply_line_cap(conn), deadline);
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
    Deadline deadline = wait_deadline(conn);
    return http_parse_response(conn, deadline);
}

void http_parse_headers(Connection* conn) {
    Deadline deadline = wait_deadline(conn);
    http_skip_head(conn, deadline);
}

CommandClock::CommandClock(Connection* conn) noexcept : conn_(conn) {
    const uint32_t seconds = conn->server.command_timeout;
    if (seconds == 0) return;
    conn->command_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

CommandClock::~CommandClock() { conn_->command_end.reset(); }

bool CommandClock::has_run_out() const noexcept {
    return conn_->command_end && std::chrono::steady_clock::now() >= *conn_->command_end;
}

void fail_out_of_time(Connection* conn) noexcept {
    log(LUMO_LOG_WARN, "command took longer than its limit of %u s",
        static_cast<unsigned>(conn->server.command_timeout));
    close_link(conn);
    record_error_fmt(conn, LUMO_ERR_UNEXPECTED_EOF, LUMO_LOG_ERROR,
                     "command took longer than its limit of %u s",
                     static_cast<unsigned>(conn->server.command_timeout));
}

}  // namespace lumo
