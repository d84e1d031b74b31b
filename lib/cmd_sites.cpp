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

constexpr ReplyRow kSitesRows[] = {
    {kSitesFollow, LUMO_ERR_OK, false, false},
    {401, LUMO_ERR_OK, true, false},  // no list, and no error either
    // The server ended the session; callers of this command are told so
    // as an answer it does not know, as they always were.
    {409, LUMO_ERR_UNKNOWN, true, true},
    {530, LUMO_ERR_UNKNOWN, true, true},
};
// Any other code keeps the session: the data lines that follow one of the
// form x1x are read away.
constexpr ReplyTable kSitesReplies = reply_table(kSitesRows, {0, LUMO_ERR_UNKNOWN, true, false});

// Over the text protocol the rest of a list is read away, so that it is
// not taken for the answer to the next command; a list without its "."
// closes the link instead. An HTTP link closes anyway.
bool drain_text_list(Connection* conn) { return !conn->server.is_http_enabled && drain_data(conn); }

int fail_inside_list(Connection* conn, lumo_error_t code, bool& reply_complete) {
    record_error(conn, code);
    reply_complete = drain_text_list(conn);
    return 0;
}

int read_sites(lumo_conn_s* conn, bool& reply_complete) {
    for (int count = 0;; ++count) {
        const Line line = next_line(conn, reply_line_cap(conn));
        if (line.kind == Line::Kind::kEnd || line.kind == Line::Kind::kFailed) {
            // Closed or timed out before the "." line: what was read stays
            // for lumo_first_site(), but is no whole answer.
            record_read_failure(conn, LUMO_ERR_UNEXPECTED_EOF, line);
            return 0;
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
    const ReplyRow reply = read_reply(conn, kSitesReplies);
    if (reply.code == kSitesFollow) return read_sites(conn, reply_complete);
    // An answer with data lines that the command did not ask for.
    if (reply.code != -1 && !reply.is_complete) {
        reply_complete = drain_text_list(conn);
    } else {
        reply_complete = reply.is_complete;
    }
    return 0;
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
