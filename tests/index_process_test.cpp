// The local index shared by processes: two builds at once, queries while
// another process rebuilds, cache writes while another builds. Every
// process is a real fork on one directory of generated records; a build
// that must stand still does so in its progress callback, which waits for
// the test's word, so no test sleeps to let the other side catch up.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gen_records.h"
#include "handles.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_index.h"
#include "lumo/lumo_track.h"
#include "process.h"

namespace {

using lumo_gen::Disc;
using lumo_test::ConnPtr;
using lumo_test::DiscPtr;

constexpr uint64_t kSeed = 15;
// Long enough for a loaded machine; reached only when a process hangs.
constexpr int kReplyTimeoutMs = 20000;

// Lines one way between two processes.
class Channel {
  public:
    Channel() {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    }
    ~Channel() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void send(const std::string& line) const {
        const std::string bytes = line + "\n";
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t done = ::write(fds_[1], bytes.data() + sent, bytes.size() - sent);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return;
            sent += static_cast<std::size_t>(done);
        }
    }

    // The next line, or none when none came within timeout_ms.
    std::optional<std::string> receive(int timeout_ms = kReplyTimeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fds_[0], POLLIN, 0};
            const int polled =
                ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return std::nullopt;
            char buffer[256];
            const ssize_t got = ::read(fds_[0], buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

  private:
    int fds_[2];
    std::string pending_;
};

// A forked process that runs body and leaves with its result; killed when
// the test ends before it does.
class Child {
  public:
    explicit Child(const std::function<int()>& body) : pid_(::fork()) {
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int status = 3;
            try {
                status = body();
            } catch (...) {
            }
            // No exit handlers: they belong to the test, scratch directories among them.
            ::_exit(status);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status; 128 + the signal for a killed process.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_;
};

// Generated records in a scratch directory, and every disc by its file.
class Database {
  public:
    explicit Database(std::vector<Disc> discs) : discs_(std::move(discs)) {
        lumo_gen::write_records(dir_.path(), discs_);
        know(discs_);
    }

    // Discs whose files come later.
    void know(const std::vector<Disc>& discs) {
        for (const Disc& disc : discs) known_[disc.file_name()] = disc;
    }
    const Disc* find(lumo_cat_t category, uint32_t discid) const {
        char name[9];
        std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(discid));
        const auto found = known_.find(std::string(LUMO_CATEGORY[category]) + "/" + name);
        return found == known_.end() ? nullptr : &found->second;
    }

    const std::string& dir() const { return dir_.path(); }
    const std::vector<Disc>& discs() const { return discs_; }

