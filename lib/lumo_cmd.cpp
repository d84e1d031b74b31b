// The C boundary of lumo_cmd.h: argument checks and forwards.
#include "lumo/lumo_cmd.h"

#include "cmd_commands.h"
#include "lumo/lumo_lib.h"
#include "lumo_guard.h"
#include "record_write.h"

namespace {

// A command without a disc to fill is refused on the connection.
bool has_disc(lumo_conn_t* conn, const lumo_disc_t* disc) {
    // Callers check conn first, because the refusal is recorded on it. In their && chains a false
    // result also keeps *disc from being evaluated.
    if (disc) return true;
    lumo::record_error(conn, LUMO_ERR_INVALID);
    return false;
}

}  // namespace

extern "C" {

int lumo_parse_record(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(0, conn, [&] {
        // A null conn returns silently, as there is nowhere to record an error; a null disc leaves
        // LUMO_ERR_INVALID behind.
        if (!conn) return 0;
        if (!disc) {
            lumo::record_error(conn, LUMO_ERR_INVALID);
            return 0;
        }
        return lumo::parse_record_from_link(conn, *disc, nullptr) ? 1 : 0;
    });
}

int lumo_read(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(
        0, conn, [&] { return conn && has_disc(conn, disc) && lumo::read_disc(conn, *disc); });
}

int lumo_query(lumo_conn_t* conn, lumo_disc_t* disc) {
    // Refusals give -1 here and in lumo_album() and lumo_search(), but 0 in lumo_read() and the
    // calls for the next match, so callers can't test them alike.
    return lumo::guarded(
        -1, conn, [&] { return conn && has_disc(conn, disc) ? lumo::query(conn, *disc) : -1; });
}

int lumo_query_next(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(0, conn, [&] {
        // The album and search variants make this same call and add only a log trace. All three
        // therefore draw on the same matches held for the connection, whichever command produced
        // them.
        return conn && has_disc(conn, disc) ? lumo::give_next_match(*conn, *disc) : 0;
    });
}

int lumo_album(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(
        -1, conn, [&] { return conn && has_disc(conn, disc) ? lumo::album(conn, *disc) : -1; });
}

int lumo_album_next(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(0, conn, [&] {
        if (!conn || !has_disc(conn, disc)) return 0;
        lumo::log(LUMO_LOG_DEBUG, "lumo_album_next() ->");
        return lumo::give_next_match(*conn, *disc);
    });
}

int lumo_search(lumo_conn_t* conn, lumo_disc_t* disc, const char* str) {
    return lumo::guarded(-1, conn, [&] {
        if (!conn) return -1;
        if (!disc) {
            lumo::record_error(conn, LUMO_ERR_INVALID);
            return -1;
        }
        // str is passed on as given, null included. lumo_search_conn is the shared connection that
        // liblumo_init() creates; it is null after liblumo_shutdown() or when its creation failed.
        return lumo::search(conn, *disc, str, lumo_search_conn);
    });
}

int lumo_search_next(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(0, conn, [&] {
        if (!conn || !has_disc(conn, disc)) return 0;
        lumo::log(LUMO_LOG_DEBUG, "lumo_search_next() ->");
        return lumo::give_next_match(*conn, *disc);
    });
}

int lumo_sites(lumo_conn_t* conn) {
    return lumo::guarded(0, conn, [&] { return conn ? lumo::sites(conn) : 0; });
}

int lumo_write_data(lumo_conn_t* conn, char* buf, int size, const lumo_disc_t* disc) {
    return lumo::guarded(-1, conn, [&] {
        if (!conn) return -1;
        // A null buffer is accepted only with size 0: (null, 0) goes on to the renderer, while
        // (null, 100) and any negative size give -1.
        if (!disc || size < 0 || (!buf && size > 0)) {
            lumo::record_error(conn, LUMO_ERR_INVALID);
            return -1;
        }
        return lumo::render_record_into(conn, buf, size, *disc);
    });
}

int lumo_write(lumo_conn_t* conn, const lumo_disc_t* disc) {
    return lumo::guarded(0, conn, [&] {
        if (!conn) return 0;
        if (!disc) {
            lumo::record_error(conn, LUMO_ERR_INVALID);
            return 0;
        }
        // Turns the bool into the 1 or 0 of the C interface; the guard's fallback is 0 too, so an
        // exception looks like a failed write.
        return lumo::write_disc(conn, *disc) ? 1 : 0;
    });
}

}  // extern "C"
