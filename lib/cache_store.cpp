#include "cache_store.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "lumo/lumo_disc.h"
#include "lumo_log_internal.h"
#include "lumo_records.h"
#include "proto_session.h"

namespace {

// One disc whose record file was found by a directory scan.
struct query_cache_entry {
    uint32_t discid = 0;
    int32_t category = LUMO_CAT_INVALID;
    // The cache directory the file was found in: a connection with
    // another directory must not be answered from this entry.
    std::string dir;
};

// The category table, indexed by the top byte of the disc ID (the
// checksum byte). One connection per thread may use it at once.
class QueryCache {
  public:
    void init() {
        std::lock_guard<std::mutex> hold(lock_);
        if (query_cache_init) return;
        for (query_cache_entry& entry : query_cache) entry = query_cache_entry{};
        query_cache_init = true;
    }

    // The category of a hit, else LUMO_CAT_INVALID.
    int32_t find(uint32_t discid, const std::string& dir) {
        std::lock_guard<std::mutex> hold(lock_);
        const query_cache_entry& entry = query_cache[index_of(discid)];
        if (entry.discid != discid || !lumo::is_real_category(entry.category) || entry.dir != dir) {
            return LUMO_CAT_INVALID;
        }
        return entry.category;
    }

    // The entry is built by the caller, so nothing allocates under the lock.
    void store(query_cache_entry entry) {
        std::lock_guard<std::mutex> hold(lock_);
        query_cache[index_of(entry.discid)] = std::move(entry);
    }

    void forget(uint32_t discid, int32_t category, const std::string& dir) {
        std::lock_guard<std::mutex> hold(lock_);
        query_cache_entry& entry = query_cache[index_of(discid)];
        if (entry.discid == discid && entry.category == category && entry.dir == dir) {
            entry = query_cache_entry{};
        }
    }

  private:
    static std::size_t index_of(uint32_t discid) noexcept { return discid >> 24; }

    std::mutex lock_;
    std::array<query_cache_entry, 256> query_cache;
    bool query_cache_init = false;
};

QueryCache& query_cache() {
    static QueryCache table;
    return table;
}

constexpr int kTempNameAttempts = 32;

// Unique among the threads of this process and, with the pid, among
// processes sharing the directory; O_EXCL settles any remaining clash.
std::string unique_suffix() {
    static std::atomic<uint64_t> counter{0};
    const auto ticks =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char text[64];
    std::snprintf(text, sizeof text, "%ld.%llx.%llx", static_cast<long>(getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)),
                  static_cast<unsigned long long>(ticks & 0xffffffu));
    return text;
}

}  // namespace

namespace lumo {

std::optional<std::string> cache_file_name(const lumo_conn_t* conn, const lumo_disc_t* disc) {
    if (!conn->cache.dir || !lumo::is_real_category(disc->category)) return std::nullopt;
    char discid[9];
    std::snprintf(discid, sizeof discid, "%08x", static_cast<unsigned>(disc->discid));
    std::string path = *conn->cache.dir;
    path += '/';
    path += LUMO_CATEGORY[disc->category];
    path += '/';
    path += discid;
    return path;
}

bool cache_exists(lumo_conn_t* conn, const lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_cache_exists()");
    const std::optional<std::string> path = cache_file_name(conn, disc);
    if (!path) return false;
    struct stat info {};
    if (::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        lumo_log(LUMO_LOG_DEBUG, "...in cache");
        return true;
    }
    lumo_log(LUMO_LOG_DEBUG, "...not in cache");
    return false;
}

bool cache_mkdir(lumo_conn_t* conn, const lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_cache_mkdir()");
    if (!conn->cache.dir) {
        lumo_log(LUMO_LOG_DEBUG, "...no cache directory set");
        return false;
    }
    if (!lumo::is_real_category(disc->category)) {
        lumo_log(LUMO_LOG_DEBUG, "...no category directory for category %d",
                 static_cast<int>(disc->category));
        return false;
    }
    const std::string& root = *conn->cache.dir;
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        lumo_log(LUMO_LOG_ERROR, "could not create cache directory: %s", root.c_str());
        return false;
    }
    // Never cut: a shortened path would name another directory than the
    // one the record file goes into.
    const std::string category_dir = root + "/" + LUMO_CATEGORY[disc->category];
    if (::mkdir(category_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        lumo_log(LUMO_LOG_ERROR, "could not create category directory: %s", category_dir.c_str());
        return false;
    }
    return true;
}

bool cache_open(lumo_conn_t* conn, const lumo_disc_t* disc, const char* mode) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_cache_open()");
    cache_close(conn);
    const std::optional<std::string> path = cache_file_name(conn, disc);
    if (!path) return false;
    conn->cache.fp.reset(std::fopen(path->c_str(), mode));
    return conn->cache.fp != nullptr;
}

void cache_close(lumo_conn_t* conn) noexcept {
    if (!conn->cache.fp) return;
    lumo_log(LUMO_LOG_DEBUG, "lumo_cache_close()");
    conn->cache.fp.reset();
}

bool cache_query_disc(lumo_conn_t* conn, lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_cache_query_disc()");
    if (conn->cache.dir) {
        for (int32_t category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
            disc->category = category;
            if (!cache_exists(conn, disc)) continue;
            query_cache().store(query_cache_entry{disc->discid, category, *conn->cache.dir});
            lumo_log(LUMO_LOG_DEBUG, "...entry found in local db");
            conn->errnum = LUMO_ERR_OK;
            return true;
        }
    }
    disc->category = LUMO_CAT_INVALID;
    lumo_log(LUMO_LOG_DEBUG, "...entry not found in local db");
    return false;
}

