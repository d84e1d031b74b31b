// The local index over a generated database of 100,000 records (see
// gen_records.h), its files warm in the page cache:
// - BM_IndexBuildFromScratch: lumo_index_build() with no index yet, three
//   times; records per second and the wall time of the median build.
// - BM_IndexBuildUnchanged: the next builds, with nothing changed, beside
//   the bare listing and stat() of the same files (bare_scan_s).
// - BM_QueryExact, BM_QueryInexact: lumo_query() in mode CACHE_ONLY for
//   200 different discs of the database, once to warm up and once timed:
//   a disc with its own table of contents (an exact match), and one with
//   every offset moved by a few frames, which gives another disc ID (an
//   inexact match). Each must name the disc, and the median must stay
//   below 5 ms (kMaxQueryMedianMs), else the benchmark fails with an error.
//   not_first counts the answers that name it after another match: the
//   same disc filed under an earlier category.
// - BM_IndexPeakMemory/N: the peak resident memory (VmHWM) of a fresh
//   process that builds the index of N records from scratch. ru_maxrss
//   would not do: a child's counts the memory of the process it was
//   forked from, even after exec. From 20,000 to 100,000 records the peak
//   may grow by kMaxPeakGrowthKib at most, else the benchmark fails.
//
// "index_bench --generate DIR N [SEED]" writes N records into DIR instead.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gen_records.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_index.h"
#include "process.h"
#include "sanitized.h"

namespace {

constexpr long kRecords = 100000;
constexpr uint64_t kSeed = 15;
constexpr int kQueries = 200;
constexpr double kMaxQueryMedianMs = 5.0;
constexpr long kMaxPeakGrowthKib = 4 * 1024;
constexpr long kPeakBaseRecords = 20000;

using Clock = std::chrono::steady_clock;

// This version of the library takes no std::string.
void fail(benchmark::State& state, const std::string& message) {
    state.SkipWithError(message.c_str());
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first count discs of the seed, written once into a directory of
// their own and removed at exit.
class Database {
  public:
    explicit Database(long count) : discs_(lumo_gen::generate(count, kSeed)) {
        const Clock::time_point start = Clock::now();
        lumo_gen::write_records(dir_.path(), discs_);
        write_seconds_ = seconds_since(start);
    }

    const std::string& dir() const { return dir_.path(); }
    const std::vector<lumo_gen::Disc>& discs() const { return discs_; }
    double write_seconds() const { return write_seconds_; }

    // The index file and SQLite's files beside it.
    void remove_index() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            if (entry.path().filename().string().rfind(LUMO_INDEX_FILE_NAME, 0) == 0) {
                std::filesystem::remove(entry.path());
            }
        }
    }
    bool has_index() const {
        return std::filesystem::exists(std::filesystem::path(dir()) / LUMO_INDEX_FILE_NAME);
    }

  private:
    test_support::ScratchDir dir_;
    std::vector<lumo_gen::Disc> discs_;
    double write_seconds_ = 0;
};

const Database& database(long count = kRecords) {
    static std::map<long, Database> databases;
    auto found = databases.find(count);
    if (found == databases.end()) {
        found = databases
                    .emplace(std::piecewise_construct, std::forward_as_tuple(count),
                             std::forward_as_tuple(count))
                    .first;
    }
    return found->second;
}

struct BuildResult {
    long entries = -1;
    lumo_error_t error = LUMO_ERR_OK;
    std::string detail;
    lumo_index_progress_t last{};
    double seconds = 0;
};

void keep_last_progress(const lumo_index_progress_t* progress, void* user_data) {
    static_cast<BuildResult*>(user_data)->last = *progress;
}

BuildResult build_index(const std::string& dir) {
    BuildResult result;
    lumo_conn_t* conn = lumo_new();
    const Clock::time_point start = Clock::now();
    result.entries = lumo_index_build(conn, dir.c_str(), keep_last_progress, &result);
    result.seconds = seconds_since(start);
    result.error = lumo_errno(conn);
    if (result.entries < 0) result.detail = lumo_error_detail(conn);
    lumo_destroy(conn);
    return result;
}

std::string describe(const BuildResult& result) {
    return "build gave " + std::to_string(result.entries) + " (" + lumo_error_str(result.error) +
           ": " + result.detail + ")";
}

// Builds once per iteration, from scratch (the index removed, untimed)
// or over the index as it is.
std::vector<BuildResult> timed_builds(benchmark::State& state, const Database& db,
                                      bool is_from_scratch) {
    std::vector<BuildResult> results;
    for (auto _ : state) {
        if (is_from_scratch) {
            state.PauseTiming();
            db.remove_index();
            state.ResumeTiming();
        }
        results.push_back(build_index(db.dir()));
    }
    return results;
}

