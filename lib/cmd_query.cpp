// The query and album commands and their match lists.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex.h>
#include <string>

#include "cache_store.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_regex.h"
#include "lumo_log_internal.h"
#include "lumo_records.h"
#include "proto_session.h"
#include "record_read.h"

namespace {

struct Outcome {
    int result;
    bool reply_complete;  // the reply was read to its end
};

const char* printable(const std::optional<std::string>& text) noexcept {
    return text ? text->c_str() : "NULL";
}

// A sub-match that took part, else none.
std::optional<std::string> sub_match(const char* line, const regmatch_t& match) {
    if (match.rm_so < 0) return std::nullopt;
    return std::string(line + match.rm_so, static_cast<std::size_t>(match.rm_eo - match.rm_so));
}

bool convert(iconv_t cd, std::optional<std::string>& text) {
    return !cd || lumo::convert_text(cd, text);
}

// Only the texts taken from the line are converted: the disc's own texts
// are in the caller's character set already.
int lumo_parse_query_data(lumo_conn_t* conn, lumo_disc_t* disc, const char* line) {
    regmatch_t matches[7];
    if (!REGEX_QUERY_MATCH || regexec(REGEX_QUERY_MATCH, line, 7, matches, 0) != 0) {
        lumo::record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return 0;
    }
    const std::optional<std::string> word = sub_match(line, matches[1]);
    const uint32_t discid = lumo_regex_get_hex(line, matches, 2);
    std::optional<std::string> artist;
    std::optional<std::string> title;
    const bool has_artist = matches[4].rm_so >= 0;
    if (has_artist) {
        artist = sub_match(line, matches[4]);
        title = sub_match(line, matches[5]);
    } else {
        title = sub_match(line, matches[6]);
    }
    iconv_t cd = conn->charset ? conn->charset->cd_from_freedb.get() : nullptr;
    std::optional<std::string> genre = word;
    if (!convert(cd, genre) || !convert(cd, artist) || !convert(cd, title)) {
        lumo::record_error(conn, LUMO_ERR_ICONV_FAIL);
        return 0;
    }
    lumo_disc_set_category_str(disc, word->c_str());
    disc->genre = std::move(genre);
    disc->discid = discid;
    if (has_artist) disc->artist = std::move(artist);
    disc->title = std::move(title);
    conn->errnum = LUMO_ERR_OK;
    return 1;
}

// Over the text protocol the rest of a list that we stopped taking would
// be read as the answer to the next command: read it to its "." line.
bool skip_rest_of_list(lumo_conn_t* conn) {
    if (conn->server.is_http_enabled) return false;
    const lumo_error_t kept = conn->errnum;
    const bool reached_end = lumo::drain_data(conn);
    conn->errnum = kept;
    return reached_end;
}

// Reads the match lines of a 210/211 answer into query_data.
Outcome read_match_list(lumo_conn_t* conn, lumo_disc_t* disc) {
    list_s& matches = *conn->query_data;
    bool reached_end = false;
    bool is_rest_of_line = false;
    while (char* line = lumo::read_line(conn)) {
        if (line[0] == '.' && !is_rest_of_line) {
            reached_end = true;
            break;
        }
        is_rest_of_line = lumo::fills_line_buffer(conn, line);
        if (matches.cnt >= lumo::kMaxMatches) {
            lumo::record_error(conn, LUMO_ERR_INVALID_RESPONSE);
            return {-1, skip_rest_of_list(conn)};
        }
        lumo::DiscPtr match(lumo_disc_clone(disc));
        if (!match) {
            lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
            return {-1, skip_rest_of_list(conn)};
        }
        if (!lumo_parse_query_data(conn, match.get(), line)) return {-1, skip_rest_of_list(conn)};
        if (!list_append(&matches, match.get())) {
            lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
            return {-1, skip_rest_of_list(conn)};
        }
        match.release();
    }
    if (matches.cnt == 0) {
        lumo::record_error(conn, LUMO_ERR_INVALID_RESPONSE);
        return {-1, reached_end};
    }
    // The iterator stays on the first match, so _next yields the second.
    matches.it = matches.first;
    lumo_disc_copy(disc, static_cast<const lumo_disc_t*>(matches.first->data));
    return {matches.cnt, reached_end};
}

Outcome lumo_handle_response_list(lumo_conn_t* conn, lumo_disc_t* disc) {
    char* message = nullptr;
    const int code = lumo::get_response_code(conn, &message);
    Outcome outcome{-1, true};
    switch (code) {
        case -1:
            return {-1, false};
        case 200:
            lumo_log(LUMO_LOG_DEBUG, "...exact match");
            if (!lumo_parse_query_data(conn, disc, message)) return {-1, true};
            outcome.result = 1;
            break;
        case 202:
            lumo_log(LUMO_LOG_DEBUG, "...no match");
            outcome.result = 0;
            break;
        case 210:
        case 211:
            lumo_log(LUMO_LOG_DEBUG, "...(in)exact matches");
            outcome = read_match_list(conn, disc);
            if (outcome.result < 0) return outcome;
            break;
        case 403:
            lumo::record_error(conn, LUMO_ERR_SERVER_ERROR);
            return {-1, true};
        case 409:
        case 530:
            lumo::disconnect(conn);
            lumo::record_error(conn, LUMO_ERR_NOT_CONNECTED);
            return {-1, true};
        default:
            // Data lines may follow a code we do not know; only a new link
            // is sure to be in step.
            lumo::record_error(conn, LUMO_ERR_UNKNOWN);
            return {-1, false};
    }
    lumo_log(LUMO_LOG_DEBUG, "...number of matches: %d", outcome.result);
    conn->errnum = LUMO_ERR_OK;
    return outcome;
}

// Connects, runs the command and reads its answer.
template <class Send>
int run_list_command(lumo_conn_t* conn, lumo_disc_t* disc, Send&& send) {
    return lumo::run_command(conn, -1, [&](bool& reply_complete) {
        if (!send()) return -1;
        const Outcome outcome = lumo_handle_response_list(conn, disc);
        reply_complete = outcome.reply_complete;
        return outcome.result;
    });
}

int query(lumo_conn_t* conn, lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_query()");
    lumo::flush_list(*conn->query_data);
    lumo_disc_calc_discid(disc);
    lumo_log(LUMO_LOG_DEBUG, "...disc->discid    = %08x", static_cast<unsigned>(disc->discid));
    lumo_log(LUMO_LOG_DEBUG, "...disc->length    = %d", static_cast<int>(disc->length));
    lumo_log(LUMO_LOG_DEBUG, "...disc->track_cnt = %d", static_cast<int>(disc->track_cnt));
    if (disc->discid == 0 || disc->length == 0 || disc->track_cnt == 0) {
        lumo::record_error(conn, LUMO_ERR_DATA_MISSING);
        return -1;
    }
    if (lumo::cache_query(conn, disc)) return 1;
    if (conn->cache.mode == CACHE_ONLY) {
        conn->errnum = LUMO_ERR_DISC_NOT_FOUND;
        return 0;
    }
    std::string offsets;
    for (const lumo_track_s* track = disc->tracks; track; track = track->next) {
        if (track->frame_offset == -1) {
            lumo::record_error(conn, LUMO_ERR_DATA_MISSING);
            return -1;
        }
        char scratch[32];
        std::snprintf(scratch, sizeof scratch, "%d ", static_cast<int>(track->frame_offset));
        if (offsets.size() + std::char_traits<char>::length(scratch) >= conn->link.buf_size) {
            lumo::record_error(conn, LUMO_ERR_LINE_SIZE, LUMO_LOG_CRITICAL);
            return -1;
        }
        offsets += scratch;
    }
    return run_list_command(conn, disc, [&] {
        return lumo::send_cmd(conn, CMD_QUERY, static_cast<unsigned>(disc->discid),
                              static_cast<int>(disc->track_cnt), offsets.c_str(),
                              static_cast<int>(disc->length));
    });
}

int album(lumo_conn_t* conn, lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_album()");
    lumo::flush_list(*conn->query_data);
    lumo_log(LUMO_LOG_DEBUG, "...disc->artist = %s", printable(disc->artist));
    lumo_log(LUMO_LOG_DEBUG, "...disc->title  = %s", printable(disc->title));
    if (!disc->title && !disc->artist) {
        lumo::record_error(conn, LUMO_ERR_DATA_MISSING);
        return -1;
    }
    if (conn->cache.mode == CACHE_ONLY) {
        conn->errnum = LUMO_ERR_DISC_NOT_FOUND;
        return 0;
    }
    return run_list_command(conn, disc, [&] {
        return lumo::send_cmd(conn, CMD_ALBUM, disc->artist ? disc->artist->c_str() : "",
                              disc->title ? disc->title->c_str() : "");
    });
}

int query_next(lumo_conn_t* conn, lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_query_next()");
    list_s& matches = *conn->query_data;
    if (matches.it) matches.it = matches.it->next;
    if (!matches.it) {
        conn->errnum = LUMO_ERR_DISC_NOT_FOUND;
        return 0;
    }
    lumo_disc_copy(disc, static_cast<const lumo_disc_t*>(matches.it->data));
    conn->errnum = LUMO_ERR_OK;
    return 1;
}

}  // namespace

extern "C" {

int lumo_query(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, -1, [&] { return disc ? query(conn, disc) : -1; });
}

int lumo_query_next(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] { return disc ? query_next(conn, disc) : 0; });
}

int lumo_album(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, -1, [&] { return disc ? album(conn, disc) : -1; });
}

int lumo_album_next(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] {
        if (!disc) return 0;
        lumo_log(LUMO_LOG_DEBUG, "lumo_album_next() ->");
        return query_next(conn, disc);
    });
}

}  // extern "C"
