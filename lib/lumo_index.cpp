// The C entry points of the local index.
#include "lumo/lumo_index.h"

#include <string>

#include "cache_index_scan.h"
#include "cmd_commands.h"
#include "lumo_guard.h"

extern "C" {

// Builds, opens and closes the local index for C callers. Failure, including any exception, comes
// back as -1 from building and 0 from opening.
long lumo_index_build(lumo_conn_t* conn, const char* dir, lumo_index_callback_t progress,
                      void* user_data) {
    if (!conn) return -1;
    return lumo::guarded(-1L, conn, [&]() -> long {
        if (!dir && !conn->cache.dir) {
            lumo::record_error(conn, LUMO_ERR_INVALID, LUMO_LOG_ERROR, "no directory to index");
            return -1;
        }
        // A directory given by the caller wins; the cache's own may be dereferenced because the
        // check above ruled out both being absent.
        return lumo::build_index(conn, dir ? std::string(dir) : *conn->cache.dir, progress,
                                 user_data);
    });
}

int lumo_index_open(lumo_conn_t* conn) {
    if (!conn) return 0;
    return lumo::guarded(0, conn, [&] { return lumo::open_index(conn) ? 1 : 0; });
}

void lumo_index_close(lumo_conn_t* conn) {
    if (conn) lumo::close_index(conn);
}

}  // extern "C"
