// Submission of a record: checked, rendered from a private copy of the
// disc, cached, then sent with "cddb write" or as an HTTP POST.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cache_store.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_disc.h"
#include "lumo_log_internal.h"
#include "lumo_records.h"
#include "proto_session.h"
#include "record_read.h"
#include "record_write.h"

namespace {

bool is_complete(const lumo_disc_t& disc) noexcept {
    if (disc.discid == 0 || !lumo::is_real_category(disc.category) || disc.length == 0 ||
        disc.track_cnt == 0 || !disc.artist || !disc.title) {
        return false;
    }
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        if (track->frame_offset == -1 || !track->title) return false;
    }
    return true;
}

// The record as it goes to the server: a copy of the disc converted to
// UTF-8 (converting the caller's disc would convert it again on a retry).
bool prepare(lumo_conn_t* conn, const lumo_disc_t& disc, lumo::DiscPtr& copy, std::string& record) {
    copy.reset(lumo_disc_clone(&disc));
    if (!copy) {
        lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
        return false;
    }
    if (!lumo_disc_iconv(conn->charset->cd_to_freedb.get(), copy.get())) {
        lumo::record_error(conn, LUMO_ERR_ICONV_FAIL);
        return false;
    }
    if (!lumo::render_record(*conn, *copy, record) || record.size() > lumo::kMaxRecordBytes) {
        lumo::record_error(conn, LUMO_ERR_INVALID);
        return false;
    }
    return true;
}

bool store_in_cache(lumo_conn_t* conn, const lumo_disc_t& disc, const std::string& record) {
    lumo::CacheWriter entry(conn, &disc);
    if (!entry.is_open()) return false;
    lumo_log(LUMO_LOG_DEBUG, "...caching data");
    return entry.write(record) && entry.commit();
}

// A code other than the one hoped for: refused (refusal), the session
// ended by the server (closing), no answer (-1), or one we do not know,
// after which data lines may follow and the link is no longer in step.
void fail_on(lumo_conn_t* conn, int code, std::initializer_list<int> refused, lumo_error_t refusal,
             std::initializer_list<int> closing, bool& reply_complete) {
    auto is_one_of = [code](std::initializer_list<int> codes) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    if (code == -1) {
        reply_complete = false;
    } else if (is_one_of(closing)) {
        lumo::disconnect(conn);
        lumo::record_error(conn, LUMO_ERR_NOT_CONNECTED);
    } else if (is_one_of(refused)) {
        if (refusal == LUMO_ERR_REJECTED) lumo_log(LUMO_LOG_DEBUG, "...entry not accepted");
        lumo::record_error(conn, refusal);
    } else {
        reply_complete = false;
        lumo::record_error(conn, LUMO_ERR_UNKNOWN);
    }
}

// The text protocol's invitation to send the record.
bool read_invitation(lumo_conn_t* conn, bool& reply_complete) {
    const int code = lumo::get_response_code(conn, nullptr);
    if (code == 320) return true;
    fail_on(conn, code, {401, 402, 501}, LUMO_ERR_PERMISSION_DENIED, {409, 530}, reply_complete);
    return false;
}

bool read_outcome(lumo_conn_t* conn, bool& reply_complete) {
    const int code = lumo::get_response_code(conn, nullptr);
    if (code == 200) {
        lumo_log(LUMO_LOG_DEBUG, "...entry accepted");
        conn->errnum = LUMO_ERR_OK;
        return true;
    }
    fail_on(conn, code, {401, 500, 501}, LUMO_ERR_REJECTED, {530}, reply_complete);
    return false;
}

// Sends the record on the open link and reads the server's answer.
bool submit(lumo_conn_t* conn, const lumo_disc_t& disc, const std::string& record,
            bool& reply_complete) {
    const bool is_http = conn->server.is_http_enabled != 0;
    if (!lumo::send_cmd(conn, CMD_WRITE, LUMO_CATEGORY[disc.category],
                        static_cast<unsigned>(disc.discid), static_cast<int>(record.size()))) {
        reply_complete = false;
        return false;
    }
    if (!is_http && !read_invitation(conn, reply_complete)) return false;
    lumo_log(LUMO_LOG_DEBUG, "...sending data");
    // A failed send shows as a missing or bad answer below.
    lumo::write_bytes(conn, record.data(), record.size());
    if (is_http) {
        lumo::http_parse_headers(conn);
    } else {
        lumo::write_bytes(conn, ".\n", 2);
    }
    return read_outcome(conn, reply_complete);
}

int write_record(lumo_conn_t* conn, const lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_write()");
    if (!disc) {
        lumo::record_error(conn, LUMO_ERR_INVALID);
        return 0;
    }
    if (conn->client.user == lumo::kDefaultUser ||
        conn->client.hostname == lumo::kDefaultHostname) {
        lumo::record_error(conn, LUMO_ERR_EMAIL_INVALID);
        return 0;
    }
    if (!is_complete(*disc)) {
        lumo::record_error(conn, LUMO_ERR_DATA_MISSING);
        return 0;
    }
    // The reader refuses more, so such a record could never be read back.
    if (disc->track_cnt > lumo::kMaxRecordTracks) {
        lumo::record_error(conn, LUMO_ERR_INVALID);
        return 0;
    }
    lumo::DiscPtr copy;
    std::string record;
    if (!prepare(conn, *disc, copy, record)) return 0;

    const lumo_cache_mode_t mode = conn->cache.mode;
    bool is_cached = false;
    if (mode != CACHE_OFF) is_cached = store_in_cache(conn, *copy, record);
    if (mode == CACHE_ONLY) {
        // Cache-only success means the record was stored.
        if (!is_cached) {
            lumo::record_error(conn, LUMO_ERR_UNKNOWN);
            return 0;
        }
        conn->errnum = LUMO_ERR_OK;
        return 1;
    }

    return lumo::run_command(conn, 0, [&](bool& reply_complete) {
        reply_complete = true;
        return submit(conn, *copy, record, reply_complete) ? 1 : 0;
    });
}

}  // namespace

extern "C" int lumo_write(lumo_conn_t* conn, const lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] { return write_record(conn, disc); });
}
