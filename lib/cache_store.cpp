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

#include "cache_index_scan.h"
#include "log.h"
#include "record_read.h"

namespace {

// One disc whose record file was found by a directory scan.
struct QueryCacheEntry {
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
        if (is_initialized_) return;
        for (QueryCacheEntry& entry : entries_) entry = QueryCacheEntry{};
        is_initialized_ = true;
    }

    // The category of a hit, else LUMO_CAT_INVALID.
    int32_t find(uint32_t discid, const std::string& dir) {
        std::lock_guard<std::mutex> hold(lock_);
        const QueryCacheEntry& entry = entries_[index_of(discid)];
        if (entry.discid != discid || !lumo::is_real_category(entry.category) || entry.dir != dir) {
            return LUMO_CAT_INVALID;
        }
        return entry.category;
    }

    // The entry is built by the caller, so nothing allocates under the lock.
    void store(QueryCacheEntry entry) {
        std::lock_guard<std::mutex> hold(lock_);
        entries_[index_of(entry.discid)] = std::move(entry);
    }

  private:
    static std::size_t index_of(uint32_t discid) noexcept { return discid >> 24; }

    std::mutex lock_;
    std::array<QueryCacheEntry, 256> entries_;
    bool is_initialized_ = false;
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

// A new directory gets 0777 under the umask, as any program's would.
bool make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The directory and every missing parent of it.
bool make_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (slash > 0 && path[slash - 1] == '/') continue;
        if (!make_directory(path.substr(0, slash))) return false;
    }
    return make_directory(path);
}

}  // namespace

