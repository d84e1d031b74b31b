// The read command, and the reading of a record from its cache file (kept
// here because both hand the lines to the record reader above the cache).
#include <cstdint>

#include "cache_store.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_disc.h"
#include "lumo_log_internal.h"
#include "lumo_records.h"
#include "proto_session.h"
#include "record_read.h"

namespace {

// While it lives, read_line() takes its lines from the open cache file;
// the flag is cleared and the file closed on every way out.
class ReadingFromCache {
  public:
    explicit ReadingFromCache(lumo_conn_t* conn) noexcept : conn_(conn) {
        conn_->cache.is_reading = 1;
    }
    ~ReadingFromCache() {
        conn_->cache.is_reading = 0;
        lumo::cache_close(conn_);
    }
    ReadingFromCache(const ReadingFromCache&) = delete;
    ReadingFromCache& operator=(const ReadingFromCache&) = delete;

  private:
    lumo_conn_t* conn_;
};

bool cache_read(lumo_conn_t* conn, lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_cache_read()");
    if (conn->cache.mode == CACHE_OFF) {
        lumo_log(LUMO_LOG_DEBUG, "...cache disabled");
        return false;
    }
    if (!lumo::cache_exists(conn, disc)) {
        lumo_log(LUMO_LOG_DEBUG, "...no cached version found");
        return false;
    }
    // "e": the descriptor must not leak into a program another thread execs.
    if (!lumo::cache_open(conn, disc, "re")) {
        const std::optional<std::string> path = lumo::cache_file_name(conn, disc);
        lumo_log(LUMO_LOG_WARN, "cache file not readable: %s", path ? path->c_str() : "");
        return false;
    }
    lumo_log(LUMO_LOG_DEBUG, "...cached version found");
    ReadingFromCache reading(conn);
    return lumo::parse_record(conn, disc);
}

// The part of the read command that talks to the server; tells through
// reply_complete whether the reply was read to its end.
int read_from_server(lumo_conn_t* conn, lumo_disc_t* disc, bool& reply_complete) {
    reply_complete = false;
    if (!lumo::send_cmd(conn, CMD_READ, LUMO_CATEGORY[disc->category],
                        static_cast<unsigned>(disc->discid))) {
        return 0;
    }
    char* message = nullptr;
    const int code = lumo::get_response_code(conn, &message);
    switch (code) {
        case -1:
            return 0;
        case 210: {
            bool has_read_end_line = false;
            const bool is_applied = lumo::parse_record(conn, disc, &has_read_end_line);
            reply_complete = has_read_end_line;
            return is_applied ? 1 : 0;
        }
        case 401:
            reply_complete = true;
            conn->errnum = LUMO_ERR_DISC_NOT_FOUND;
            return 0;
        case 402:
        case 403:
            reply_complete = true;
            lumo::record_error(conn, LUMO_ERR_SERVER_ERROR);
            return 0;
        case 409:
        case 530:
            reply_complete = true;
            lumo::disconnect(conn);
            lumo::record_error(conn, LUMO_ERR_NOT_CONNECTED);
            return 0;
        default:
            // Data lines may follow a code we do not know; only a new link
            // is sure to be in step.
            lumo::record_error(conn, LUMO_ERR_UNKNOWN);
            return 0;
    }
}

int read_record(lumo_conn_t* conn, lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_read()");
    if (!lumo::is_real_category(disc->category) || disc->discid == 0) {
        lumo::record_error(conn, LUMO_ERR_DATA_MISSING);
        return 0;
    }
    if (cache_read(conn, disc)) return 1;
    if (conn->cache.mode == CACHE_ONLY) {
        conn->errnum = LUMO_ERR_DISC_NOT_FOUND;
        return 0;
    }
    return lumo::run_command(conn, 0, [&](bool& reply_complete) {
        return read_from_server(conn, disc, reply_complete);
    });
}

}  // namespace

extern "C" {

int lumo_cache_read(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] { return disc && cache_read(conn, disc); });
}

int lumo_read(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] { return disc ? read_record(conn, disc) : 0; });
}

}  // extern "C"
