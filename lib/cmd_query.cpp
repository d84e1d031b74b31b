// The query and album commands and their match lists.
#include "cmd_commands.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cache_store.h"
#include "log.h"
#include "proto_session.h"
#include "record_match.h"
#include "text_flags.h"
#include "text_numbers.h"

namespace lumo {
namespace {

struct Outcome {
    int result;
    bool reply_complete;  // the reply was read to its end
};

// A sub-match that took part, else none.
std::optional<std::string> taking_part(std::string_view line, const regmatch_t* m,
                                       std::size_t idx) {
    if (m[idx].rm_so < 0) return std::nullopt;
    return std::string(sub_match(line, m, idx));
}

// Only the texts taken from the line are converted: the caller's own texts
// are in the user's character set already. A line without artist leaves
// match.artist as it was.
bool parse_query_line(Connection* conn, Match& match, std::string_view line) {
    // A C string ends at its first NUL, and so did the lines of old.
    line = line.substr(0, line.find('\0'));
    regmatch_t m[kQueryLineSlots];
    if (!match_query_line(line, m)) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return false;
    }
    const std::string word(sub_match(line, m, 1));
    const uint32_t discid = parse_hex(sub_match(line, m, 2));
    const bool has_artist = m[4].rm_so >= 0;
    std::optional<std::string> artist;
    std::optional<std::string> title;
    if (has_artist) {
        artist = taking_part(line, m, 4);
        title = taking_part(line, m, 5);
    } else {
        title = taking_part(line, m, 6);
    }
    iconv_t cd = conn->charset.cd_from_freedb.get();
    std::optional<std::string> genre = word;
    if (!convert_text(cd, genre) || !convert_text(cd, artist) || !convert_text(cd, title)) {
        record_error(conn, LUMO_ERR_ICONV_FAIL);
        return false;
    }
    match.category = category_of_word(word);
    match.genre = std::move(genre);
    match.discid = discid;
    if (has_artist) match.artist = std::move(artist);
    match.title = std::move(title);
    conn->errnum = LUMO_ERR_OK;
    return true;
}

// A 200 answer names one disc: the caller's.
bool take_exact_match(Connection* conn, lumo_disc_s& disc, std::string_view line) {
    Match match;
    match.artist = disc.artist;
    if (!parse_query_line(conn, match, line)) return false;
    disc.category = match.category;
    disc.genre = std::move(match.genre);
    disc.discid = match.discid;
    disc.artist = std::move(match.artist);
    disc.title = std::move(match.title);
    return true;
}

// Over the text protocol the rest of a list that we stopped taking would
// be read as the answer to the next command: read it to its "." line.
bool skip_rest_of_list(Connection* conn) {
    return !conn->server.is_http_enabled && drain_data(conn);
}

// Reads the match lines of a 210/211 answer into the match list.
Outcome read_match_list(lumo_conn_s* conn, lumo_disc_s& disc) {
    std::vector<Match>& matches = conn->matches;
    for (;;) {
        const Line line = next_line(conn, reply_line_cap(conn));
        if (line.kind == Line::Kind::kEnd || line.kind == Line::Kind::kFailed) {
            // Cut before its "." line: what was read is no whole answer,
            // but stays for lumo_query_next().
            record_read_failure(conn, LUMO_ERR_UNEXPECTED_EOF, line);
            walk_matches_from_first(*conn);
            return {-1, false};
        }
        if (line.is_end_mark()) break;
        if (line.kind == Line::Kind::kTooLong) {
            // Skipping it would drop a match, and a piece of it could
            // pass for another.
            log(LUMO_LOG_WARN, "match line longer than %zu bytes", reply_line_cap(conn));
            record_error(conn, LUMO_ERR_INVALID_RESPONSE);
            return {-1, skip_rest_of_list(conn)};
        }
        if (matches.size() >= static_cast<std::size_t>(kMaxMatches)) {
            record_error(conn, LUMO_ERR_INVALID_RESPONSE);
            return {-1, skip_rest_of_list(conn)};
        }
        // A match without an artist gives the caller's own back.
        Match match;
        match.artist = disc.artist;
        if (!parse_query_line(conn, match, line.text)) return {-1, skip_rest_of_list(conn)};
        matches.push_back(std::move(match));
    }
    if (matches.empty()) {
        record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return {-1, true};
    }
    // The walk stays on the first match, so _next yields the second.
    give_first_match(*conn, disc);
    return {static_cast<int>(matches.size()), true};
}

constexpr int kExactMatch = 200;
constexpr int kNoMatch = 202;

constexpr ReplyRow kListRows[] = {
    {kExactMatch, LUMO_ERR_OK, true, false},  // the match is on the status line
    {kNoMatch, LUMO_ERR_OK, true, false},
    {210, LUMO_ERR_OK, false, false},  // exact matches follow
    {211, LUMO_ERR_OK, false, false},  // inexact matches follow
    {403, LUMO_ERR_SERVER_ERROR, true, false},
    kNoHandshake,
    kServerClosed,
};
constexpr ReplyTable kListReplies = reply_table(kListRows);

Outcome read_list_reply(lumo_conn_s* conn, lumo_disc_s& disc) {
    char* message = nullptr;
    const ReplyRow reply = read_reply(conn, kListReplies, &message);
    if (reply.error != LUMO_ERR_OK) return {-1, reply.is_complete};
    Outcome outcome{-1, true};
    switch (reply.code) {
        case kExactMatch:
            log(LUMO_LOG_DEBUG, "...exact match");
            if (!take_exact_match(conn, disc, message)) return {-1, true};
            outcome.result = 1;
            break;
        case kNoMatch:
            log(LUMO_LOG_DEBUG, "...no match");
            outcome.result = 0;
            break;
        default:
            log(LUMO_LOG_DEBUG, "...(in)exact matches");
            outcome = read_match_list(conn, disc);
            if (outcome.result < 0) return outcome;
            break;
    }
    log(LUMO_LOG_DEBUG, "...number of matches: %d", outcome.result);
    conn->errnum = LUMO_ERR_OK;
    return outcome;
}

// Connects, runs the command and reads its answer. *is_linked (when
// given) tells whether a link was made, so that a server out of reach can
// be told from one that answered.
template <class Send>
int run_list_command(lumo_conn_s* conn, lumo_disc_s& disc, Send&& send, bool* is_linked = nullptr) {
    return run_command(conn, -1, [&](bool& reply_complete) {
        if (is_linked) *is_linked = true;
        if (!send()) return -1;
        const Outcome outcome = read_list_reply(conn, disc);
        reply_complete = outcome.reply_complete;
        return outcome.result;
    });
}

// A cached answer names the disc the cache holds: its artist and title
// come from the record, as a server's match line would give them.
void fill_from_cached_record(Connection* conn, lumo_disc_s& disc) {
    lumo_disc_s cached;
    cached.category = disc.category;
    cached.discid = disc.discid;
    if (cache_read(conn, cached)) {
        if (cached.artist) disc.artist = std::move(cached.artist);
        if (cached.title) disc.title = std::move(cached.title);
    }
    // The answer stands whether or not the record reads.
    conn->errnum = LUMO_ERR_OK;
}

}  // namespace