namespace lumo {

std::optional<std::string> cache_file_name(const Connection* conn, const lumo_disc_s* disc) {
    if (!conn->cache.dir || !is_real_category(disc->category)) return std::nullopt;
    // Written in place and the ID as "%08x" by hand: every cached read
    // builds this, and snprintf() and the appends cost more than the rest.
    static constexpr char kHexDigits[] = "0123456789abcdef";
    const std::string& dir = *conn->cache.dir;
    const std::string_view word = kCategoryWords[disc->category];
    std::string path(dir.size() + word.size() + 10, '/');
    char* out = path.data();
    std::memcpy(out, dir.data(), dir.size());
    out += dir.size() + 1;
    std::memcpy(out, word.data(), word.size());
    out += word.size() + 1;
    const auto discid = static_cast<uint32_t>(disc->discid);
    for (int shift = 28; shift >= 0; shift -= 4) *out++ = kHexDigits[(discid >> shift) & 0xfu];
    return path;
}

bool cache_exists(Connection* conn, const lumo_disc_s* disc) {
    log(LUMO_LOG_DEBUG, "lumo_cache_exists()");
    const std::optional<std::string> path = cache_file_name(conn, disc);
    if (!path) return false;
    struct stat info {};
    if (::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        log(LUMO_LOG_DEBUG, "...in cache");
        return true;
    }
    log(LUMO_LOG_DEBUG, "...not in cache");
    return false;
}

bool cache_mkdir(Connection* conn, const lumo_disc_s* disc) {
    log(LUMO_LOG_DEBUG, "lumo_cache_mkdir()");
    if (!conn->cache.dir) {
        log(LUMO_LOG_DEBUG, "...no cache directory set");
        return false;
    }
    if (!is_real_category(disc->category)) {
        log(LUMO_LOG_DEBUG, "...no category directory for category %d",
            static_cast<int>(disc->category));
        return false;
    }
    // A cache that cannot be written costs the copy, never the lookup:
    // warnings only.
    const std::string& root = *conn->cache.dir;
    if (!make_directories(root)) {
        log(LUMO_LOG_WARN, "could not create cache directory: %s", root.c_str());
        return false;
    }
    // Never cut: a shortened path would name another directory than the
    // one the record file goes into.
    const std::string category_dir = root + "/" + kCategoryWords[disc->category];
    if (!make_directory(category_dir)) {
        log(LUMO_LOG_WARN, "could not create category directory: %s", category_dir.c_str());
        return false;
    }
    return true;
}

FilePtr cache_open(const Connection* conn, const lumo_disc_s* disc, const char* mode) {
    log(LUMO_LOG_DEBUG, "lumo_cache_open()");
    const std::optional<std::string> path = cache_file_name(conn, disc);
    if (!path) return nullptr;
    return FilePtr(std::fopen(path->c_str(), mode));
}

namespace {

// The descriptor of a cache entry, closed on every way out.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool cache_read(Connection* conn, lumo_disc_s& disc) {
    log(LUMO_LOG_DEBUG, "lumo_cache_read()");
    if (conn->cache.mode == CACHE_OFF) {
        log(LUMO_LOG_DEBUG, "...cache disabled");
        return false;
    }
    const std::optional<std::string> path = cache_file_name(conn, &disc);
    if (!path) return false;
    // Without blocking: a FIFO put in the entry's place must not hold the
    // read. "e": the descriptor must not leak into a program another
    // thread execs.
    FdCloser file{::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat info {};
    if (file.fd < 0 && errno != ENOENT && errno != ENOTDIR) {
        log(LUMO_LOG_WARN, "cache file not readable: %s", path->c_str());
        return false;
    }
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        log(LUMO_LOG_DEBUG, "...no cached version found");
        return false;
    }
    log(LUMO_LOG_DEBUG, "...cached version found");
    FileLines lines(file.fd, static_cast<std::size_t>(info.st_size));
    if (read_record(conn, lines, disc)) return true;
    // The directory may be a user's own collection or a copy of a whole
    // database: a file the reader rejects stays, and only a good copy
    // from a server replaces it.
    if (conn->errnum == LUMO_ERR_INVALID_RESPONSE) {
        log(LUMO_LOG_WARN, "skipping invalid cache entry '%s'", path->c_str());
    }
    return false;
}

bool cache_query_disc(Connection* conn, lumo_disc_s* disc) {
    log(LUMO_LOG_DEBUG, "lumo_cache_query_disc()");
    if (conn->cache.dir) {
        for (int32_t category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
            disc->category = category;
            if (!cache_exists(conn, disc)) continue;
            query_cache().store(QueryCacheEntry{disc->discid, category, *conn->cache.dir});
            log(LUMO_LOG_DEBUG, "...entry found in local db");
            conn->errnum = LUMO_ERR_OK;
            return true;
        }
    }
    disc->category = LUMO_CAT_INVALID;
    log(LUMO_LOG_DEBUG, "...entry not found in local db");
    return false;
}

void cache_query_init() { query_cache().init(); }

bool cache_query(Connection* conn, lumo_disc_s* disc) {
    log(LUMO_LOG_DEBUG, "lumo_cache_query()");
    if (conn->cache.mode == CACHE_OFF) {
        log(LUMO_LOG_DEBUG, "...cache disabled");
        return false;
    }
    query_cache().init();
    if (conn->cache.dir) {
        const int32_t category = query_cache().find(disc->discid, *conn->cache.dir);
        if (category != LUMO_CAT_INVALID) {
            log(LUMO_LOG_DEBUG, "...entry found in memory");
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

    std::string cache_dir;
    IndexDb* index = nullptr;
    int32_t category = LUMO_CAT_INVALID;
    uint32_t discid = 0;
    std::string entry_path;
    std::string temp_path;  // set only once the file was created by us
    FilePtr file;
    bool is_failed = false;
    bool is_committed = false;
};

CacheWriter::CacheWriter(Connection* conn, const lumo_disc_s* disc) {
    std::optional<std::string> entry = cache_file_name(conn, disc);
    if (!entry || !cache_mkdir(conn, disc)) return;
    auto state = std::make_unique<State>();
    state->cache_dir = *conn->cache.dir;
    state->category = disc->category;
    state->discid = static_cast<uint32_t>(disc->discid);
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
    log(LUMO_LOG_WARN, "cache file not writable: %s", state->entry_path.c_str());
}

CacheWriter::~CacheWriter() = default;

bool CacheWriter::is_open() const noexcept { return state_ != nullptr; }

void CacheWriter::use_index(IndexDb* index) noexcept {
    if (state_) state_->index = index;
}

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
    if (is_stored && !rename_into_cache(state->cache_dir, state->index, state->category,
                                        state->discid, state->temp_path, state->entry_path)) {
        is_stored = false;
    }
    if (!is_stored) {
        log(LUMO_LOG_WARN, "could not store cache file: %s", state->entry_path.c_str());
        return false;
    }
    state->is_committed = true;
    return true;
}

Line CopiedLines::next_line(std::size_t cap) {
    const Line line = source_.next_line(cap);
    if (copy_ && line.is_line() && !copy_->write_line(line.text)) copy_ = nullptr;
    return line;
}

}  // namespace lumo
