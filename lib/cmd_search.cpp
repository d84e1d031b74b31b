// The text search: one GET of the public service's web search page through
// the library's own search connection, whose result links become the
// caller's match list.
#include <cstring>
#include <mutex>
#include <string>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_lib.h"
#include "lumo_log_internal.h"
#include "proto_session.h"
#include "search_page.h"

namespace {

// A page may put its whole result table on one line; a line beyond this
// is skipped rather than held.
constexpr std::size_t kMaxPageLineBytes = std::size_t{1} << 20;

// lumo_search_conn serves every connection of the process, so only one
// search may use it at a time.
std::mutex search_lock;

using Status = lumo::SearchResults::Status;

// Reads the page to its end into the caller's match list; complete tells
// whether the end was reached (false for a page cut short).
Status read_page(lumo_conn_t* search, list_s& matches, bool& complete) {
    lumo::SearchResults results(matches);
    std::string line;
    try {
        for (;;) {
            const lumo::LongLine got = lumo::read_long_line(search, line, kMaxPageLineBytes);
            if (got == lumo::LongLine::kNone) break;
            // Cut by the time-out or a read error: the page is not whole.
            if (got == lumo::LongLine::kFailed) return Status::kOk;
            if (got == lumo::LongLine::kTooLong) {
                lumo_log(LUMO_LOG_WARN, "skipping a search page line longer than %zu bytes",
                         kMaxPageLineBytes);
                continue;
            }
            const Status status = results.add_line(line);
            if (status != Status::kOk) return status;
        }
    } catch (const std::bad_alloc&) {
        return Status::kOutOfMemory;
    }
    complete = true;
    return Status::kOk;
}

int search(lumo_conn_t* conn, lumo_disc_t* disc, const char* words) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_search()");
    // Refused before anything is touched: a line break would end the
    // request line early and let the words write the rest of the request.
    if (!disc || !words || std::strpbrk(words, "\r\n")) {
        lumo::record_error(conn, LUMO_ERR_INVALID);
        return -1;
    }
    std::lock_guard<std::mutex> hold(search_lock);
    lumo_conn_t* search = lumo_search_conn;
    if (!search) {
        lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const std::string params = lumo::search_param_str(conn->srch);
    lumo_clone_proxy(search, conn);
    lumo::flush_list(*conn->query_data);
    if (!lumo::connect(search)) {
        conn->errnum = search->errnum;
        lumo::end_command(search, false);
        return -1;
    }
    if (!lumo::send_cmd(search, CMD_SEARCH, words, params.c_str())) {
        conn->errnum = search->errnum;
        lumo::end_command(search, false);
        return -1;
    }
    // A response head that never ended (too long, or cut by the time-out)
    // closed the link: no page came, which must not read as an empty one.
    if (!search->link.is_open()) {
        lumo::record_error(conn, LUMO_ERR_UNEXPECTED_EOF);
        lumo::end_command(search, false);
        return -1;
    }
    bool complete = false;
    const Status status = read_page(search, *conn->query_data, complete);
    lumo::end_command(search, complete);
    if (status == Status::kOutOfMemory) {
        lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (status == Status::kFull) {
        lumo_log(LUMO_LOG_WARN, "search page holds more than %d results", lumo::kMaxMatches);
        lumo::record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return -1;
    }
    // Results of half a page must not pass for the whole answer.
    if (!complete) {
        lumo::record_error(conn, LUMO_ERR_UNEXPECTED_EOF);
        return -1;
    }
    const int count = conn->query_data->cnt;
    if (count > 0) {
        list_s& matches = *conn->query_data;
        matches.it = matches.first;
        lumo_disc_copy(disc, static_cast<const lumo_disc_t*>(matches.first->data));
    }
    lumo_log(LUMO_LOG_DEBUG, "...number of matches: %d", count);
    conn->errnum = LUMO_ERR_OK;
    return count;
}

}  // namespace

extern "C" {

int lumo_search(lumo_conn_t* conn, lumo_disc_t* disc, const char* str) {
    return lumo::guarded_command(conn, -1, [&] { return search(conn, disc, str); });
}

int lumo_search_next(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] {
        lumo_log(LUMO_LOG_DEBUG, "lumo_search_next() ->");
        return lumo_query_next(conn, disc);
    });
}

}  // extern "C"