int query(lumo_conn_s* conn, lumo_disc_s& disc) {
    log(LUMO_LOG_DEBUG, "lumo_query()");
    clear_matches(*conn);
    calc_discid(disc);
    log(LUMO_LOG_DEBUG, "...disc->discid    = %08x", static_cast<unsigned>(disc.discid));
    log(LUMO_LOG_DEBUG, "...disc->length    = %d", static_cast<int>(disc.length));
    log(LUMO_LOG_DEBUG, "...disc->track_cnt = %d", static_cast<int>(disc.track_cnt));
    if (disc.discid == 0 || disc.length == 0 || disc.track_cnt == 0) {
        record_error(conn, LUMO_ERR_DATA_MISSING);
        return -1;
    }
    if (conn->cache.mode == CACHE_ONLY) {
        if (IndexDb* index = usable_index(conn)) return query_index(conn, disc, *index);
    }
    if (cache_query(conn, &disc)) {
        fill_from_cached_record(conn, disc);
        return 1;
    }
    if (conn->cache.mode == CACHE_ONLY) {
        store_error(conn, LUMO_ERR_DISC_NOT_FOUND);
        return 0;
    }
    std::string offsets;
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        if (track->frame_offset == -1) {
            record_error(conn, LUMO_ERR_DATA_MISSING);
            return -1;
        }
        char scratch[32];
        std::snprintf(scratch, sizeof scratch, "%d ", static_cast<int>(track->frame_offset));
        if (offsets.size() + std::char_traits<char>::length(scratch) >= conn->buf_size) {
            record_error(conn, LUMO_ERR_LINE_SIZE, LUMO_LOG_CRITICAL);
            return -1;
        }
        offsets += scratch;
    }
    bool is_linked = false;
    const int result = run_list_command(
        conn, disc,
        [&] {
            return send_cmd(conn, CMD_QUERY, static_cast<unsigned>(disc.discid),
                            static_cast<int>(disc.track_cnt), offsets.c_str(),
                            static_cast<int>(disc.length));
        },
        &is_linked);
    if (result >= 0 || is_linked || conn->cache.mode != CACHE_ON) return result;
    // No server to ask: the local index answers as one would.
    IndexDb* index = usable_index(conn);
    if (!index) return result;
    log(LUMO_LOG_WARN, "no connection to the server: answering from the local index");
    return query_index(conn, disc, *index);
}

int album(lumo_conn_s* conn, lumo_disc_s& disc) {
    log(LUMO_LOG_DEBUG, "lumo_album()");
    clear_matches(*conn);
    log(LUMO_LOG_DEBUG, "...disc->artist = %s", printable(disc.artist));
    log(LUMO_LOG_DEBUG, "...disc->title  = %s", printable(disc.title));
    if (!disc.title && !disc.artist) {
        record_error(conn, LUMO_ERR_DATA_MISSING);
        return -1;
    }
    if (conn->cache.mode == CACHE_ONLY) {
        store_error(conn, LUMO_ERR_DISC_NOT_FOUND);
        return 0;
    }
    return run_list_command(conn, disc, [&] {
        return send_cmd(conn, CMD_ALBUM, disc.artist ? disc.artist->c_str() : "",
                        disc.title ? disc.title->c_str() : "");
    });
}

}  // namespace lumo
