// The read command: the record from the cache, else from the server, whose
// copy then goes into the cache.
#include <cstdint>
#include <memory>

#include "cache_store.h"
#include "cmd_commands.h"
#include "log.h"
#include "proto_session.h"
#include "record_read.h"

namespace lumo {
namespace {

constexpr ReplyRow kReadRows[] = {
    {210, LUMO_ERR_OK, false, false},  // the record follows
    {401, LUMO_ERR_DISC_NOT_FOUND, true, false},
    {402, LUMO_ERR_SERVER_ERROR, true, false},
    {403, LUMO_ERR_SERVER_ERROR, true, false},
    kNoHandshake,
    kServerClosed,
};
constexpr ReplyTable kReadReplies = reply_table(kReadRows);

// The part of the read command that talks to the server; tells through
// reply_complete whether the reply was read to its end.
bool read_from_server(lumo_conn_s* conn, lumo_disc_s& disc, bool may_replace,
                      bool& reply_complete) {
    reply_complete = false;
    if (!send_cmd(conn, CMD_READ, kCategoryWords[disc.category],
                  static_cast<unsigned>(disc.discid))) {
        return false;
    }
    const ReplyRow reply = read_reply(conn, kReadReplies);
    reply_complete = reply.is_complete;
    if (reply.error != LUMO_ERR_OK) return false;
    return parse_record_from_link(conn, disc, &reply_complete, may_replace);
}

}  // namespace

bool parse_record_from_link(lumo_conn_s* conn, lumo_disc_s& disc, bool* has_read_end_line,
                            bool may_replace) {
    // The server's lines go into a new cache entry as they are read; it
    // appears only once the record was applied whole.
    std::unique_ptr<CacheWriter> copy;
    if (conn->cache.mode != CACHE_OFF && (may_replace || !cache_exists(conn, &disc))) {
        copy = std::make_unique<CacheWriter>(conn, &disc);
        if (!copy->is_open()) copy.reset();
        if (copy) copy->use_index(index_for_writes(conn));
    }
    log(LUMO_LOG_DEBUG, "...cache_content: %s", copy ? "yes" : "no");
    LinkLines link(conn);
    CopiedLines lines(link, copy.get());
    const bool is_applied = read_record(conn, lines, disc, has_read_end_line);
    if (copy && (is_applied || conn->errnum == LUMO_ERR_ICONV_FAIL)) copy->commit();
    return is_applied;
}

bool read_disc(lumo_conn_s* conn, lumo_disc_s& disc) {
    log(LUMO_LOG_DEBUG, "lumo_read()");
    if (!is_real_category(disc.category) || disc.discid == 0) {
        record_error(conn, LUMO_ERR_DATA_MISSING);
        return false;
    }
    conn->errnum = LUMO_ERR_OK;
    if (cache_read(conn, disc)) return true;
    // An entry the reader rejected gives way to the server's copy.
    const bool may_replace = conn->errnum == LUMO_ERR_INVALID_RESPONSE;
    if (conn->cache.mode == CACHE_ONLY) {
        // The record is there but cannot be shown in the user's set.
        if (conn->errnum != LUMO_ERR_ICONV_FAIL) store_error(conn, LUMO_ERR_DISC_NOT_FOUND);
        return false;
    }
    return run_command(conn, false, [&](bool& reply_complete) {
        return read_from_server(conn, disc, may_replace, reply_complete);
    });
}

}  // namespace lumo