// The median build's figures, and the first's time: it may meet the
// write-back of the files just generated.
const BuildResult& report_builds(benchmark::State& state, std::vector<BuildResult>& results) {
    state.counters["first_wall_s"] = results.front().seconds;
    std::sort(results.begin(), results.end(),
              [](const BuildResult& a, const BuildResult& b) { return a.seconds < b.seconds; });
    const BuildResult& median = results[results.size() / 2];
    state.counters["entries"] = static_cast<double>(median.entries);
    state.counters["read"] = static_cast<double>(median.last.read);
    state.counters["unchanged"] = static_cast<double>(median.last.unchanged);
    state.counters["invalid"] = static_cast<double>(median.last.invalid);
    state.counters["median_wall_s"] = median.seconds;
    state.counters["records_per_s"] =
        median.seconds > 0 ? static_cast<double>(median.last.total) / median.seconds : 0;
    return median;
}

void BM_IndexBuildFromScratch(benchmark::State& state) {
    const Database& db = database();
    state.counters["generate_s"] = db.write_seconds();
    std::vector<BuildResult> results = timed_builds(state, db, true);
    const BuildResult& median = report_builds(state, results);
    if (median.entries != kRecords || median.last.read != kRecords || median.last.invalid != 0) {
        fail(state, describe(median) + ", " + std::to_string(median.last.read) + " read, " +
                        std::to_string(median.last.invalid) + " invalid, for " +
                        std::to_string(kRecords) + " records");
    }
}
BENCHMARK(BM_IndexBuildFromScratch)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

bool ensure_index(benchmark::State& state, const Database& db) {
    if (db.has_index()) return true;
    const BuildResult result = build_index(db.dir());
    if (result.entries == static_cast<long>(db.discs().size())) return true;
    fail(state, describe(result));
    return false;
}

// The least that a build finding nothing changed must do: list the
// category directories and look at every file's size and time.
double bare_scan_seconds(const std::string& dir) {
    const Clock::time_point start = Clock::now();
    long files = 0;
    for (int category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
        DIR* listing = ::opendir((dir + "/" + LUMO_CATEGORY[category]).c_str());
        if (!listing) continue;
        for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
            struct stat info {};
            if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) == 0 &&
                S_ISREG(info.st_mode)) {
                files++;
            }
        }
        ::closedir(listing);
    }
    benchmark::DoNotOptimize(files);
    return seconds_since(start);
}

void BM_IndexBuildUnchanged(benchmark::State& state) {
    const Database& db = database();
    if (!ensure_index(state, db)) return;
    std::vector<BuildResult> results = timed_builds(state, db, false);
    const BuildResult& median = report_builds(state, results);
    state.counters["bare_scan_s"] = bare_scan_seconds(db.dir());
    if (median.entries != kRecords || median.last.unchanged != kRecords) {
        fail(state, describe(median) + " with " + std::to_string(median.last.unchanged) +
                        " unchanged, for " + std::to_string(kRecords) + " records");
    }
}
BENCHMARK(BM_IndexBuildUnchanged)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Query {
    const lumo_gen::Disc* expected;
    std::vector<int32_t> offsets;
};

// kQueries discs spread over the whole database.
std::vector<Query> exact_queries(const Database& db) {
    std::vector<Query> queries;
    const std::size_t step = db.discs().size() / kQueries;
    for (std::size_t i = 0; i < db.discs().size() && queries.size() < kQueries; i += step) {
        queries.push_back({&db.discs()[i], db.discs()[i].offsets});
    }
    return queries;
}

// Every offset moved by the fewest frames, later or earlier, that give
// another disc ID: a first track at 150 alone needs the move to frame 149
// for that. The ID may be another record's, with another table of
// contents: the database is that crowded, and such a collision is no
// match.
std::vector<Query> inexact_queries(const Database& db) {
    std::vector<Query> queries;
    for (Query query : exact_queries(db)) {
        for (int32_t move = 1; move < 75 && query.offsets == query.expected->offsets;) {
            std::vector<int32_t> moved = query.expected->offsets;
            for (int32_t& offset : moved) offset += move;
            if (lumo_gen::disc_id_of(moved, query.expected->length_seconds) !=
                query.expected->discid) {
                query.offsets = moved;
            }
            move = move > 0 ? -move : 1 - move;
        }
        if (query.offsets != query.expected->offsets) queries.push_back(query);
    }
    return queries;
}

struct Answer {
    int count = -1;
    int position = -1;  // of the expected disc among the matches
};

