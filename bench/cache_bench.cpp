// Reading records:
// - BM_ReadFromWarmCache: lumo_read() in cache-only mode of 1,000 records
//   from a warm cache directory beside the bare read (open, read to the
//   end, close) of the same files' bytes. The two passes run by turns, 41
//   times, so that both meet the same load; the ratio of their median
//   times must stay below 2 (kMaxCacheToBareRatio), else the benchmark
//   fails with an error. BM_BareReadOfTheCacheFiles times the bare pass
//   alone.
// - BM_ReadOverOneSession: 1,000 records over one kept-open text-protocol
//   session from a loopback peer inside this process (no bound).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_lib.h"
#include "sanitized.h"

namespace {

constexpr int kRecords = 1000;
constexpr double kMaxCacheToBareRatio = 2.0;

// LUMO_TEST_RECORDS wins when set. Otherwise the path is worked out from this source file's own
// path as the compiler was given it, so a relative one holds just for the matching working
// directory.
std::string records_dir() {
    if (const char* dir = std::getenv("LUMO_TEST_RECORDS")) return dir;
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "records")
        .string();
}

// The real records, as the database stores them.
std::vector<std::string> sample_records() {
    std::vector<std::string> records;
    for (const auto& entry : std::filesystem::directory_iterator(records_dir())) {
        const std::string name = entry.path().filename().string();
        // Takes files named like a disc ID, eight lower-case hex digits; any other file in the
        // directory is passed over.
        if (name.size() != 8 || name.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        records.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // WarmCache takes an index modulo records.size(), so an empty list must stop here.
    if (records.empty()) throw std::runtime_error("no sample records in " + records_dir());
    return records;
}

// record points into WarmCache::records_, so an Entry must not outlive the cache it came from.
struct Entry {
    lumo_cat_t category;
    uint32_t discid;
    std::string path;
    const std::string* record;
};

// 1,000 cache entries under distinct disc IDs, spread over the eleven
// categories, each a copy of a real record; removed at exit.
class WarmCache {
  public:
    WarmCache() : records_(sample_records()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lumo-bench-XXXXXX").string();
        // mkdtemp() replaces the six X characters in place, so it needs a writable buffer; pattern
        // then holds the real directory name.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        for (int i = 0; i < kRecords; ++i) {
            const auto category = static_cast<lumo_cat_t>(i % (LUMO_CAT_SOUNDTRACK + 1));
            // Multiplying by an odd constant is one-to-one, so the IDs differ.
            const uint32_t discid = static_cast<uint32_t>(i + 1) * 2654435761u;
            char name[9];
            std::snprintf(name, sizeof name, "%08x", discid);
            const std::filesystem::path category_dir =
                std::filesystem::path(dir_) / LUMO_CATEGORY[category];
            std::filesystem::create_directories(category_dir);
            const std::string path = (category_dir / name).string();
            const std::string& record = records_[static_cast<std::size_t>(i) % records_.size()];
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before a benchmark opens it.
            std::ofstream(path, std::ios::binary) << record;
            entries_.push_back({category, discid, path, &record});
        }
    }
    ~WarmCache() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    WarmCache(const WarmCache&) = delete;
    WarmCache& operator=(const WarmCache&) = delete;

    const std::string& dir() const { return dir_; }
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    // Filled before the constructor's loop and not changed afterwards: growing it could move the
    // strings that Entry::record points to.
    std::vector<std::string> records_;
    std::string dir_;
    std::vector<Entry> entries_;
};

// Built on the first call and shared by the benchmarks, which call it before their timed loops so
// that writing 1,000 files is not measured.
const WarmCache& warm_cache() {
    static const WarmCache cache;
    return cache;
}

// Open, read every byte, close: the least any reader of the files pays.
std::size_t read_bytes(const Entry& entry) {
    char buffer[4096];
    const int fd = ::open(entry.path.c_str(), O_RDONLY);
    // 0 stands for failure here, so read_bare_pass() treats a file that cannot be opened and an
    // empty one alike.
    if (fd < 0) return 0;
    std::size_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return total;
}

bool read_bare_pass(const WarmCache& cache) {
    for (const Entry& entry : cache.entries()) {
        if (read_bytes(entry) == 0) return false;
    }
    return true;
}

// A new disc for each record keeps the fields of the last one from passing the check. The read
// counts when lumo_read() returns 1 and the disc has a track; the disc is destroyed on both
// outcomes.
bool read_with_lumo(lumo_conn_t* conn, const Entry& entry) {
    lumo_disc_t* disc = lumo_disc_new();
    lumo_disc_set_category(disc, entry.category);
    lumo_disc_set_discid(disc, entry.discid);
    const bool is_read = lumo_read(conn, disc) == 1 && lumo_disc_get_track_count(disc) > 0;
    lumo_disc_destroy(disc);
    return is_read;
}

bool read_all(lumo_conn_t* conn, const WarmCache& cache) {
    for (const Entry& entry : cache.entries()) {
        if (!read_with_lumo(conn, entry)) return false;
    }
    return true;
}

// Call this after the loop, when iterations() is final. The flags multiply the 1,000 records by
// the iterations, divide by the time and invert: 10 iterations in 0.5 s are 20,000 records a
// second, shown as 50 microseconds a record.
void set_record_counters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["per_record"] = benchmark::Counter(
        kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BareReadOfTheCacheFiles(benchmark::State& state) {
    const WarmCache& cache = warm_cache();
    for (auto _ : state) {
        if (!read_bare_pass(cache)) state.SkipWithError("a cache file cannot be read");
    }
    set_record_counters(state);
}
BENCHMARK(BM_BareReadOfTheCacheFiles)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy because it sorts. With 41 values it returns index 20, the exact middle; with an
// even count, the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The framework's own time covers both passes together, so each pass is timed by hand and the
// bound is checked on those numbers. The connection is set up once, outside the loop.
void BM_ReadFromWarmCache(benchmark::State& state) {
    const WarmCache& cache = warm_cache();
    lumo_conn_t* conn = lumo_new();
    lumo_cache_set_dir(conn, cache.dir().c_str());
    lumo_cache_only(conn);
    std::vector<double> lumo_seconds;
    std::vector<double> bare_seconds;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const bool is_read = read_all(conn, cache);
        lumo_seconds.push_back(seconds_since(start));
        // Reported after the time is taken, so error handling stays out of the measurement.
        // SkipWithError() does not leave a range-based loop; later iterations still run.
        if (!is_read) state.SkipWithError("a cached record was not read");
        start = std::chrono::steady_clock::now();
        read_bare_pass(cache);
        bare_seconds.push_back(seconds_since(start));
    }
    lumo_destroy(conn);
    const double lumo_median = median(lumo_seconds);
    const double bare_median = median(bare_seconds);
    state.counters["per_record"] = benchmark::Counter(lumo_median / kRecords);
    state.counters["bare_per_record"] = benchmark::Counter(bare_median / kRecords);
    // Medians of 15 ms and 10 ms give 1.5 and pass; 20 ms and 10 ms give exactly 2 and fail, since
    // the test below is >=.
    const double ratio = lumo_median / bare_median;
    state.counters["ratio_to_bare"] = benchmark::Counter(ratio);
    state.counters["limit"] = benchmark::Counter(kMaxCacheToBareRatio);
    const std::string bound = std::to_string(kMaxCacheToBareRatio);
    // A sanitizer slows instrumented code far more than the kernel's work in the bare read, so the
    // ratio would mislead; the counters are still reported.
    if (kIsSanitized) {
        state.SetLabel("sanitized build: the limit of " + bound + " is not checked");
    } else if (ratio >= kMaxCacheToBareRatio) {
        state.SkipWithError(
            ("cache read " + std::to_string(ratio) + " times the bare read, not below " + bound)
                .c_str());
    }
}
BENCHMARK(BM_ReadFromWarmCache)->Iterations(41)->Unit(benchmark::kMillisecond);

// A text-protocol server on 127.0.0.1 for one session: it greets, then
// answers each "cddb read CAT ID" with 210, the record and ".".
class LoopbackPeer {
  public:
    explicit LoopbackPeer(const WarmCache& cache) {
        for (const Entry& entry : cache.entries()) {
            std::string reply = "210 " + std::string(LUMO_CATEGORY[entry.category]) + " " +
                                hex_id(entry.discid) +
                                " CD database entry follows (until terminating `.')\r\n";
            std::size_t start = 0;
            // Copies the record line by line, putting CR LF where the file has LF; bytes after the
            // last LF would be left out.
            for (std::size_t end; (end = entry.record->find('\n', start)) != std::string::npos;
                 start = end + 1) {
                reply.append(*entry.record, start, end - start).append("\r\n");
            }
            // The key is the disc ID without the category, which is enough because WarmCache gives
            // no ID twice.
            replies_[entry.discid] = reply + ".\r\n";
        }
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // sin_port stays 0, so the kernel picks a free port at bind(); getsockname() below reads
        // it back.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_fd_ < 0 ||
            ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 1) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on the loopback address");
        }
        port_ = ntohs(address.sin_port);
        // Started last: the thread reads replies_ and listen_fd_ without a lock, so both must be
        // complete.
        thread_ = std::thread([this] { serve(); });
    }
    // The client must be closed first, or join() waits for a session that is still open. The
    // socket is closed after the join, so its number cannot be reused while serve() may still
    // accept on it.
    ~LoopbackPeer() {
        // Wakes a pending accept; a session ends when the client closes.
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t port() const { return port_; }

  private:
    static std::string hex_id(uint32_t discid) {
        char text[9];
        std::snprintf(text, sizeof text, "%08x", discid);
        return text;
    }

    static bool send_all(int fd, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            // send() may take part of the bytes, so the loop goes on from there. MSG_NOSIGNAL
            // turns a closed peer into an error return instead of a SIGPIPE that would end the
            // process.
            const ssize_t done = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (done <= 0) return false;
            sent += static_cast<std::size_t>(done);
        }
        return true;
    }

    std::string answer(const std::string& line) const {
        if (line.rfind("cddb hello ", 0) == 0) return "200 Hello and welcome\r\n";
        if (line.rfind("proto ", 0) == 0) return "201 OK, CDDB protocol level now: 6\r\n";
        char category[32];
        unsigned int discid = 0;
        // %31s leaves room for the terminating NUL in category. The word must be present for the
        // count of 2, but the lookup goes by disc ID alone.
        if (std::sscanf(line.c_str(), "cddb read %31s %x", category, &discid) == 2) {
            const auto found = replies_.find(discid);
            if (found != replies_.end()) return found->second;
            return "401 No such CD entry in database\r\n";
        }
        return "500 Unrecognized command\r\n";
    }

    void serve() {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::string pending;
        bool is_open = send_all(fd, "201 bench CDDBP server ready\r\n");
        char buffer[4096];
        while (is_open) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            // TCP keeps no line borders: one recv() may bring half a command or several. Whole
            // lines are answered in order, and a rest waits in pending for more bytes.
            for (std::size_t end; is_open && (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                is_open = send_all(fd, answer(line));
            }
        }
        ::close(fd);
    }

    std::unordered_map<uint32_t, std::string> replies_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void BM_ReadOverOneSession(benchmark::State& state) {
    const WarmCache& cache = warm_cache();
    LoopbackPeer peer(cache);
    lumo_conn_t* conn = lumo_new();
    lumo_set_server_name(conn, "127.0.0.1");
    lumo_set_server_port(conn, peer.port());
    lumo_set_timeout(conn, 5);
    lumo_cache_disable(conn);
    for (auto _ : state) {
        if (!read_all(conn, cache)) state.SkipWithError("a record was not read from the peer");
    }
    // Closes the session so that peer's destructor, which runs at the end of this function, can
    // join its thread.
    lumo_destroy(conn);
    set_record_counters(state);
}
// Wall time is used because the peer works on a thread of its own, which the calling thread's CPU
// time would leave out.
BENCHMARK(BM_ReadOverOneSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
