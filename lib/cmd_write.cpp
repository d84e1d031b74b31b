// Submission of a record: checked, rendered from a private copy of the
// disc, cached, then sent with "cddb write" or as an HTTP POST.
#include <string>
#include <string_view>

#include "cache_store.h"
#include "cmd_commands.h"
#include "log.h"
#include "proto_session.h"
#include "record_read.h"
#include "record_write.h"

namespace lumo {
namespace {

bool is_complete(const lumo_disc_s& disc) noexcept {
    if (disc.discid == 0 || !is_real_category(disc.category) || disc.length == 0 ||
        disc.track_cnt == 0 || !disc.artist || !disc.title) {
        return false;
    }
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        // A negative offset could never be read back.
        if (track->frame_offset < 0 || !track->title) return false;
    }
    return true;
}

// The record as it goes to the server: a copy of the disc converted to
// UTF-8 (converting the caller's disc would convert it again on a retry).
bool prepare(lumo_conn_s* conn, const lumo_disc_s& disc, DiscPtr& copy, std::string& record) {
    copy = clone_disc(disc);
    if (!convert_disc(conn->charset.cd_to_freedb.get(), *copy)) {
        record_error(conn, LUMO_ERR_ICONV_FAIL);
        return false;
    }
    if (!render_record(*conn, *copy, record) || record.size() > kMaxRecordBytes) {
        record_error(conn, LUMO_ERR_INVALID);
        return false;
    }
    return true;
}

bool store_in_cache(lumo_conn_s* conn, const lumo_disc_s& disc, const std::string& record) {
    CacheWriter entry(conn, &disc);
    if (!entry.is_open()) return false;
    entry.use_index(index_for_writes(conn));
    log(LUMO_LOG_DEBUG, "...caching data");
    return entry.write(record) && entry.commit();
}

constexpr ReplyRow kInvitationRows[] = {
    {320, LUMO_ERR_OK, false, false},  // the record may follow
    {401, LUMO_ERR_PERMISSION_DENIED, true, false},
    {402, LUMO_ERR_PERMISSION_DENIED, true, false},
    {501, LUMO_ERR_PERMISSION_DENIED, true, false},
    kNoHandshake,
    kServerClosed,
};
constexpr ReplyTable kInvitationReplies = reply_table(kInvitationRows);

// 409 is no answer to a record that was invited.
constexpr ReplyRow kOutcomeRows[] = {
    {200, LUMO_ERR_OK, true, false},
    {401, LUMO_ERR_REJECTED, true, false},
    {500, LUMO_ERR_REJECTED, true, false},
    {501, LUMO_ERR_REJECTED, true, false},
    kServerClosed,
};
constexpr ReplyTable kOutcomeReplies = reply_table(kOutcomeRows);

// The text protocol's invitation to send the record.
bool read_invitation(lumo_conn_s* conn, bool& reply_complete) {
    const ReplyRow reply = read_reply(conn, kInvitationReplies);
    if (reply.error == LUMO_ERR_OK) return true;
    reply_complete = reply.is_complete;
    return false;
}

bool read_outcome(lumo_conn_s* conn, bool& reply_complete) {
    const ReplyRow reply = read_reply(conn, kOutcomeReplies);
    reply_complete = reply.is_complete;
    if (reply.error == LUMO_ERR_REJECTED) log(LUMO_LOG_DEBUG, "...entry not accepted");
    if (reply.error != LUMO_ERR_OK) return false;
    log(LUMO_LOG_DEBUG, "...entry accepted");
    return true;
}

// Sends the record on the open link and reads the server's answer.
bool submit(lumo_conn_s* conn, const lumo_disc_s& disc, const std::string& record,
            bool& reply_complete) {
    const bool is_http = conn->server.is_http_enabled;
    if (!send_cmd(conn, CMD_WRITE, kCategoryWords[disc.category],
                  static_cast<unsigned>(disc.discid), static_cast<int>(record.size()))) {
        reply_complete = false;
        return false;
    }
    if (!is_http && !read_invitation(conn, reply_complete)) return false;
    log(LUMO_LOG_DEBUG, "...sending data");
    // A failed send shows as a missing or bad answer below.
    write_bytes(conn, record.data(), record.size());
    if (is_http) {
        // A submission page that is missing (404) or fails is a server
        // error, as for every other request; only a 200 carries an outcome.
        if (!http_parse_response(conn)) {
            reply_complete = false;
            return false;
        }
        http_parse_headers(conn);
    } else {
        write_bytes(conn, ".\n", 2);
    }
    return read_outcome(conn, reply_complete);
}

}  // namespace

bool write_disc(lumo_conn_s* conn, const lumo_disc_s& disc_ref) {
    log(LUMO_LOG_DEBUG, "lumo_write()");
    const lumo_disc_s* disc = &disc_ref;
    if (conn->client.user == kDefaultUser || conn->client.hostname == kDefaultHostname) {
        record_error(conn, LUMO_ERR_EMAIL_INVALID);
        return false;
    }
    if (!is_complete(*disc)) {
        record_error(conn, LUMO_ERR_DATA_MISSING);
        return false;
    }
    // The reader refuses more, so such a record could never be read back.
    if (disc->track_cnt > kMaxRecordTracks) {
        record_error(conn, LUMO_ERR_INVALID);
        return false;
    }
    DiscPtr copy;
    std::string record;
    if (!prepare(conn, *disc, copy, record)) return false;

    const lumo_cache_mode_t mode = conn->cache.mode;
    if (mode == CACHE_ONLY) {
        // Nothing is sent, so success means the record was stored.
        if (!store_in_cache(conn, *copy, record)) {
            record_error(conn, LUMO_ERR_UNKNOWN);
            return false;
        }
        conn->errnum = LUMO_ERR_OK;
        return true;
    }

    const bool is_accepted = run_command(conn, false, [&](bool& reply_complete) {
        reply_complete = true;
        return submit(conn, *copy, record, reply_complete);
    });
    // Only a record the server took replaces what the cache holds: a
    // refused or failed submission leaves an earlier entry as it was.
    if (is_accepted && mode != CACHE_OFF) store_in_cache(conn, *copy, record);
    return is_accepted;
}

}  // namespace lumo