Answer ask(lumo_conn_t* conn, const Query& query) {
    lumo_disc_t* disc = lumo_gen::new_toc_disc(query.offsets, query.expected->length_seconds);
    Answer answer;
    answer.count = lumo_query(conn, disc);
    for (int i = 0; i < answer.count && answer.position < 0; i++) {
        if (i > 0 && lumo_query_next(conn, disc) != 1) break;
        if (lumo_disc_get_category(disc) == query.expected->category &&
            lumo_disc_get_discid(disc) == query.expected->discid) {
            answer.position = i;
        }
    }
    lumo_disc_destroy(disc);
    return answer;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void run_queries(benchmark::State& state, const std::vector<Query>& queries) {
    const Database& db = database();
    if (!ensure_index(state, db)) return;
    lumo_conn_t* conn = lumo_new();
    lumo_cache_set_dir(conn, db.dir().c_str());
    lumo_cache_only(conn);
    if (lumo_index_open(conn) != 1) {
        fail(state, std::string("no index opened: ") + lumo_error_detail(conn));
        lumo_destroy(conn);
        return;
    }
    int missed = 0;
    int not_first = 0;
    std::string first_miss;
    for (const Query& query : queries) {
        const Answer answer = ask(conn, query);
        if (answer.position < 0) {
            if (missed++ == 0) {
                first_miss = query.expected->file_name() + ": " + std::to_string(answer.count) +
                             " matches, " + lumo_error_str(lumo_errno(conn));
            }
        } else if (answer.position > 0) {
            not_first++;
        }
    }
    std::vector<double> ms;
    for (auto _ : state) {
        for (const Query& query : queries) {
            lumo_disc_t* disc =
                lumo_gen::new_toc_disc(query.offsets, query.expected->length_seconds);
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(lumo_query(conn, disc));
            ms.push_back(seconds_since(start) * 1000);
            lumo_disc_destroy(disc);
        }
    }
    lumo_destroy(conn);
    const double median_ms = percentile(ms, 0.5);
    state.counters["queries"] = static_cast<double>(queries.size());
    state.counters["median_ms"] = median_ms;
    state.counters["p90_ms"] = percentile(ms, 0.9);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["not_first"] = not_first;
    state.counters["limit_ms"] = kMaxQueryMedianMs;
    if (missed > 0) {
        fail(state, std::to_string(missed) + " of " + std::to_string(queries.size()) +
                        " queries did not name their disc, first " + first_miss);
    } else if (kIsSanitized) {
        state.SetLabel("sanitized build: the limit is not checked");
    } else if (median_ms >= kMaxQueryMedianMs) {
        fail(state, "median query " + std::to_string(median_ms) + " ms, not below " +
                        std::to_string(kMaxQueryMedianMs));
    }
}

void BM_QueryExact(benchmark::State& state) { run_queries(state, exact_queries(database())); }
BENCHMARK(BM_QueryExact)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueryInexact(benchmark::State& state) { run_queries(state, inexact_queries(database())); }
BENCHMARK(BM_QueryInexact)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The measured child: prints its peak before and after the build, the
// build's result and its time.
int build_in_this_process(const char* dir) {
    const long before_kib = vm_hwm_kib();
    const BuildResult result = build_index(dir);
    std::printf("%ld %ld %ld %.3f\n", before_kib, vm_hwm_kib(), result.entries, result.seconds);
    return result.entries < 0 ? 1 : 0;
}

struct ChildBuild {
    long before_kib = -1;
    long peak_kib = -1;
    long entries = -1;
    double seconds = 0;
};

ChildBuild build_in_fresh_process(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/proc/self/exe", "index_bench", "--build", dir.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildBuild child;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::sscanf(output.c_str(), "%ld %ld %ld %lf", &child.before_kib, &child.peak_kib,
                    &child.entries, &child.seconds);
    }
    return child;
}

void BM_IndexPeakMemory(benchmark::State& state) {
    static std::map<long, long> peak_kib_by_records;
    const long records = state.range(0);
    const Database& db = database(records);
    ChildBuild child;
    for (auto _ : state) {
        db.remove_index();
        child = build_in_fresh_process(db.dir());
    }
    state.counters["peak_kib"] = static_cast<double>(child.peak_kib);
    state.counters["before_build_kib"] = static_cast<double>(child.before_kib);
    state.counters["build_added_kib"] = static_cast<double>(child.peak_kib - child.before_kib);
    state.counters["wall_s"] = child.seconds;
    if (child.entries != records) {
        fail(state, "the child's build gave " + std::to_string(child.entries) + " for " +
                        std::to_string(records) + " records");
        return;
    }
    peak_kib_by_records[records] = child.peak_kib;
    const auto base = peak_kib_by_records.find(kPeakBaseRecords);
    if (records <= kPeakBaseRecords || base == peak_kib_by_records.end()) return;
    const long growth_kib = child.peak_kib - base->second;
    state.counters["growth_from_20000_kib"] = static_cast<double>(growth_kib);
    if (growth_kib > kMaxPeakGrowthKib) {
        fail(state, "peak grew by " + std::to_string(growth_kib) + " KiB from " +
                        std::to_string(kPeakBaseRecords) + " records, more than " +
                        std::to_string(kMaxPeakGrowthKib));
    }
}
BENCHMARK(BM_IndexPeakMemory)
    ->Arg(1000)
    ->Arg(kPeakBaseRecords)
    ->Arg(kRecords)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int generate_into(const char* dir, const char* count_text, const char* seed_text) {
    char* end = nullptr;
    const long count = std::strtol(count_text, &end, 10);
    if (*end != '\0' || count < 0) {
        std::fprintf(stderr, "index_bench: not a record count: %s\n", count_text);
        return 2;
    }
    const uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : kSeed;
    try {
        lumo_gen::write_records(dir, lumo_gen::generate(count, seed));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "index_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--generate" && (argc == 4 || argc == 5)) {
        return generate_into(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    }
    if (mode == "--build" && argc == 3) return build_in_this_process(argv[2]);
    if (mode == "--generate" || mode == "--build") {
        std::fprintf(stderr, "usage: index_bench --generate DIR N [SEED]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