bool cache_query(lumo_conn_t* conn, lumo_disc_t* disc) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_cache_query()");
    if (conn->cache.mode == CACHE_OFF) {
        lumo_log(LUMO_LOG_DEBUG, "...cache disabled");
        return false;
    }
    query_cache().init();
    if (conn->cache.dir) {
        const int32_t category = query_cache().find(disc->discid, *conn->cache.dir);
        if (category != LUMO_CAT_INVALID) {
            lumo_log(LUMO_LOG_DEBUG, "...entry found in memory");
            disc->category = category;
            conn->errnum = LUMO_ERR_OK;
            return true;
        }
    }
    return cache_query_disc(conn, disc);
}

struct CacheWriter::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        file.reset();
        if (!temp_path.empty() && !is_committed) ::unlink(temp_path.c_str());
    }

    std::string entry_path;
    std::string temp_path;  // set only once the file was created by us
    FilePtr file;
    bool is_failed = false;
    bool is_committed = false;
};

CacheWriter::CacheWriter(lumo_conn_t* conn, const lumo_disc_t* disc) {
    std::optional<std::string> entry = cache_file_name(conn, disc);
    if (!entry || !cache_mkdir(conn, disc)) return;
    auto state = std::make_unique<State>();
    state->entry_path = std::move(*entry);
    const std::size_t name_start = state->entry_path.rfind('/') + 1;
    const std::string dir = state->entry_path.substr(0, name_start);
    const std::string name = state->entry_path.substr(name_start);
    for (int attempt = 0; attempt < kTempNameAttempts; attempt++) {
        // A hidden name unlike any entry's (eight hex digits), in the same
        // directory so that the rename stays within one file system.
        std::string temp = dir + "." + name + "." + unique_suffix();
        // The kernel applies the umask (or a default ACL) to 0666, as for
        // any new file; mkstemp would need the umask read, which cannot be
        // done without changing it for every thread.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd == -1) {
            if (errno == EEXIST) continue;
            break;
        }
        state->temp_path.swap(temp);
        state->file.reset(::fdopen(fd, "w"));
        if (!state->file) {
            ::close(fd);
            break;
        }
        state_ = std::move(state);
        return;
    }
    lumo_log(LUMO_LOG_WARN, "cache file not writable: %s", state->entry_path.c_str());
}

CacheWriter::~CacheWriter() = default;

bool CacheWriter::is_open() const noexcept { return state_ != nullptr; }

bool CacheWriter::write(std::string_view bytes) {
    if (!state_ || state_->is_failed) return false;
    if (bytes.empty()) return true;
    if (std::fwrite(bytes.data(), 1, bytes.size(), state_->file.get()) != bytes.size()) {
        state_->is_failed = true;
        return false;
    }
    return true;
}

bool CacheWriter::write_line(std::string_view line) {
    if (!write(line)) return false;
    if (std::fputc('\n', state_->file.get()) == EOF) {
        state_->is_failed = true;
        return false;
    }
    return true;
}

bool CacheWriter::commit() {
    if (!state_) return false;
    std::unique_ptr<State> state = std::move(state_);
    bool is_stored = !state->is_failed && std::fflush(state->file.get()) == 0;
    // fclose reports the write errors that the buffer held back.
    if (std::fclose(state->file.release()) != 0) is_stored = false;
    if (is_stored && std::rename(state->temp_path.c_str(), state->entry_path.c_str()) != 0) {
        is_stored = false;
    }
    if (!is_stored) {
        lumo_log(LUMO_LOG_WARN, "could not store cache file: %s", state->entry_path.c_str());
        return false;
    }
    state->is_committed = true;
    return true;
}

void cache_remove_invalid(lumo_conn_t* conn, const lumo_disc_t* disc) {
    const std::optional<std::string> path = cache_file_name(conn, disc);
    if (!path) return;
    lumo_log(LUMO_LOG_WARN, "removing invalid cache entry '%s'", path->c_str());
    ::unlink(path->c_str());
    query_cache().forget(disc->discid, disc->category, *conn->cache.dir);
}

}  // namespace lumo

extern "C" {

char* lumo_cache_file_name(lumo_conn_t* conn, const lumo_disc_t* disc) {
    return lumo::guarded_command<char*>(conn, nullptr, [&]() -> char* {
        if (!disc) return nullptr;
        const std::optional<std::string> path = lumo::cache_file_name(conn, disc);
        if (!path) return nullptr;
        auto* copy = static_cast<char*>(std::malloc(path->size() + 1));
        if (!copy) {
            lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
            return nullptr;
        }
        std::memcpy(copy, path->c_str(), path->size() + 1);
        return copy;
    });
}

int lumo_cache_exists(lumo_conn_t* conn, const lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] { return disc && lumo::cache_exists(conn, disc); });
}

int lumo_cache_open(lumo_conn_t* conn, const lumo_disc_t* disc, const char* mode) {
    return lumo::guarded_command(
        conn, 0, [&] { return disc && mode && lumo::cache_open(conn, disc, mode); });
}

void lumo_cache_close(lumo_conn_t* conn) {
    lumo::guarded_void([&] {
        if (conn) lumo::cache_close(conn);
    });
}

void lumo_cache_query_init(void) {
    lumo::guarded_void([] { query_cache().init(); });
}

int lumo_cache_query(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] { return disc && lumo::cache_query(conn, disc); });
}

int lumo_cache_query_disc(lumo_conn_t* conn, lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0,
                                 [&] { return disc && lumo::cache_query_disc(conn, disc); });
}

int lumo_cache_mkdir(lumo_conn_t* conn, const lumo_disc_t* disc) {
    return lumo::guarded_command(conn, 0, [&] { return disc && lumo::cache_mkdir(conn, disc); });
}

}  // extern "C"
