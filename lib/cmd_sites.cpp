// The sites command: the server's list of mirror sites.
#include <memory>
#include <new>
#include <string>

#include "ll_internal.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_site.h"
#include "lumo_conn_internal.h"
#include "lumo_log_internal.h"
#include "lumo_site_internal.h"
#include "proto_session.h"

namespace {

// Real lists hold a few dozen sites; this bounds what a hostile server can
// make the list cost in memory and time.
constexpr int kMaxSiteLines = 10000;

constexpr int kSitesFollow = 210;
constexpr int kNoSites = 401;

bool is_end_of_list(const std::string& line) noexcept { return !line.empty() && line[0] == '.'; }

// Over the text protocol the rest of a list is read away, so that it is
// not taken for the answer to the next command; a list without its "."
// closes the link instead. An HTTP link closes anyway.
bool drain_text_list(lumo_conn_t* conn) {
    return !conn->server.is_http_enabled && lumo::drain_data(conn);
}

int fail_inside_list(lumo_conn_t* conn, lumo_error_t code, lumo_log_level_t level) {
    lumo::record_error(conn, code, level);
    lumo::end_command(conn, drain_text_list(conn));
    return 0;
}

// An answer the command does not expect: data follows codes of the form
// x1x and is read away; 409 and 530 mean the server ended the session.
bool is_reply_complete_after(lumo_conn_t* conn, int code) {
    if (code == 409 || code == 530) return false;
    if (code / 10 % 10 == 1) return drain_text_list(conn);
    return true;
}

int read_sites(lumo_conn_t* conn) {
    const std::size_t max_bytes = conn->link.buf_size - 1;
    std::string line;
    for (int count = 0;; ++count) {
        const lumo::LongLine got = lumo::read_long_line(conn, line, max_bytes);
        if (got == lumo::LongLine::kNone || got == lumo::LongLine::kFailed) {
            // The link closed or timed out before the "." line: what was
            // read stays, but the link is out of step.
            lumo::end_command(conn, false);
            conn->errnum = LUMO_ERR_OK;
            return 1;
        }
        if (got == lumo::LongLine::kLine && is_end_of_list(line)) break;
        if (count == kMaxSiteLines) {
            return fail_inside_list(conn, LUMO_ERR_INVALID_RESPONSE, LUMO_LOG_ERROR);
        }
        if (got == lumo::LongLine::kTooLong) {
            // Skipped whole: a piece of it could pass for a site or for
            // the end of the list.
            lumo_log(LUMO_LOG_WARN, "unable to parse site: %s", "(line too long)");
            continue;
        }
        auto site = std::make_unique<lumo_site_s>();
        if (!lumo_site_parse(site.get(), line.c_str())) {
            lumo_log(LUMO_LOG_WARN, "unable to parse site: %s", line.c_str());
            continue;
        }
        if (!lumo_site_iconv(conn->charset->cd_from_freedb.get(), site.get())) {
            return fail_inside_list(conn, LUMO_ERR_ICONV_FAIL, LUMO_LOG_ERROR);
        }
        if (!list_append(conn->sites_data.get(), site.get())) {
            return fail_inside_list(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
        }
        site.release();  // the list owns it now
    }
    lumo::end_command(conn, true);
    conn->errnum = LUMO_ERR_OK;
    return 1;
}

int sites(lumo_conn_t* conn) {
    if (lumo::log_wanted(LUMO_LOG_DEBUG)) lumo_log(LUMO_LOG_DEBUG, "lumo_sites()");
    lumo::flush_list(*conn->sites_data);
    if (!lumo::connect(conn)) {
        // A greeting that failed leaves an ungreeted link behind.
        lumo::end_command(conn, false);
        return 0;
    }
    if (!lumo::send_cmd(conn, CMD_SITES)) {
        lumo::end_command(conn, true);
        return 0;
    }
    const int code = lumo::get_response_code(conn, nullptr);
    switch (code) {
        case kSitesFollow:
            return read_sites(conn);
        case -1:
            lumo::end_command(conn, false);
            return 0;
        case kNoSites:
            // No list, and no error either: errnum stays LUMO_ERR_OK.
            lumo::end_command(conn, true);
            return 0;
        default:
            lumo::record_error(conn, LUMO_ERR_UNKNOWN);
            lumo::end_command(conn, is_reply_complete_after(conn, code));
            return 0;
    }
}

}  // namespace

extern "C" int lumo_sites(lumo_conn_t* conn) {
    return lumo::guarded_command(conn, 0, [&] {
        try {
            return sites(conn);
        } catch (const std::bad_alloc&) {
            lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
            lumo::end_command(conn, false);
            return 0;
        }
    });
}
