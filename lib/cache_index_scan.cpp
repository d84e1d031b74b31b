#include "cache_index_scan.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache_index.h"
#include "cache_lines.h"
#include "log.h"
#include "record_disc.h"
#include "record_read.h"
#include "record_toc.h"

namespace lumo {

namespace {

// Files looked at, and entries written, between two commits: each batch
// is short enough for a cache write to wait for, and memory stays flat.
constexpr long kFilesPerBatch = 4096;
constexpr long kWritesPerBatch = 1024;
constexpr long kFilesPerReport = 256;

struct Fd {
    int fd;
    explicit Fd(int value) noexcept : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A record's file name is its disc ID in eight lower-case hex digits, as
// the cache writes it; anything else in a category directory is not one.
std::optional<uint32_t> record_name(const char* name) {
    uint32_t discid = 0;
    int digits = 0;
    for (; name[digits] != '\0'; digits++) {
        const char c = name[digits];
        if (digits == 8) return std::nullopt;
        if (c >= '0' && c <= '9') {
            discid = discid << 4 | static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            discid = discid << 4 | static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
    }
    if (digits != 8) return std::nullopt;
    return discid;
}

int64_t mtime_of(const struct stat& info) noexcept {
    return int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
}

// The entry of an open record file, read as the cache reader reads it but
// with the texts kept as the file has them; false when it is rejected.
bool read_entry(Connection& reader, int fd, const struct stat& info, IndexEntry& entry) {
    lumo_disc_s disc;
    FileLines lines(fd, static_cast<std::size_t>(info.st_size));
    if (!read_record(&reader, lines, disc, nullptr, true)) return false;
    entry.length = disc.length;
    entry.offsets.clear();
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        entry.offsets.push_back(track->frame_offset);
    }
    entry.artist = std::move(disc.artist);
    entry.title = std::move(disc.title);
    entry.size = info.st_size;
    entry.mtime_ns = mtime_of(info);
    return true;
}

// Holds the build lock of a directory while it lives: one build at a time,
// among threads and processes alike (each open has its own flock).
class BuildLock {
  public:
    explicit BuildLock(const std::string& dir)
        : fd_(::open((dir + "/.lumo-index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}

    // 0 when held, else the errno of the failure (EWOULDBLOCK: busy).
    int take() noexcept {
        if (fd_.fd < 0) return errno;
        while (::flock(fd_.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }

  private:
    Fd fd_;
};

class Builder {
  public:
    Builder(Connection* conn, std::string dir, lumo_index_callback_t progress, void* user_data)
        : conn_(conn),
          dir_(std::move(dir)),
          callback_(progress),
          user_data_(user_data),
          start_(std::chrono::steady_clock::now()) {}

    long run();

  private:
    bool fail(lumo_error_t code, const std::string& why) {
        index_.reset();
        record_error(conn_, code, LUMO_LOG_ERROR, why);
        return false;
    }
    bool fail_index() { return fail(LUMO_ERR_INDEX, index_path(dir_) + ": " + index_->why()); }
    bool count_records();
    bool walk_category(int32_t category);
    bool take_file(int dir_fd, int32_t category, const char* name, uint32_t discid);
    bool end_batch_if_due();
    void report(const char* rejected = nullptr, bool is_done = false);

    Connection* conn_;
    const std::string dir_;
    lumo_index_callback_t callback_;
    void* user_data_;
    const std::chrono::steady_clock::time_point start_;
    Connection reader_;  // the reader's errors, and no conversion
    std::unique_ptr<IndexDb> index_;
    int64_t generation_ = 0;
    lumo_index_progress_t progress_{};
    long batch_files_ = 0;
    long batch_writes_ = 0;
    IndexEntry entry_;
};

long Builder::run() {
    struct stat info {};
    if (::stat(dir_.c_str(), &info) != 0) {
        fail(LUMO_ERR_INDEX, dir_ + ": " + std::strerror(errno));
        return -1;
    }
    if (!S_ISDIR(info.st_mode)) {
        fail(LUMO_ERR_INDEX, dir_ + ": not a directory");
        return -1;
    }
    BuildLock lock(dir_);
    if (const int taken = lock.take(); taken != 0) {
        if (taken == EWOULDBLOCK) {
            fail(LUMO_ERR_INDEX_BUSY, "another build of " + index_path(dir_) + " is running");
        } else {
            fail(LUMO_ERR_INDEX, dir_ + "/.lumo-index.lock: " + std::strerror(taken));
        }
        return -1;
    }
    std::string why;
    bool is_missing = false;
    index_ = IndexDb::open(dir_, IndexDb::Opening::kCreate, why, is_missing);
    if (!index_) {
        fail(LUMO_ERR_INDEX, why);
        return -1;
    }
    if (!count_records() || !index_->start_generation(generation_) || !index_->begin()) {
        if (index_) fail_index();
        return -1;
    }
    for (int32_t category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
        if (!walk_category(category)) {
            if (index_) {
                index_->rollback();
                fail_index();
            }
            return -1;
        }
    }
    // Only a walk that saw every directory may say what is gone.
    if (!index_->erase_unseen(generation_, progress_.removed) || !index_->commit() ||
        !index_->count(progress_.entries)) {
        index_->rollback();
        fail_index();
        return -1;
    }
    report(nullptr, true);
    conn_->errnum = LUMO_ERR_OK;
    return progress_.entries;
}

bool Builder::count_records() {
    for (int32_t category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
        const std::string path = dir_ + "/" + kCategoryWords[category];
        DirPtr dir(::opendir(path.c_str()));
        if (!dir) continue;  // the walk reports what cannot be read
        while (const dirent* item = ::readdir(dir.get())) {
            if (record_name(item->d_name)) progress_.total++;
        }
    }
    report();
    return true;
}

bool Builder::walk_category(int32_t category) {
    const std::string path = dir_ + "/" + kCategoryWords[category];
    DirPtr dir(::opendir(path.c_str()));
    if (!dir) {
        if (errno == ENOENT) return true;
        return fail(LUMO_ERR_INDEX, path + ": " + std::strerror(errno));
    }
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0) return fail(LUMO_ERR_INDEX, path + ": " + std::strerror(errno));
            return true;
        }
        const std::optional<uint32_t> discid = record_name(item->d_name);
        if (!discid) continue;
        if (!take_file(dir_fd, category, item->d_name, *discid)) return false;
        progress_.done++;
        batch_files_++;
        if (progress_.done % kFilesPerReport == 0) report();
        if (!end_batch_if_due()) return false;
    }
}

bool Builder::take_file(int dir_fd, int32_t category, const char* name, uint32_t discid) {
    struct stat info {};
    if (::fstatat(dir_fd, name, &info, 0) != 0 || !S_ISREG(info.st_mode)) return true;
    std::optional<std::pair<int64_t, int64_t>> stamp;
    if (!index_->find_stamp(category, discid, stamp)) return false;
    if (stamp && stamp->first == info.st_size && stamp->second == mtime_of(info)) {
        progress_.unchanged++;
        return index_->mark_seen(category, discid, generation_);
    }
    // Without blocking, as the cache reads: a FIFO must not hold the build.
    const Fd file(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int open_error = errno;
    struct stat opened {};
    batch_writes_++;
    const char* why = "not a regular file";
    if (file.fd < 0) {
        why = std::strerror(open_error);
    } else if (::fstat(file.fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        entry_.category = category;
        entry_.discid = discid;
        if (read_entry(reader_, file.fd, opened, entry_)) {
            progress_.read++;
            return index_->put(entry_, generation_);
        }
        why = error_text(reader_.errnum);
    }
    // Named, never deleted; an entry of what the file held before goes,
    // since it no longer says what the file holds.
    progress_.invalid++;
    const std::string rejected = dir_ + "/" + kCategoryWords[category] + "/" + name;
    log(LUMO_LOG_INFO, "invalid record file '%s': %s", rejected.c_str(), why);
    report(rejected.c_str());
    return !stamp || index_->erase(category, discid);
}

bool Builder::end_batch_if_due() {
    if (batch_files_ < kFilesPerBatch && batch_writes_ < kWritesPerBatch) return true;
    batch_files_ = 0;
    batch_writes_ = 0;
    return index_->commit() && index_->begin();
}

void Builder::report(const char* rejected, bool is_done) {
    if (!callback_) return;
    progress_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    progress_.rejected = rejected;
    progress_.is_done = is_done ? 1 : 0;
    callback_(&progress_, user_data_);
    progress_.rejected = nullptr;
}

}  // namespace

long build_index(Connection* conn, const std::string& dir, lumo_index_callback_t progress,
                 void* user_data) {
    log(LUMO_LOG_DEBUG, "lumo_index_build()");
    Builder builder(conn, dir, progress, user_data);
    return builder.run();
}

bool rename_into_cache(const std::string& cache_dir, int32_t category, uint32_t discid,
                       const std::string& temp_path, const std::string& entry_path) {
    std::string why;
    bool is_missing = false;
    std::unique_ptr<IndexDb> index =
        IndexDb::open(cache_dir, IndexDb::Opening::kExisting, why, is_missing);
    if (!index) {
        if (!is_missing) log(LUMO_LOG_WARN, "local index not updated: %s", why.c_str());
        return std::rename(temp_path.c_str(), entry_path.c_str()) == 0;
    }
    IndexEntry entry;
    entry.category = category;
    entry.discid = discid;
    const Fd file(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    Connection reader;
    const bool is_entry =
        file.fd >= 0 && ::fstat(file.fd, &info) == 0 && read_entry(reader, file.fd, info, entry);
    // A record the index cannot hold is still cached; the index then has
    // no entry of it, rather than one of an older file.
    const bool is_begun = index->begin();
    const bool is_put =
        is_begun && (is_entry ? index->put(entry, std::nullopt) : index->erase(category, discid));
    if (std::rename(temp_path.c_str(), entry_path.c_str()) != 0) {
        index->rollback();
        return false;
    }
    if (!is_put || !index->commit()) {
        index->rollback();
        log(LUMO_LOG_WARN, "local index not updated: %s", index->why().c_str());
    }
    return true;
}

}  // namespace lumo
