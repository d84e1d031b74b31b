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

// Into the match list, as a server's match lines would go: the category
// word as genre, the texts in the user's character set, the caller's
// artist where the record has none.
bool take_matches(lumo_conn_s* conn, const lumo_disc_s& disc, std::vector<IndexMatch>& found) {
    iconv_t cd = conn->charset.cd_from_freedb.get();
    for (IndexMatch& one : found) {
        // The index names files, but a user may have removed one since: a
        // match must be readable.
        lumo_disc_s named;
        named.category = one.category;
        named.discid = one.discid;
        if (!cache_exists(conn, &named)) continue;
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

// The record files of the disc ID that the index does not hold (put there
// since the last build), judged by the same rule from what they say.
bool take_unindexed(lumo_conn_s* conn, const lumo_disc_s& disc, const Toc& toc,
                    const std::vector<int32_t>& holding) {
    for (int32_t category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
        if (std::find(holding.begin(), holding.end(), category) != holding.end()) continue;
        lumo_disc_s cached;
        cached.category = category;
        cached.discid = disc.discid;
        conn->errnum = LUMO_ERR_OK;  // a missing file records nothing
        if (!cache_read(conn, cached)) {
            if (conn->errnum == LUMO_ERR_ICONV_FAIL) return false;
            continue;
        }
        const std::optional<Toc> its = toc_of_disc(cached);
        if (!its || !toc_distance(toc, *its)) continue;
        // Read through the cache, its texts are in the user's set already.
        Match match;
        match.category = category;
        match.discid = static_cast<uint32_t>(disc.discid);
        match.genre = std::string(kCategoryWords[category]);
        match.artist = cached.artist ? std::move(cached.artist) : disc.artist;
        match.title = std::move(cached.title);
        conn->matches.push_back(std::move(match));
    }
    return true;
}

// Opens the index of the cache directory, or keeps the one open when it
// is still the file at that name. Null when there is none; why says what
// else went wrong.
IndexDb* keep_index(lumo_conn_s* conn, std::string& why, bool& is_missing) {
    is_missing = false;
    if (!conn->cache.dir) {
        is_missing = true;
        return nullptr;
    }
    const std::string path = index_path(*conn->cache.dir);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        conn->index.reset();
        is_missing = true;
        return nullptr;
    }
    if (conn->index && conn->index_dir == *conn->cache.dir && info.st_dev == conn->index_device &&
        info.st_ino == conn->index_inode) {
        return conn->index.get();
    }
    conn->index.reset();
    conn->index = IndexDb::open(*conn->cache.dir, IndexDb::Opening::kExisting, why, is_missing);
    if (!conn->index) return nullptr;
    conn->index_dir = *conn->cache.dir;
    conn->index_device = info.st_dev;
    conn->index_inode = info.st_ino;
    return conn->index.get();
}

}  // namespace

IndexDb* index_for_writes(lumo_conn_s* conn) {
    std::string why;
    bool is_missing = false;
    IndexDb* index = keep_index(conn, why, is_missing);
    if (!index && !is_missing) log(LUMO_LOG_WARN, "local index not updated: %s", why.c_str());
    return index;
}

IndexDb* usable_index(lumo_conn_s* conn) {
    if (conn->is_index_off) return nullptr;
    std::string why;
    bool is_missing = false;
    IndexDb* index = keep_index(conn, why, is_missing);
    if (!index && !is_missing) log(LUMO_LOG_WARN, "local index not used: %s", why.c_str());
    return index;
}

bool open_index(lumo_conn_s* conn) {
    conn->is_index_off = false;
    if (!conn->cache.dir) {
        record_error(conn, LUMO_ERR_INVALID, LUMO_LOG_ERROR, "no cache directory");
        return false;
    }
    std::string why;
    bool is_missing = false;
    if (!keep_index(conn, why, is_missing)) {
        if (is_missing) {
            store_error(conn, LUMO_ERR_DISC_NOT_FOUND,
                        index_path(*conn->cache.dir) + ": no such file");
        } else {
            record_error(conn, LUMO_ERR_INDEX, LUMO_LOG_ERROR, why);
        }
        return false;
    }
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
    // A record of the ID with another table of contents is a collision,
    // not a match, whether or not the index holds it.
    if (!take_matches(conn, disc, found) || !take_unindexed(conn, disc, *toc, holding)) {
        clear_matches(*conn);
        return -1;
    }
    std::stable_sort(conn->matches.begin(), conn->matches.end(),
                     [](const Match& a, const Match& b) { return a.category < b.category; });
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
