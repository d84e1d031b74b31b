#include "http_response.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lumo/lumo_error.h"
#include "lumo_log_internal.h"
#include "net_linebuf.h"

namespace lumo {
namespace {

enum class HeadRead { kLine, kEnd, kFailed, kTooLong };

struct HeadLine {
    HeadRead status = HeadRead::kEnd;
    bool is_empty = false;  // nothing but its line end
};

bool sent_proxy_credentials(const lumo_conn_t* conn) noexcept {
    return conn->proxy.is_enabled && conn->proxy.auth;
}

bool is_space(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool ends_line(const char* piece, long length, std::size_t size) noexcept {
    // A piece shorter than the room without a line feed was ended by the
    // peer closing the link.
    return piece[length - 1] == '\n' || static_cast<std::size_t>(length) < size - 1;
}

// Reads one head line: its first piece into the line buffer (terminated,
// line end removed), the rest of a line longer than the buffer dropped.
// Every byte counts against budget.
HeadLine read_head_line(lumo_conn_t* conn, Deadline& deadline, std::size_t& budget) {
    HeadLine result;
    char* line = conn->link.line.data();
    const std::size_t size = conn->link.buf_size;
    const bool is_traced = log_wanted(LUMO_LOG_DEBUG);
    long length = read_piece(conn, line, size, deadline, is_traced);
    if (length <= 0) {
        result.status = length == 0 ? HeadRead::kEnd : HeadRead::kFailed;
        return result;
    }
    bool is_ended = ends_line(line, length, size);
    const std::size_t kept = strip_line_end(line, static_cast<std::size_t>(length));
    line[kept] = '\0';
    result.is_empty = kept == 0;
    std::size_t used = static_cast<std::size_t>(length);
    char rest[512];
    while (!is_ended && used <= budget) {
        length = read_piece(conn, rest, sizeof rest, deadline, is_traced);
        if (length < 0) {
            result.status = HeadRead::kFailed;
            return result;
        }
        if (length == 0) break;
        if (strip_line_end(rest, static_cast<std::size_t>(length)) > 0) result.is_empty = false;
        is_ended = ends_line(rest, length, sizeof rest);
        used += static_cast<std::size_t>(length);
    }
    if (used > budget) {
        result.status = HeadRead::kTooLong;
        return result;
    }
    budget -= used;
    result.status = HeadRead::kLine;
    return result;
}

}  // namespace

std::optional<int> parse_http_status(const char* line) noexcept {
    // The pattern "%*s %d", without sscanf's undefined overflow.
    const char* p = line;
    while (is_space(*p)) ++p;
    if (*p == '\0') return std::nullopt;
    while (*p != '\0' && !is_space(*p)) ++p;
    char* end = nullptr;
    errno = 0;
    const long code = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || code < INT_MIN || code > INT_MAX) return std::nullopt;
    return static_cast<int>(code);
}

bool http_parse_response(lumo_conn_t* conn, Deadline& deadline) {
    std::size_t budget = kMaxHeadBytes;
    const HeadLine status_line = read_head_line(conn, deadline, budget);
    if (status_line.status == HeadRead::kEnd || status_line.status == HeadRead::kFailed) {
        record_error(conn, LUMO_ERR_UNEXPECTED_EOF);
        return false;
    }
    const std::optional<int> code = status_line.status == HeadRead::kLine
                                        ? parse_http_status(conn->link.line.data())
                                        : std::nullopt;
    if (!code) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return false;
    }
    if (log_wanted(LUMO_LOG_DEBUG)) lumo_log(LUMO_LOG_DEBUG, "...HTTP response code = %d", *code);
    switch (*code) {
        case 200:
            conn->errnum = LUMO_ERR_OK;
            return true;
        case 407:
            record_error(conn, LUMO_ERR_PROXY_AUTH);
            return false;
        case 401:
            // Some proxies (tinyproxy) refuse wrong credentials with 401;
            // a request that carried ours is told so as a proxy refusal.
            record_error(
                conn, sent_proxy_credentials(conn) ? LUMO_ERR_PROXY_AUTH : LUMO_ERR_SERVER_ERROR);
            return false;
        default:
            record_error(conn, LUMO_ERR_SERVER_ERROR);
            return false;
    }
}

void http_skip_head(lumo_conn_t* conn, Deadline& deadline) {
    if (log_wanted(LUMO_LOG_DEBUG)) lumo_log(LUMO_LOG_DEBUG, "lumo_http_parse_headers()");
    std::size_t budget = kMaxHeadBytes;
    for (;;) {
        const HeadLine line = read_head_line(conn, deadline, budget);
        switch (line.status) {
            case HeadRead::kLine:
                if (line.is_empty) return;
                continue;
            case HeadRead::kEnd:
                return;
            case HeadRead::kTooLong:
                lumo_log(LUMO_LOG_WARN, "HTTP response head longer than %zu bytes", kMaxHeadBytes);
                close_link(conn);
                return;
            case HeadRead::kFailed:
                close_link(conn);
                return;
        }
    }
}

}  // namespace lumo
