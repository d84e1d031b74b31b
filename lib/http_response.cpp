/*
 * Reads the HTTP part of an answer from the connection's link, one line at a time. For a request's
 * reply, http_parse_response() takes the status line and http_skip_head() then drops the header
 * lines, which leaves the link at the body. A CONNECT reply goes through http_read_tunnel_reply()
 * alone, status and head together. Each of these starts a budget of kMaxHeadBytes, which
 * read_head_line() lowers with every line. The first two leave their outcome on the connection as
 * an error code; http_skip_head() shows a failure only by closing the link.
 */
#include "http_response.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "log.h"
#include "tls_link.h"

namespace lumo {
namespace {

// Requests through an HTTPS tunnel carry none; only its CONNECT does.
bool sent_proxy_credentials(const Connection* conn) noexcept {
    // On an HTTPS link this is false even with credentials set, so a 401 from inside the tunnel
    // counts as the server's own.
    return conn->proxy.is_enabled && conn->proxy.auth && !conn->server.is_https_enabled;
}

bool is_space(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One head line within what is left of the head's budget; every byte of
// it, its line end included, counts against the budget.
Line read_head_line(Connection* conn, Deadline& deadline, std::size_t& budget) {
    const Line line = link_read_line(conn->link, budget, deadline);
    if (line.is_line()) {
        // The text comes without its line end, so 2 is added for CR LF: "HTTP/1.1 200 OK" uses 17
        // bytes and leaves 65519 of 65536. An empty line costs 2 as well. The clamp to 0 matters
        // because the budget is unsigned and would wrap to a huge value.
        const std::size_t used = line.text.size() + 2;
        budget = used < budget ? budget - used : 0;
    }
    return line;
}

}  // namespace

// Skips the first word and lets strtol read the number after it: "HTTP/1.1 404 Not Found" gives
// 404, "HTTP/1.1" alone gives none. The line must end in a NUL, as no length is passed.
std::optional<int> parse_http_status(const char* line) noexcept {
    // The pattern "%*s %d", without sscanf's undefined overflow.
    const char* p = line;
    while (is_space(*p)) ++p;
    if (*p == '\0') return std::nullopt;
    while (*p != '\0' && !is_space(*p)) ++p;
    char* end = nullptr;
    // strtol sets errno only on overflow, so an older ERANGE would otherwise reject a good code.
    // The INT_MAX test is for platforms whose long is wider than int.
    errno = 0;
    const long code = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || code < INT_MIN || code > INT_MAX) return std::nullopt;
    return static_cast<int>(code);
}

bool http_parse_response(Connection* conn, Deadline& deadline) {
    std::size_t budget = kMaxHeadBytes;
    const Line status_line = read_head_line(conn, deadline, budget);
    // A line that never came is a read failure; one that is too long did come and counts as an
    // invalid response below.
    if (status_line.kind == Line::Kind::kEnd || status_line.kind == Line::Kind::kFailed) {
        record_read_failure(conn, LUMO_ERR_UNEXPECTED_EOF, status_line);
        return false;
    }
    if (!status_line.is_line()) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return false;
    }
    // The status line says why a request was refused.
    const std::string_view line = status_line.text;
    const std::optional<int> code = parse_http_status(line.data());
    if (!code) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE, LUMO_LOG_ERROR, line);
        return false;
    }
    if (log_wanted(LUMO_LOG_DEBUG)) log(LUMO_LOG_DEBUG, "...HTTP response code = %d", *code);
    switch (*code) {
        case 200:
            // Clears an earlier error. The header lines are still unread at this point.
            conn->errnum = LUMO_ERR_OK;
            return true;
        case 407:
            record_error(conn, LUMO_ERR_PROXY_AUTH, LUMO_LOG_ERROR, line);
            return false;
        case 401:
            // Some proxies (tinyproxy) refuse wrong credentials with 401;
            // a request that carried ours is told so as a proxy refusal.
            record_error(conn,
                         sent_proxy_credentials(conn) ? LUMO_ERR_PROXY_AUTH : LUMO_ERR_SERVER_ERROR,
                         LUMO_LOG_ERROR, line);
            return false;
        default:
            record_error(conn, LUMO_ERR_SERVER_ERROR, LUMO_LOG_ERROR, line);
            return false;
    }
}

bool http_read_tunnel_reply(Connection* conn, Deadline& deadline) {
    std::size_t budget = kMaxHeadBytes;
    const Line status_line = read_head_line(conn, deadline, budget);
    if (!status_line.is_line()) {
        record_error(conn,
                     status_line.kind == Line::Kind::kTooLong ? LUMO_ERR_INVALID_RESPONSE
                                                              : LUMO_ERR_UNEXPECTED_EOF,
                     LUMO_LOG_ERROR, "no answer from the proxy to CONNECT");
        return false;
    }
    const std::optional<int> code = parse_http_status(status_line.text.data());
    if (log_wanted(LUMO_LOG_DEBUG) && code) {
        log(LUMO_LOG_DEBUG, "...CONNECT response code = %d", *code);
    }
    // Tests proxy.auth directly because CONNECT is the request that carries the credentials of an
    // HTTPS link, for which sent_proxy_credentials() is false. An empty code equals no number, so
    // a line without one falls through to the refusal below.
    if (code == 407 || (code == 401 && conn->proxy.auth)) {
        record_error(conn, LUMO_ERR_PROXY_AUTH, LUMO_LOG_ERROR, status_line.text);
        return false;
    }
    if (code != 200) {
        record_error(conn, LUMO_ERR_CONNECT, LUMO_LOG_ERROR,
                     "proxy refused the tunnel: " + std::string(status_line.text));
        return false;
    }
    // Only an empty line with nothing read ahead leaves the loop as a success. A failed, ended or
    // overlong read and surplus bytes all reach the error.
    for (;;) {
        const Line line = read_head_line(conn, deadline, budget);
        if (line.is_line() && !line.text.empty()) continue;
        // The server speaks only after the client's hello: a byte held
        // here would be the proxy's, not the server's.
        if (line.is_line() && conn->link.read_ahead.empty()) break;
        record_error(conn, LUMO_ERR_CONNECT, LUMO_LOG_ERROR,
                     "the proxy's answer to CONNECT did not end as it should");
        return false;
    }
    conn->errnum = LUMO_ERR_OK;
    return true;
}

void http_skip_head(Connection* conn, Deadline& deadline) {
    if (log_wanted(LUMO_LOG_DEBUG)) log(LUMO_LOG_DEBUG, "lumo_http_parse_headers()");
    std::size_t budget = kMaxHeadBytes;
    for (;;) {
        const Line line = read_head_line(conn, deadline, budget);
        switch (line.kind) {
            case Line::Kind::kLine:
                if (line.text.empty()) return;
                continue;
            // An end before the empty line is not logged, and the link is not closed here.
            case Line::Kind::kEnd:
                return;
            case Line::Kind::kTooLong:
                log(LUMO_LOG_WARN, "HTTP response head longer than %zu bytes", kMaxHeadBytes);
                close_link(conn);
                return;
            case Line::Kind::kFailed:
                close_link(conn);
                return;
        }
    }
}

}  // namespace lumo
