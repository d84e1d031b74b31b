// The text search: one GET of the public service's web search page, whose
// result links become the caller's match list. Each connection searches
// on a link of its own, so searches of different connections never wait
// on each other and no setting carries from one to another.
#include <string>

#include "cmd_commands.h"
#include "log.h"
#include "proto_session.h"
#include "record_search_page.h"
#include "text_lines.h"

namespace lumo {
namespace {

// A page may put its whole result table on one line; a line beyond this
// is skipped rather than held.
constexpr std::size_t kMaxPageLineBytes = std::size_t{1} << 20;

constexpr int32_t kSearchPort = 80;
constexpr int32_t kSecureSearchPort = 443;
constexpr const char* kSearchPath = "/freedb_search.php";

using Status = SearchResults::Status;

// Reads the page to its end into the caller's match list; complete tells
// whether the end was reached (false for a page cut short, its failure
// recorded on link).
Status read_page(Connection* link, std::vector<Match>& matches, bool& complete) {
    SearchResults results(matches);
    try {
        for (;;) {
            const Line line = next_line(link, kMaxPageLineBytes);
            if (line.kind == Line::Kind::kEnd) break;
            // Cut by the time-out or a read error: the page is not whole.
            if (line.kind == Line::Kind::kFailed) {
                record_read_failure(link, LUMO_ERR_UNEXPECTED_EOF, line);
                return Status::kOk;
            }
            if (line.kind == Line::Kind::kTooLong) {
                log(LUMO_LOG_WARN, "skipping a search page line longer than %zu bytes",
                    kMaxPageLineBytes);
                continue;
            }
            const Status status = results.add_line(line.text);
            if (status != Status::kOk) return status;
        }
    } catch (const std::bad_alloc&) {
        return Status::kOutOfMemory;
    }
    complete = true;
    return Status::kOk;
}

// The search link as this search needs it: the template's server, port
// and path, the caller's proxy, credentials, time limits and HTTPS with
// its trust now. Over HTTPS the template's port 80, plain HTTP's, stands
// for 443.
Connection& search_link(lumo_conn_s* conn, const lumo_conn_s& search_template) {
    if (!conn->search_link) {
        auto link = std::make_unique<Connection>();
        set_defaults(*link);
        conn->search_link = std::move(link);
    }
    Connection& link = *conn->search_link;
    link.server.name = search_template.server.name;
    link.server.port = search_template.server.port;
    link.server.path_query = search_template.server.path_query;
    link.server.is_http_enabled = true;
    link.server.is_https_enabled = conn->server.is_https_enabled;
    if (link.server.is_https_enabled && link.server.port == kSearchPort) {
        link.server.port = kSecureSearchPort;
    }
    // Only a change drops the session the search link keeps.
    if (link.server.ca_file != conn->server.ca_file) {
        set_ca_file(link, conn->server.ca_file ? conn->server.ca_file->c_str() : nullptr);
    }
    link.server.timeout = conn->server.timeout;
    link.server.command_timeout = conn->server.command_timeout;
    link.proxy = conn->proxy;
    link.buf_size = conn->buf_size;
    link.line.resize(conn->buf_size);
    return link;
}

}  // namespace

lumo_conn_s* new_search_connection() noexcept {
    lumo_conn_s* conn = new_connection();
    if (!conn) return nullptr;
    conn->server.is_http_enabled = true;
    conn->server.port = kSearchPort;
    try {
        conn->server.path_query = kSearchPath;
    } catch (const std::bad_alloc&) {
        destroy_connection(conn);
        return nullptr;
    }
    return conn;
}

int search(lumo_conn_s* conn, lumo_disc_s& disc, const char* words,
           const lumo_conn_s* search_template) {
    log(LUMO_LOG_DEBUG, "lumo_search()");
    // Refused before anything is touched: a line break would end the
    // request line early and let the words write the rest of the request,
    // and no other control byte is text either.
    if (!words || has_control_byte(words)) {
        record_error(conn, LUMO_ERR_INVALID);
        return -1;
    }
    if (!search_template) {
        record_error(conn, LUMO_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const std::string params = search_param_str(conn->srch);
    Connection& link = search_link(conn, *search_template);
    clear_matches(*conn);
    // The search link records the errors; run_command hands them to conn.
    return run_command(&link, conn, -1, [&](bool& reply_complete) {
        if (!send_cmd(&link, CMD_SEARCH, words, params.c_str())) return -1;
        // A response head that never ended (too long, or cut by the
        // time-out) closed the link: no page came, which must not read
        // as an empty one.
        if (!link.link.is_open()) {
            const Peer peer = link_peer(link);
            record_error_fmt(&link, LUMO_ERR_UNEXPECTED_EOF, LUMO_LOG_ERROR,
                             "the answer head from %s port %d did not end", peer.host,
                             static_cast<int>(peer.port));
            return -1;
        }
        const Status status = read_page(&link, conn->matches, reply_complete);
        if (status == Status::kOutOfMemory) {
            record_error(&link, LUMO_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (status == Status::kFull) {
            log(LUMO_LOG_WARN, "search page holds more than %d results", kMaxMatches);
            record_error(&link, LUMO_ERR_INVALID_RESPONSE);
            return -1;
        }
        // Results of half a page must not pass for the whole answer; they
        // stay for lumo_search_next().
        if (!reply_complete) {
            walk_matches_from_first(*conn);
            return -1;
        }
        const int count = static_cast<int>(conn->matches.size());
        give_first_match(*conn, disc);
        log(LUMO_LOG_DEBUG, "...number of matches: %d", count);
        link.errnum = LUMO_ERR_OK;
        return count;
    });
}

}  // namespace lumo
