// The C boundary of lumo_cache.h: argument checks and forwards.
#include "lumo/lumo_cache.h"

#include <cstdlib>
#include <cstring>

#include "cache_store.h"
#include "cmd_conn.h"
#include "lumo_guard.h"

extern "C" {

// Null means a missing argument, a disc for which no path could be formed, or a failed allocation;
// the last is recorded on conn here.
char* lumo_cache_file_name(lumo_conn_t* conn, const lumo_disc_t* disc) {
    return lumo::guarded<char*>(nullptr, conn, [&]() -> char* {
        if (!conn || !disc) return nullptr;
        const std::optional<std::string> path = lumo::cache_file_name(conn, disc);
        if (!path) return nullptr;
        // The caller releases it with free().
        auto* copy = static_cast<char*>(std::malloc(path->size() + 1));
        if (!copy) {
            lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
            return nullptr;
        }
        // The extra byte copies the NUL too: a path of 20 characters takes 21 bytes.
        std::memcpy(copy, path->c_str(), path->size() + 1);
        return copy;
    });
}

int lumo_cache_exists(lumo_conn_t* conn, const lumo_disc_t* disc) {
    // The && chain stops at the first null, so the store is reached only with both pointers set;
    // the truth value becomes 1 or 0.
    return lumo::guarded(0, conn, [&] { return conn && disc && lumo::cache_exists(conn, disc); });
}

int lumo_cache_open(lumo_conn_t* conn, const lumo_disc_t* disc, const char* mode) {
    return lumo::guarded(0, conn, [&] {
        if (!conn || !disc || !mode) return 0;
        // Replaces whatever handle the connection held, even if the new open fails; cache_file is
        // then empty and the result 0.
        conn->cache_file = lumo::cache_open(conn, disc, mode);
        return conn->cache_file ? 1 : 0;
    });
}

void lumo_cache_close(lumo_conn_t* conn) {
    // A second close finds cache_file empty and does nothing.
    if (conn && conn->cache_file) {
        lumo::log(LUMO_LOG_DEBUG, "lumo_cache_close()");
        conn->cache_file.reset();
    }
}

int lumo_cache_read(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(0, conn, [&] { return conn && disc && lumo::cache_read(conn, *disc); });
}

void lumo_cache_query_init(void) {
    // No connection is involved, so the guard gets none to report on.
    lumo::guarded(lumo::kNoResult, [] { lumo::cache_query_init(); });
}

int lumo_cache_query(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(0, conn, [&] { return conn && disc && lumo::cache_query(conn, disc); });
}

int lumo_cache_query_disc(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded(0, conn,
                         [&] { return conn && disc && lumo::cache_query_disc(conn, disc); });
}

int lumo_cache_mkdir(lumo_conn_t* conn, const lumo_disc_t* disc) {
    return lumo::guarded(0, conn, [&] { return conn && disc && lumo::cache_mkdir(conn, disc); });
}

}  // extern "C"
