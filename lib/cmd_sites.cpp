// The sites command: the server's list of mirror sites.
#include <memory>
#include <string>

#include "cmd_commands.h"
#include "log.h"
#include "proto_session.h"
#include "record_site.h"

namespace lumo {
namespace {

// Real lists hold a few dozen sites; this bounds what a hostile server can
// make the list cost in memory and time.
constexpr int kMaxSiteLines = 10000;

constexpr int kSitesFollow = 210;
constexpr int kNoSites = 401;

// Over the text protocol the rest of a list is read away, so that it is
// not taken for the answer to the next command; a list without its "."
// closes the link instead. An HTTP link closes anyway.
bool drain_text_list(Connection* conn) { return !conn->server.is_http_enabled && drain_data(conn); }

int fail_inside_list(Connection* conn, lumo_error_t code, bool& reply_complete) {
    record_error(conn, code);
    reply_complete = drain_text_list(conn);
    return 0;
}

// An answer the command does not expect: data follows codes of the form
// x1x and is read away; 409 and 530 mean the server ended the session.
bool is_reply_complete_after(Connection* conn, int code) {
    if (code == 409 || code == 530) return false;
    if (code / 10 % 10 == 1) return drain_text_list(conn);
    return true;
}

int read_sites(lumo_conn_s* conn, bool& reply_complete) {
    for (int count = 0;; ++count) {
        const Line line = next_line(conn, reply_line_cap(conn));
        if (line.kind == Line::Kind::kEnd || line.kind == Line::Kind::kFailed) {
            // The link closed or timed out before the "." line: what was
            // read stays, but the link is out of step.
            conn->errnum = LUMO_ERR_OK;
            return 1;
        }
        if (line.is_end_mark()) break;
        if (count == kMaxSiteLines) {
            return fail_inside_list(conn, LUMO_ERR_INVALID_RESPONSE, reply_complete);
        }
        if (line.kind == Line::Kind::kTooLong) {
            // Skipped whole: a piece of it could pass for a site or for
            // the end of the list.
            log(LUMO_LOG_WARN, "unable to parse site: %s", "(line too long)");
            continue;
        }
        auto site = std::make_unique<lumo_site_s>();
        if (!parse_site(*site, line.text)) {
            log(LUMO_LOG_WARN, "unable to parse site: %s", line.text.data());
            continue;
        }
        if (!convert_site(conn->charset.cd_from_freedb.get(), *site)) {
            return fail_inside_list(conn, LUMO_ERR_ICONV_FAIL, reply_complete);
        }
        conn->sites.push_back(std::move(site));
    }
    reply_complete = true;
    conn->errnum = LUMO_ERR_OK;
    return 1;
}

int sites_on_link(lumo_conn_s* conn, bool& reply_complete) {
    if (!send_cmd(conn, CMD_SITES)) {
        // Nothing was sent, so nothing is left unread.
        reply_complete = true;
        return 0;
    }
    const int code = get_response_code(conn, nullptr);
    switch (code) {
        case kSitesFollow:
            return read_sites(conn, reply_complete);
        case -1:
            return 0;
        case kNoSites:
            // No list, and no error either: errnum stays LUMO_ERR_OK.
            reply_complete = true;
            return 0;
        default:
            record_error(conn, LUMO_ERR_UNKNOWN);
            reply_complete = is_reply_complete_after(conn, code);
            return 0;
    }
}

}  // namespace

int sites(lumo_conn_s* conn) {
    if (log_wanted(LUMO_LOG_DEBUG)) log(LUMO_LOG_DEBUG, "lumo_sites()");
    conn->sites.clear();
    conn->site_position = lumo_conn_s::kNoPosition;
    return run_command(conn, 0,
                       [&](bool& reply_complete) { return sites_on_link(conn, reply_complete); });
}

}  // namespace lumo
