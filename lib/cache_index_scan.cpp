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

// Entries read between two commits: the batch is held in memory (well
// under a kilobyte each), and written in one short transaction, so that
// memory stays flat and a cache write waits for one write of a batch at
// most. Each commit copies every page it touched into the log, so fewer,
// larger batches write far less: 8,192 builds 1.6 times as fast as 1,024.
constexpr std::size_t kEntriesPerBatch = 8192;
// Files looked up in one read transaction at most, so that the index's log
// can be folded back into it now and then even when nothing changes.
constexpr long kFilesPerRead = 8192;
// Keys of the index checked for their files at a time, at the end.
constexpr std::size_t kKeysPerCheck = 4096;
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
    std::optional<Toc> toc = toc_of_disc(disc);
    if (!toc) return false;  // the reader gives every track an offset
    entry.length = toc->length;
    entry.offsets = std::move(toc->offsets);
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
    // What a batch does to an entry: put it (read from its file) or drop it.
    struct Change {
        IndexEntry entry;
        bool is_erase = false;
    };

    bool fail(lumo_error_t code, const std::string& why) {
        index_.reset();
        record_error(conn_, code, LUMO_LOG_ERROR, why);
        return false;
    }
    bool fail_index() { return fail(LUMO_ERR_INDEX, index_path(dir_) + ": " + index_->why()); }
    std::string file_path(int32_t category, uint32_t discid) const;
    void count_records();
    bool walk_category(int32_t category);
    bool take_file(int dir_fd, int32_t category, const char* name, uint32_t discid);
    bool flush();
    bool drop_gone_entries();
    void report(const char* rejected = nullptr, bool is_done = false);

    Connection* conn_;
    const std::string dir_;
    lumo_index_callback_t callback_;
    void* user_data_;
    const std::chrono::steady_clock::time_point start_;
    Connection reader_;  // the reader's errors, and no conversion
    std::unique_ptr<IndexDb> index_;
    lumo_index_progress_t progress_{};
    std::vector<Change> batch_;
    // Between two batches the walk looks up stamps in one read transaction.
    bool is_reading_ = false;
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
    count_records();
    for (int32_t category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
        if (!walk_category(category)) return -1;
    }
    // Only a walk that read every directory may say what is gone.
    if (!flush() || !drop_gone_entries() || !index_->count(progress_.entries)) {
        if (index_) fail_index();
        return -1;
    }
    report(nullptr, true);
    conn_->errnum = LUMO_ERR_OK;
    return progress_.entries;
}

std::string Builder::file_path(int32_t category, uint32_t discid) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(discid));
    return dir_ + "/" + kCategoryWords[category] + "/" + name;
}

void Builder::count_records() {
    for (int32_t category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
        const std::string path = dir_ + "/" + kCategoryWords[category];
        DirPtr dir(::opendir(path.c_str()));
        if (!dir) continue;  // the walk reports what cannot be read
        while (const dirent* item = ::readdir(dir.get())) {
            if (record_name(item->d_name)) progress_.total++;
        }
    }
    report();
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
        if (!take_file(dir_fd, category, item->d_name, *discid)) return index_ && fail_index();
        progress_.done++;
        if (progress_.done % kFilesPerReport == 0) report();
        if ((batch_.size() >= kEntriesPerBatch || progress_.done % kFilesPerRead == 0) &&
            !flush()) {
            return index_ && fail_index();
        }
    }
}