  private:
    test_support::ScratchDir dir_;
    std::vector<Disc> discs_;
    std::map<std::string, Disc> known_;
};

// The n + 1 lengths in frames that the inexact rule compares.
std::vector<int64_t> frame_lengths(const std::vector<int32_t>& offsets, uint32_t length) {
    std::vector<int64_t> lengths;
    int64_t previous = 0;
    for (int32_t offset : offsets) {
        lengths.push_back(offset - previous);
        previous = offset;
    }
    lengths.push_back(int64_t{length} * 75 - previous);
    return lengths;
}

// The servers' inexact rule, as lumo_index.h words it.
bool passes_inexact_rule(const Disc& entry, const Disc& asked) {
    const auto tracks = static_cast<int64_t>(asked.offsets.size());
    if (static_cast<int64_t>(entry.offsets.size()) != tracks) return false;
    const int64_t tolerance = std::max<int64_t>(1, 900 * (tracks + 1) / 4 / 75);
    if (std::llabs(int64_t{entry.length_seconds} - asked.length_seconds) > tolerance) return false;
    const std::vector<int64_t> a = frame_lengths(entry.offsets, entry.length_seconds);
    const std::vector<int64_t> b = frame_lengths(asked.offsets, asked.length_seconds);
    int64_t sum = 0;
    for (std::size_t i = 0; i < a.size(); i++) {
        const int64_t difference = std::llabs(a[i] - b[i]);
        if (difference > 900) return false;
        sum += difference;
    }
    return sum / (tracks + 1) <= 225;
}

ConnPtr cache_only_conn(const std::string& dir) {
    ConnPtr conn(lumo_new());
    lumo_cache_set_dir(conn.get(), dir.c_str());
    lumo_cache_only(conn.get());
    return conn;
}

// "" when every answer was right: no error, every match a known record
// whose table of contents passes the inexact rule, and the disc itself
// among its matches where must_find says so. Else what was wrong first,
// and how often.
std::string check_answers(lumo_conn_t* conn, const Database& db,
                          const std::vector<const Disc*>& asked,
                          const std::function<bool(const Disc&)>& must_find) {
    long wrong = 0;
    std::string first;
    const auto note = [&](const Disc& disc, const std::string& what) {
        if (wrong++ == 0) first = disc.file_name() + ": " + what;
    };
    for (const Disc* disc : asked) {
        DiscPtr match(lumo_gen::new_toc_disc(disc->offsets, disc->length_seconds));
        const int count = lumo_query(conn, match.get());
        if (count < 0) {
            note(*disc, std::string("query failed: ") + lumo_error_detail(conn));
            continue;
        }
        bool is_found = false;
        for (int i = 0; i < count; i++) {
            if (i > 0 && lumo_query_next(conn, match.get()) != 1) {
                note(*disc, "match " + std::to_string(i) + " of " + std::to_string(count) +
                                " cannot be walked to");
                break;
            }
            const lumo_cat_t category = lumo_disc_get_category(match.get());
            const uint32_t discid = lumo_disc_get_discid(match.get());
            const Disc* entry = db.find(category, discid);
            if (!entry || !passes_inexact_rule(*entry, *disc)) {
                note(*disc, std::string("answered with ") + (entry ? "" : "unknown ") +
                                (entry ? entry->file_name() : std::to_string(discid)) +
                                ", which fails the inexact rule");
            }
            is_found = is_found || (category == disc->category && discid == disc->discid);
        }
        if (!is_found && must_find(*disc)) {
            note(*disc, "not among its " + std::to_string(count) + " matches");
        }
    }
    return wrong == 0 ? "" : std::to_string(wrong) + " wrong, first " + first;
}

std::vector<const Disc*> all_of(const std::vector<Disc>& discs) {
    std::vector<const Disc*> pointers;
    for (const Disc& disc : discs) pointers.push_back(&disc);
    return pointers;
}

bool always(const Disc&) { return true; }

std::string built_line(long entries, lumo_error_t error) {
    return "built " + std::to_string(entries) + " " + std::to_string(error);
}

struct Pause {
    Channel* events;
    Channel* resume;
};

// Stands still at each report until the test says go on. It runs inside
// the build, lock held, as any slow callback would.
void pause_at_progress(const lumo_index_progress_t* progress, void* user_data) {
    if (progress->is_done) return;
    auto* pause = static_cast<Pause*>(user_data);
    pause->events->send("progress");
    if (pause->resume) pause->resume->receive();
}

// One build, its result sent as built_line(); with resume, one that
// stands still at each report until resume says go on.
int build_and_tell(const std::string& dir, Channel& events, Channel* resume) {
    ConnPtr conn(lumo_new());
    Pause pause{&events, resume};
    const long entries = lumo_index_build(conn.get(), dir.c_str(), pause_at_progress, &pause);
    events.send(built_line(entries, lumo_errno(conn.get())));
    return 0;
}

// Lets a paused build go on report by report, running between() at each,
// until it sends its result.
std::optional<std::string> drive_build(Channel& events, Channel& resume,
                                       const std::function<void()>& between) {
    for (;;) {
        std::optional<std::string> line = events.receive();
        if (!line || line->rfind("built ", 0) == 0) return line;
        between();
        resume.send("go");
    }
}

long build_here(const std::string& dir) {
    ConnPtr conn(lumo_new());
    return lumo_index_build(conn.get(), dir.c_str(), nullptr, nullptr);
}

TEST(GeneratedRecords, AreTheSameForASeedAndReadBackAsGenerated) {
    const std::vector<Disc> discs = lumo_gen::generate(500, kSeed);
    const std::vector<Disc> again = lumo_gen::generate(500, kSeed);
    const std::vector<Disc> other = lumo_gen::generate(500, kSeed + 1);
    std::set<std::string> names;
    for (std::size_t i = 0; i < discs.size(); i++) {
        EXPECT_EQ(lumo_gen::record_text(discs[i]), lumo_gen::record_text(again[i])) << i;
        EXPECT_TRUE(names.insert(discs[i].file_name()).second) << discs[i].file_name();
    }
    EXPECT_NE(lumo_gen::record_text(discs[0]), lumo_gen::record_text(other[0]));

    const Database db(discs);
    ConnPtr conn = cache_only_conn(db.dir());
    for (const Disc& disc : discs) {
        DiscPtr read(lumo_disc_new());
        lumo_disc_set_category(read.get(), disc.category);
        lumo_disc_set_discid(read.get(), disc.discid);
        ASSERT_EQ(lumo_read(conn.get(), read.get()), 1) << disc.file_name();
        const lumo_gen::Texts texts = lumo_gen::texts_of(disc);
        EXPECT_EQ(lumo_disc_get_artist(read.get()), texts.artist) << disc.file_name();
        EXPECT_EQ(lumo_disc_get_title(read.get()), texts.title) << disc.file_name();
        EXPECT_EQ(lumo_disc_get_length(read.get()), disc.length_seconds) << disc.file_name();
        ASSERT_EQ(lumo_disc_get_track_count(read.get()), static_cast<int>(disc.offsets.size()));
        for (std::size_t i = 0; i < disc.offsets.size(); i++) {
            lumo_track_t* track = lumo_disc_get_track(read.get(), static_cast<int>(i));
            EXPECT_EQ(lumo_track_get_frame_offset(track), disc.offsets[i]) << disc.file_name();
        }
        lumo_disc_calc_discid(read.get());
        EXPECT_EQ(lumo_disc_get_discid(read.get()), disc.discid) << disc.file_name();
    }
}

// The second build starts while the first stands still inside its own.
TEST(IndexProcesses, OneOfTwoBuildsAtOnceRunsAndTheIndexAnswersEveryDisc) {
    const Database db(lumo_gen::generate(3000, kSeed));
    Channel first_events;
    Channel first_resume;
    Channel second_events;
    Child first([&] { return build_and_tell(db.dir(), first_events, &first_resume); });
    ASSERT_EQ(first_events.receive(), "progress");
    Child second([&] { return build_and_tell(db.dir(), second_events, nullptr); });
    // Refused at once, or waiting for the first: then nothing comes.
    std::optional<std::string> second_result = second_events.receive(2000);
    const bool is_refused = second_result.has_value();
    if (is_refused) {
        EXPECT_EQ(second_result, built_line(-1, LUMO_ERR_INDEX_BUSY));
    }
    first_resume.send("go");
    EXPECT_EQ(drive_build(first_events, first_resume, [] {}), built_line(3000, LUMO_ERR_OK));
    if (!is_refused) {
        second_result = second_events.receive();
        while (second_result == "progress") second_result = second_events.receive();
        EXPECT_TRUE(second_result == built_line(3000, LUMO_ERR_OK) ||
                    second_result == built_line(-1, LUMO_ERR_INDEX_BUSY))
            << second_result.value_or("no result");
    }
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    ConnPtr conn = cache_only_conn(db.dir());
    ASSERT_EQ(lumo_index_open(conn.get()), 1);
    EXPECT_EQ(check_answers(conn.get(), db, all_of(db.discs()), always), "");
}

// A query process answers orders: "pass N" asks a slice of the discs,
// "final" all of them, "stop" ends it; each answer is check_answers().
int answer_orders(const Database& db, const std::vector<Disc>& indexed,
                  const std::vector<Disc>& added, Channel& orders, Channel& reports) {
    std::set<std::string> indexed_names;
    for (const Disc& disc : indexed) indexed_names.insert(disc.file_name());
    const auto is_indexed = [&](const Disc& disc) {
        return indexed_names.count(disc.file_name()) > 0;
    };
    ConnPtr conn = cache_only_conn(db.dir());
    constexpr std::size_t kSlice = 100;
    for (std::optional<std::string> order; (order = orders.receive()) && *order != "stop";) {
        std::vector<const Disc*> asked;
        if (*order == "final") {
            asked = all_of(indexed);
            for (const Disc& disc : added) asked.push_back(&disc);
            reports.send(check_answers(conn.get(), db, asked, always));
            continue;
        }
        const std::size_t pass = std::stoul(order->substr(5));
        for (std::size_t i = 0; i < kSlice; i++) {
            asked.push_back(&indexed[(pass * kSlice + i) % indexed.size()]);
            asked.push_back(&added[(pass * kSlice + i) % added.size()]);
        }
        reports.send(check_answers(conn.get(), db, asked, is_indexed));
    }
    return 0;
}

// Two discs of one ID but tables of contents that fail the inexact rule
// against each other: a collision.
bool is_collision(const Disc& a, const Disc& b) {
    return a.discid == b.discid && !passes_inexact_rule(a, b);
}

// The rebuild reads new files and changed ones (a comment line more) and
// stands still at each report while the other process asks.
TEST(IndexProcesses, QueriesDuringARebuildFindTheirDiscOrNotYetAndNeverAWrongOne) {
    const std::vector<Disc> discs = lumo_gen::generate(3000, kSeed);
    const std::vector<Disc> indexed(discs.begin(), discs.begin() + 2000);
    const std::vector<Disc> added(discs.begin() + 2000, discs.end());
    Database db(indexed);
    ASSERT_EQ(build_here(db.dir()), 2000);
    lumo_gen::write_records(db.dir(), added);
    db.know(added);
    for (std::size_t i = 0; i < indexed.size(); i += 10) {
        std::string record = lumo_gen::record_text(indexed[i]);
        record.insert(record.find('\n') + 1, "# edited\n");
        std::ofstream(db.dir() + "/" + indexed[i].file_name(), std::ios::trunc) << record;
    }

    Channel orders;
    Channel reports;
    Channel build_events;
    Channel build_resume;
    Child asker([&] { return answer_orders(db, indexed, added, orders, reports); });
    Child builder([&] { return build_and_tell(db.dir(), build_events, &build_resume); });
    int passes = 0;
    const std::optional<std::string> built = drive_build(build_events, build_resume, [&] {
        orders.send("pass " + std::to_string(passes++));
        EXPECT_EQ(reports.receive(), "") << "during pass " << passes;
    });
    EXPECT_EQ(built, built_line(static_cast<long>(indexed.size() + added.size()), LUMO_ERR_OK));
    EXPECT_GE(passes, 3);
    orders.send("final");
    EXPECT_EQ(reports.receive(), "") << "after the rebuild";
    orders.send("stop");
    EXPECT_EQ(asker.wait(), 0);
    EXPECT_EQ(builder.wait(), 0);
}

// Writes each disc into the cache with lumo_write(), after "go".
int write_on_order(const std::string& dir, const std::vector<Disc>& discs, Channel& orders,
                   Channel& reports) {
    ConnPtr conn = cache_only_conn(dir);
    lumo_set_email_address(conn.get(), "me@example.org");
    if (orders.receive() != "go") return 1;
    for (const Disc& disc : discs) {
        DiscPtr full(lumo_gen::new_full_disc(disc));
        if (lumo_write(conn.get(), full.get()) != 1) {
            reports.send(disc.file_name() + ": " + lumo_error_detail(conn.get()));
            return 1;
        }
    }
    reports.send("written");
    return 0;
}

// The writes start at the build's first report, so they meet it: a cache
// write waits while the build holds the index. For that reason the build
// does not stand still here.
TEST(IndexProcesses, CacheWritesDuringABuildAllEndUpInTheIndex) {
    const struct {
        const char* name;
        bool is_indexed_before;
    } kCases[] = {
        {"a first build", false},
        {"a rebuild", true},
    };
    for (const auto& c : kCases) {
        const std::vector<Disc> discs = lumo_gen::generate(3150, kSeed);
        const std::vector<Disc> written(discs.begin() + 3000, discs.end());
        Database db({discs.begin(), discs.begin() + 3000});
        db.know(written);
        if (c.is_indexed_before) {
            ASSERT_EQ(build_here(db.dir()), 3000) << c.name;
        }

        Channel orders;
        Channel reports;
        Channel build_events;
        Child writer([&] { return write_on_order(db.dir(), written, orders, reports); });
        Child builder([&] { return build_and_tell(db.dir(), build_events, nullptr); });
        ASSERT_EQ(build_events.receive(), "progress") << c.name;
        orders.send("go");
        std::optional<std::string> built = build_events.receive();
        while (built == "progress") built = build_events.receive();
        ASSERT_TRUE(built && built->rfind("built ", 0) == 0) << c.name;
        const long entries = std::stol(built->substr(6));
        EXPECT_GE(entries, 3000) << c.name << ": " << *built;
        EXPECT_LE(entries, 3150) << c.name << ": " << *built;
        EXPECT_EQ(reports.receive(), "written") << c.name;
        EXPECT_EQ(writer.wait(), 0) << c.name;
        EXPECT_EQ(builder.wait(), 0) << c.name;

        // The index was there for every write, so each went into it.
        ConnPtr conn = cache_only_conn(db.dir());
        EXPECT_EQ(check_answers(conn.get(), db, all_of(written), always), "") << c.name;
        EXPECT_EQ(build_here(db.dir()), 3150) << c.name;
        EXPECT_EQ(check_answers(conn.get(), db, all_of(discs), always), "") << c.name;
    }
}

// Disabled while the library answers a disc ID that the index does not
// hold from the first record file of that ID, whatever its table of
// contents; a server would call it a collision.
TEST(IndexQueries, AFileNotYetIndexedIsNoMatchForAnotherTableOfContents) {
    const std::vector<Disc> discs = lumo_gen::generate(3000, kSeed);
    std::optional<std::pair<Disc, Disc>> pair;
    for (std::size_t i = 0; i < discs.size() && !pair; i++) {
        for (std::size_t j = i + 1; j < discs.size() && !pair; j++) {
            if (is_collision(discs[i], discs[j])) pair.emplace(discs[i], discs[j]);
        }
    }
    ASSERT_TRUE(pair);
    Database db({discs[0].discid == pair->first.discid ? discs[1] : discs[0]});
    ASSERT_EQ(build_here(db.dir()), 1);
    lumo_gen::write_records(db.dir(), {pair->first, pair->second});
    db.know({pair->first, pair->second});
    ConnPtr conn = cache_only_conn(db.dir());
    const auto never = [](const Disc&) { return false; };
    EXPECT_EQ(check_answers(conn.get(), db, {&pair->first, &pair->second}, never), "");
}

}  // namespace
