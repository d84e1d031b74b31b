// Queries answered from the local index, and the index of a connection.
#include "cmd_commands.h"

#include <sys/stat.h>

#include <algorithm>

#include "cache_store.h"
#include "log.h"
#include "record_toc.h"
#include "text_iconv.h"

namespace lumo {

namespace {

// The index names files, but a user may have removed one since: a match
// must be readable.
bool is_present(const lumo_conn_s* conn, int32_t category, uint32_t discid) {
    lumo_disc_s named;
    named.category = category;
    named.discid = discid;
    const std::optional<std::string> path = cache_file_name(conn, &named);
    struct stat info {};
    return path && ::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Into the match list, as a server's match lines would go: the category
// word as genre, the texts in the user's character set, the caller's
// artist where the record has none.
bool take_matches(lumo_conn_s* conn, const lumo_disc_s& disc, std::vector<IndexMatch>& found) {
    iconv_t cd = conn->charset.cd_from_freedb.get();
    for (IndexMatch& one : found) {
        if (!is_present(conn, one.category, one.discid)) continue;
        Match match;
        match.category = one.category;
        match.discid = one.discid;
        match.genre = std::string(kCategoryWords[one.category]);
        match.artist = std::move(one.artist);
        match.title = std::move(one.title);
        if (!convert_text(cd, match.artist) || !convert_text(cd, match.title)) {
            record_error(conn, LUMO_ERR_ICONV_FAIL);
            clear_matches(*conn);
            return false;
        }
        if (!match.artist) match.artist = disc.artist;
        conn->matches.push_back(std::move(match));
    }
    return true;
}

// What the cache gives for a disc the index has not seen (a file put
// there since the last build): the disc found by its ID, as without an
// index.
int answer_from_file(lumo_conn_s* conn, lumo_disc_s& disc) {
    lumo_disc_s cached;
    cached.category = disc.category;
    cached.discid = disc.discid;
    if (cache_read(conn, cached)) {
        if (cached.artist) disc.artist = std::move(cached.artist);
        if (cached.title) disc.title = std::move(cached.title);
    }
    conn->errnum = LUMO_ERR_OK;
    return 1;
}

}  // namespace

IndexDb* usable_index(lumo_conn_s* conn) {
    if (conn->is_index_off || !conn->cache.dir) return nullptr;
    if (conn->index && conn->index_dir == *conn->cache.dir) return conn->index.get();
    conn->index.reset();
    std::string why;
    bool is_missing = false;
    conn->index = IndexDb::open(*conn->cache.dir, IndexDb::Opening::kExisting, why, is_missing);
    if (!conn->index) {
        if (!is_missing) log(LUMO_LOG_WARN, "local index not used: %s", why.c_str());
        return nullptr;
    }
    conn->index_dir = *conn->cache.dir;
    return conn->index.get();
}

bool open_index(lumo_conn_s* conn) {
    conn->is_index_off = false;
    if (!conn->cache.dir) {
        record_error(conn, LUMO_ERR_INVALID, LUMO_LOG_ERROR, "no cache directory");
        return false;
    }
    conn->index.reset();
    std::string why;
    bool is_missing = false;
    conn->index = IndexDb::open(*conn->cache.dir, IndexDb::Opening::kExisting, why, is_missing);
    if (!conn->index) {
        if (is_missing) {
            store_error(conn, LUMO_ERR_DISC_NOT_FOUND, why);
        } else {
            record_error(conn, LUMO_ERR_INDEX, LUMO_LOG_ERROR, why);
        }
        return false;
    }
    conn->index_dir = *conn->cache.dir;
    conn->errnum = LUMO_ERR_OK;
    return true;
}

void close_index(lumo_conn_s* conn) noexcept {
    conn->index.reset();
    conn->index_dir.clear();
    conn->is_index_off = true;
}

int query_index(lumo_conn_s* conn, lumo_disc_s& disc, IndexDb& index) {
    log(LUMO_LOG_DEBUG, "...asking the local index");
    clear_matches(*conn);
    const std::optional<Toc> toc = toc_of_disc(disc);
    if (!toc) {
        record_error(conn, LUMO_ERR_DATA_MISSING);
        return -1;
    }
    const auto discid = static_cast<uint32_t>(disc.discid);
    std::vector<IndexMatch> found;
    std::vector<int32_t> holding;
    if (!index.find_exact(discid, *toc, found, holding)) {
        record_error(conn, LUMO_ERR_INDEX, LUMO_LOG_ERROR, index.why());
        return -1;
    }
    if (!take_matches(conn, disc, found)) return -1;
    // A record of the ID that the index holds with another table of
    // contents is a collision; one it does not hold (a file put there
    // since the last build) is taken on its ID.
    const bool has_id = std::any_of(holding.begin(), holding.end(), [&](int32_t category) {
        return is_present(conn, category, discid);
    });
    if (conn->matches.empty() && !has_id && cache_query(conn, &disc)) {
        return answer_from_file(conn, disc);
    }
    if (conn->matches.empty()) {
        found.clear();
        if (!index.find_inexact(discid, *toc, static_cast<std::size_t>(kMaxMatches), found)) {
            record_error(conn, LUMO_ERR_INDEX, LUMO_LOG_ERROR, index.why());
            return -1;
        }
        if (!take_matches(conn, disc, found)) return -1;
    }
    if (conn->matches.empty()) {
        store_error(conn, LUMO_ERR_DISC_NOT_FOUND);
        return 0;
    }
    log(LUMO_LOG_DEBUG, "...number of matches: %zu", conn->matches.size());
    give_first_match(*conn, disc);
    conn->errnum = LUMO_ERR_OK;
    return static_cast<int>(conn->matches.size());
}

}  // namespace lumo