bool Builder::take_file(int dir_fd, int32_t category, const char* name, uint32_t discid) {
    struct stat info {};
    if (::fstatat(dir_fd, name, &info, 0) != 0 || !S_ISREG(info.st_mode)) return true;
    if (!is_reading_) {
        if (!index_->begin_reading()) return false;
        is_reading_ = true;
    }
    std::optional<std::pair<int64_t, int64_t>> stamp;
    if (!index_->find_stamp(category, discid, stamp)) return false;
    if (stamp && stamp->first == info.st_size && stamp->second == mtime_of(info)) {
        progress_.unchanged++;
        return true;
    }
    // Without blocking, as the cache reads: a FIFO must not hold the build.
    const Fd file(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int open_error = errno;
    struct stat opened {};
    Change change;
    change.entry.category = category;
    change.entry.discid = discid;
    const char* why = "not a regular file";
    if (file.fd < 0) {
        why = std::strerror(open_error);
    } else if (::fstat(file.fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (read_entry(reader_, file.fd, opened, change.entry)) {
            progress_.read++;
            batch_.push_back(std::move(change));
            return true;
        }
        why = error_text(reader_.errnum);
    }
    // Named, never deleted; an entry of what the file held before goes,
    // since it no longer says what the file holds.
    progress_.invalid++;
    const std::string rejected = dir_ + "/" + kCategoryWords[category] + "/" + name;
    log(LUMO_LOG_INFO, "invalid record file '%s': %s", rejected.c_str(), why);
    report(rejected.c_str());
    if (stamp) {
        change.is_erase = true;
        batch_.push_back(std::move(change));
    }
    return true;
}

bool Builder::flush() {
    // What a cache write committed meanwhile counts: the batch's own look
    // at each file, under the write lock, decides.
    if (is_reading_) {
        is_reading_ = false;
        if (!index_->commit()) return false;
    }
    if (batch_.empty()) return true;
    if (!index_->begin()) return false;
    bool is_written = true;
    for (const Change& change : batch_) {
        const IndexEntry& entry = change.entry;
        if (change.is_erase) {
            is_written = index_->erase(entry.category, entry.discid);
        } else {
            // A cache write may have replaced the file since it was read:
            // its own entry then stands. Under the write lock, no other
            // write comes between this look and the commit.
            struct stat now {};
            if (::stat(file_path(entry.category, entry.discid).c_str(), &now) != 0 ||
                now.st_size != entry.size || mtime_of(now) != entry.mtime_ns) {
                continue;
            }
            is_written = index_->put(entry);
        }
        if (!is_written) break;
    }
    if (!is_written || !index_->commit()) {
        index_->rollback();
        return false;
    }
    batch_.clear();
    return true;
}

// Entries whose files are gone, found by looking for each file: the walk
// keeps no list of what it saw, so memory does not grow with the database.
bool Builder::drop_gone_entries() {
    std::optional<IndexKey> after;
    std::vector<IndexKey> keys;
    std::vector<IndexKey> gone;
    do {
        if (!index_->keys_after(after, kKeysPerCheck, keys)) return false;
        gone.clear();
        for (const IndexKey& key : keys) {
            struct stat info {};
            if (::stat(file_path(key.category, key.discid).c_str(), &info) != 0 ||
                !S_ISREG(info.st_mode)) {
                gone.push_back(key);
            }
        }
        if (!gone.empty()) {
            if (!index_->begin()) return false;
            for (const IndexKey& key : gone) {
                // Unless a cache write put the file back in the meantime.
                struct stat info {};
                if (::stat(file_path(key.category, key.discid).c_str(), &info) == 0 &&
                    S_ISREG(info.st_mode)) {
                    continue;
                }
                if (!index_->erase(key.category, key.discid)) {
                    index_->rollback();
                    return false;
                }
                progress_.removed++;
            }
            if (!index_->commit()) {
                index_->rollback();
                return false;
            }
        }
        if (!keys.empty()) after = keys.back();
    } while (keys.size() == kKeysPerCheck);
    return true;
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

bool rename_into_cache(const std::string& cache_dir, IndexDb* index, int32_t category,
                       uint32_t discid, const std::string& temp_path,
                       const std::string& entry_path) {
    std::unique_ptr<IndexDb> own;
    if (!index) {
        std::string why;
        bool is_missing = false;
        own = IndexDb::open(cache_dir, IndexDb::Opening::kExisting, why, is_missing);
        if (!own) {
            if (!is_missing) log(LUMO_LOG_WARN, "local index not updated: %s", why.c_str());
            return std::rename(temp_path.c_str(), entry_path.c_str()) == 0;
        }
        index = own.get();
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
    const bool is_put = is_begun && (is_entry ? index->put(entry) : index->erase(category, discid));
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
