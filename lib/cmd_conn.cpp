/*
 * Creates and frees the connection handle and walks the match and site lists held in it. The match
 * walk stores the index to give next, the site walk the index given last, so next_site() returns
 * null until first_site() has set a position.
 */
#include "cmd_conn.h"

#include <new>

#include "log.h"
#include "proto_session.h"

namespace lumo {

lumo_conn_s* new_connection() noexcept {
    try {
        // Held by unique_ptr so that the handle is freed if set_defaults() throws.
        std::unique_ptr<lumo_conn_s> conn(new lumo_conn_s());
        set_defaults(*conn);
        return conn.release();
    } catch (const std::bad_alloc&) {
        log_error_message(LUMO_LOG_CRITICAL, LUMO_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
}

void destroy_connection(lumo_conn_s* conn) noexcept {
    disconnect(conn);
    delete conn;
}

void clear_matches(lumo_conn_s& conn) noexcept {
    conn.matches.clear();
    conn.next_match = lumo_conn_s::kNoPosition;
}

void give_first_match(lumo_conn_s& conn, lumo_disc_s& disc) {
    if (conn.matches.empty()) return;
    conn.next_match = 1;
    merge_match(disc, conn.matches.front());
}

void walk_matches_from_first(lumo_conn_s& conn) noexcept { conn.next_match = 0; }

int give_next_match(lumo_conn_s& conn, lumo_disc_s& disc) {
    log(LUMO_LOG_DEBUG, "lumo_query_next()");
    // kNoPosition is the largest size_t, so this test also catches an unset walk. With two
    // matches, give_first_match() leaves 1: the next call gives index 1, the one after returns 0.
    if (conn.next_match >= conn.matches.size()) {
        conn.next_match = lumo_conn_s::kNoPosition;
        store_error(&conn, LUMO_ERR_DISC_NOT_FOUND);
        return 0;
    }
    merge_match(disc, conn.matches[conn.next_match]);
    ++conn.next_match;
    conn.errnum = LUMO_ERR_OK;
    return 1;
}

const lumo_site_s* first_site(lumo_conn_s& conn) noexcept {
    conn.site_position = conn.sites.empty() ? lumo_conn_s::kNoPosition : 0;
    return conn.sites.empty() ? nullptr : conn.sites.front().get();
}

const lumo_site_s* next_site(lumo_conn_s& conn) noexcept {
    std::size_t& position = conn.site_position;
    // Without this return, the increment below would wrap kNoPosition to 0 and restart an ended
    // walk.
    if (position == lumo_conn_s::kNoPosition) return nullptr;
    if (++position >= conn.sites.size()) {
        position = lumo_conn_s::kNoPosition;
        return nullptr;
    }
    return conn.sites[position].get();
}

}  // namespace lumo
