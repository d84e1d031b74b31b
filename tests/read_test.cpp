// The read command against the scripted server, over the text protocol
// and over HTTP, and the cache entries it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache_support.h"
#include "lumo/lumo_cache.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_track.h"
#include "cmd_conn.h"
#include "script_server.h"

namespace {

using lumo_test::conn_for;
using lumo_test::dir_entries;
using lumo_test::disc_named;
using lumo_test::LogCapture;
using lumo_test::read_file;
using lumo_test::record_lines;
using lumo_test::record_text;
using lumo_test::Script;
using lumo_test::ScriptServer;
using lumo_test::sent_commands;
using lumo_test::serve_once;
using lumo_test::TempDir;
using lumo_test::text;
using lumo_test::Transport;
using lumo_test::write_file;

// What each sample record holds once read.
struct Sample {
    // Kept as text because the same eight digits serve in the command, in the reply and as the
    // file name in the cache; id_of() gives the number.
    const char* discid;
    lumo_cat_t category;
    const char* artist;
    const char* title;
    uint32_t year;
    const char* genre;
    int tracks;
    uint32_t length;
    uint32_t revision;
    const char* first_track;
    const char* last_track;
};

// The IDs fit the other columns: the last two digits are the track count and the four before them
// the length less 2. For 840e160b that is 0x0b = 11 tracks and 0x0e16 = 3606, for a length of
// 3608. Tests pick samples by index, for instance the three tracks of number 0, so the order
// matters.
const Sample kSamples[] = {
    {"12025d03", LUMO_CAT_COUNTRY, "Ernest Ray Everett - Single CD",
     "Ernest Ray Everett - Single CD", 2009, "Country", 3, 607, 0, "I'm Your Puppet",
     "If You Don't Like Country"},
    {"6f0c6509", LUMO_CAT_CLASSICAL, "Beethoven", "Beethoven Piano Sonatas", 1998, "Classical", 9,
     3175, 2, "Sonata No. 14 in C-sharp Minor, Op. 27, No. 2 Moonlight - I. Adagio sostenuto",
     "III. Allegro ma non troppo; Presto"},
    {"770bf909", LUMO_CAT_ROCK, "Nightwish", "Angels Fall First", 1997, "Metal", 9, 3067, 2,
     "Elvenpath", "Lappi (Lapland)"},
    {"840e160b", LUMO_CAT_ROCK, "Nightwish", "Once", 2004, "Symphonic Metal", 11, 3608, 3,
     "Dark Chest Of Wonders", "Higher Than Hope"},
    {"8608460b", LUMO_CAT_ROCK, "Van Halen", "Van Halen", 1978, "Rock", 11, 2120, 3,
     "Runnin' With The Devil", "On Fire"},
    {"9c0eac0c", LUMO_CAT_CLASSICAL, "Mozart", "The Classics: Mozart", 0, "Classical", 12, 3758, 4,
     "The Marriage of Figaro, Overture", "Symphony No. 41 in C (Jupiter), 1st Movement"},
    {"9e0e740c", LUMO_CAT_MISC, "Madonna", "Ray of light", 0, "Pop", 12, 3702, 1,
     "substitue for love", "Mer girl"},
    {"b20cd40d", LUMO_CAT_MISC, "Adele", "21", 2011, "Pop", 13, 3286, 0, "Rolling in the deep",
     "Hiding my heart"},
    {"c00ccd0d", LUMO_CAT_MISC, "Adele", "21", 2011, "Pop", 13, 3279, 0, "Rolling In The Deep",
     "Hiding My Heart"},
    {"d1115d11", LUMO_CAT_DATA, "Madonna", "The Immaculate Collection", 2005, "other", 17, 4447, 2,
     "Lucky Star", "Holiday"},
    {"fd0b9912", LUMO_CAT_BLUES, "Ray Charles", "Ray Charles Sings The Blues", 1995, "Blues", 18,
     2971, 0, "C.C. Rider (See-See Rider Blues)", "Alone In The City Blues"},
};

uint32_t id_of(const Sample& sample) {
    return static_cast<uint32_t>(std::strtoul(sample.discid, nullptr, 16));
}

// The category is used as an index without a check, so it must be a real one and not
// LUMO_CAT_INVALID.
std::string category_word(lumo_cat_t category) { return LUMO_CATEGORY[category]; }

// The server's answer to a read: the code line, the record and its end.
std::vector<std::string> found_reply(const Sample& sample) {
    // Unlike in the answer to a query, code 210 here is followed by the record itself.
    std::vector<std::string> reply = {"210 " + category_word(sample.category) + " " +
                                      sample.discid + " CD database entry follows"};
    for (const std::string& line : record_lines(sample.discid)) reply.push_back(line);
    reply.push_back(".");
    return reply;
}

// Used for discs read from the server and from the cache alike; the text in where tells which of
// them failed.
void expect_sample(lumo_disc_t* disc, const Sample& s, const std::string& where) {
    EXPECT_EQ(text(lumo_disc_get_artist(disc)), s.artist) << where;
    EXPECT_EQ(text(lumo_disc_get_title(disc)), s.title) << where;
    EXPECT_EQ(lumo_disc_get_year(disc), s.year) << where;
    EXPECT_EQ(text(lumo_disc_get_genre(disc)), s.genre) << where;
    EXPECT_EQ(lumo_disc_get_track_count(disc), s.tracks) << where;
    EXPECT_EQ(lumo_disc_get_length(disc), s.length) << where;
    EXPECT_EQ(lumo_disc_get_revision(disc), s.revision) << where;
    EXPECT_EQ(text(lumo_track_get_title(lumo_disc_get_track(disc, 0))), s.first_track) << where;
    // Tracks count from 0, so the last one is at tracks - 1. With the track count checked as well,
    // a missing or extra track shows up here or there.
    EXPECT_EQ(text(lumo_track_get_title(lumo_disc_get_track(disc, s.tracks - 1))), s.last_track)
        << where;
    EXPECT_EQ(lumo_disc_get_discid(disc), id_of(s)) << where;
    EXPECT_EQ(lumo_disc_get_category(disc), s.category) << where;
}

// Works like the fixture for queries, but each test makes its own discs, because a read starts
// from a category and an ID and not from a table of contents.
class Read : public testing::TestWithParam<Transport> {
  protected:
    void SetUp() override { server_.set_step_timeout(std::chrono::seconds(3)); }
    void TearDown() override { lumo_destroy(conn_); }

    void connect_new() {
        lumo_destroy(conn_);
        conn_ = conn_for(server_.port(), GetParam(), cache_.path());
    }
    bool is_http() const { return GetParam() == Transport::kHttp; }
    // A record is stored under its category word and its ID, for example rock/840e160b.
    std::string entry(const Sample& s) const {
        return cache_ / (category_word(s.category) + "/" + s.discid);
    }
    // Lists the whole directory, so a test also notices a temporary file left beside the entry.
    std::vector<std::string> category_dir(const Sample& s) const {
        return dir_entries(cache_ / category_word(s.category));
    }
    // A reply that stops in the middle of the record.
    static std::vector<std::string> first_half(const Sample& s) {
        std::vector<std::string> reply = found_reply(s);
        // The half that is dropped includes the final ".", so the reply has no valid end.
        reply.resize(reply.size() / 2);
        return reply;
    }

    TempDir cache_;
    LogCapture log_;
    ScriptServer server_;
    lumo_conn_t* conn_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, Read, testing::Values(Transport::kText, Transport::kHttp),
                         lumo_test::transport_name);

TEST_P(Read, EverySampleIsReadCachedAndThenServedWithoutTheNetwork) {
    std::size_t link = 0;
    for (const Sample& s : kSamples) {
        serve_once(server_, GetParam(), found_reply(s));
        connect_new();
        // The disc starts with nothing but its key, so all that expect_sample finds beyond that
        // was put there by the read.
        lumo_disc_t* disc = disc_named(s.category, id_of(s));
        ASSERT_EQ(lumo_read(conn_, disc), 1) << s.discid;
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK) << s.discid;
        expect_sample(disc, s, std::string("from the server: ") + s.discid);
        EXPECT_EQ(
            sent_commands(server_, GetParam(), link++),
            std::vector<std::string>{"cddb read " + category_word(s.category) + " " + s.discid})
            << s.discid;
        // Every line as received, the "." included, and nothing else.
        EXPECT_EQ(read_file(entry(s)), record_text(s.discid) + ".\n") << s.discid;
        // Several samples share a category, so the directory may hold earlier entries too. Each
        // proper name is an ID of eight digits.
        for (const std::string& name : category_dir(s)) {
            EXPECT_EQ(name.size(), 8u) << "not an entry: " << name;  // no temporary file left
        }
        EXPECT_EQ(conn_->link.is_open(), !is_http()) << s.discid;
        lumo_disc_destroy(disc);
    }
    // Closes the last text link, which lets the server finish its script before wait_done() is
    // asked.
    lumo_destroy(conn_);
    conn_ = nullptr;
    EXPECT_TRUE(server_.wait_done());
    EXPECT_EQ(server_.failures(), std::vector<std::string>{});

    // The server is gone: everything now comes from the cache.
    lumo_conn_t* offline = conn_for(lumo_test::refused_port(), GetParam(), cache_.path());
    for (const Sample& s : kSamples) {
        lumo_disc_t* disc = disc_named(s.category, id_of(s));
        ASSERT_EQ(lumo_read(offline, disc), 1) << s.discid;
        expect_sample(disc, s, std::string("from the cache: ") + s.discid);

        lumo_disc_t* toc = lumo_disc_clone(disc);
        // Without a category the query has to find the record by the table of contents and ID that
        // the read filled in, and must then supply the category itself.
        lumo_disc_set_category(toc, LUMO_CAT_INVALID);
        EXPECT_EQ(lumo_query(offline, toc), 1) << s.discid;
        EXPECT_EQ(lumo_disc_get_category(toc), s.category) << s.discid;
        lumo_disc_destroy(toc);
        lumo_disc_destroy(disc);
    }
    lumo_destroy(offline);
}

// An entry the reader rejects stays until the server's good copy replaces
// it; in cache-only mode the disc is not found.
TEST_P(Read, ServersCopyReplacesAnEntryTheReaderRejects) {
    const Sample& s = kSamples[0];
    // Forty characters are not a complete record, so the reader cannot accept the file.
    const std::string cut = record_text(s.discid).substr(0, 40);
    std::filesystem::create_directories(cache_ / category_word(s.category));
    lumo_test::write_file(entry(s), cut);

    connect_new();
    lumo_cache_only(conn_);
    lumo_disc_t* disc = disc_named(s.category, id_of(s));
    // The damaged entry counts as no entry at all, and as this mode may not ask the server, the
    // outcome is a disc not found.
    EXPECT_EQ(lumo_read(conn_, disc), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_DISC_NOT_FOUND);
    // The rejected file is neither deleted nor changed as long as there is nothing better to put
    // in its place.
    EXPECT_EQ(read_file(entry(s)).value_or(""), cut);
    lumo_disc_destroy(disc);

    serve_once(server_, GetParam(), found_reply(s));
    // A new connection starts with the cache in use but may ask the server, which the cache-only
    // connection could not.
    connect_new();
    disc = disc_named(s.category, id_of(s));
    ASSERT_EQ(lumo_read(conn_, disc), 1);
    expect_sample(disc, s, "from the server");
    EXPECT_EQ(read_file(entry(s)), record_text(s.discid) + ".\n");
    lumo_disc_destroy(disc);
    EXPECT_TRUE(server_.wait_done());
}

TEST_P(Read, ModesDecideBetweenCacheAndServer) {
    const Sample& s = kSamples[3];
    const Sample& other = kSamples[2];  // another record, under the same key
    // A valid record, but of another album. The title therefore tells who answered: "Angels Fall
    // First" comes from the cache, "Once" from the server.
    const std::string stale = record_text(other.discid) + ".\n";
    struct Case {
        const char* name;
        void (*set_mode)(lumo_conn_t*);
        bool is_cached_before;
        // Decides both whether a reply is scripted and how many links the server must have
        // accepted in the end.
        bool asks_server;
        int result;
        const char* title;  // afterwards
        bool is_cached_after;
    };
    // Every mode is tried with and without a stored file. With the cache off, the server is asked
    // even though a file exists, and nothing is written; with it on, a file spares the request; in
    // cache-only mode a missing file ends the read.
    const Case cases[] = {
        {"off, cached", lumo_cache_disable, true, true, 1, s.title, true},
        {"off, not cached", lumo_cache_disable, false, true, 1, s.title, false},
        {"on, cached", lumo_cache_enable, true, false, 1, other.title, true},
        {"on, not cached", lumo_cache_enable, false, true, 1, s.title, true},
        {"only, cached", lumo_cache_only, true, false, 1, other.title, true},
        {"only, not cached", lumo_cache_only, false, false, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        // Each case starts without entries, as the case before may have left one.
        std::filesystem::remove_all(cache_.path() + "/rock");
        if (c.is_cached_before) write_file(entry(s), stale);
        // The server counts links over the whole test, so each case compares with the number
        // before it.
        const std::size_t accepted = server_.accepted();
        if (c.asks_server) serve_once(server_, GetParam(), found_reply(s));
        connect_new();
        c.set_mode(conn_);
        lumo_disc_t* disc = disc_named(s.category, id_of(s));
        EXPECT_EQ(lumo_read(conn_, disc), c.result) << c.name;
        EXPECT_EQ(lumo_errno(conn_), c.result ? LUMO_ERR_OK : LUMO_ERR_DISC_NOT_FOUND) << c.name;
        EXPECT_EQ(text(lumo_disc_get_title(disc)), text(c.title)) << c.name;
        // The link must end before wait_done(), and the null stops connect_new() and TearDown from
        // destroying the connection again.
        lumo_destroy(conn_);
        conn_ = nullptr;
        EXPECT_TRUE(server_.wait_done()) << c.name;
        EXPECT_EQ(server_.accepted(), accepted + (c.asks_server ? 1 : 0)) << c.name;
        // A stored file is never replaced by a read.
        const std::optional<std::string> after = read_file(entry(s));
        EXPECT_EQ(after.has_value(), c.is_cached_after) << c.name;
        // A file that was there before must still be the stale one. Where a read has stored a new
        // file, only its presence is checked here.
        if (after && c.is_cached_before) {
            EXPECT_EQ(*after, stale) << c.name;
        }
        lumo_disc_destroy(disc);
    }
}

TEST_P(Read, CacheOnlyWithoutTheRecordIsDiscNotFound) {
    connect_new();
    lumo_cache_only(conn_);
    lumo_disc_t* disc = disc_named(LUMO_CAT_ROCK, 0x840e160b);
    EXPECT_EQ(lumo_read(conn_, disc), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_DISC_NOT_FOUND);
    // The missing disc was reported without so much as a link to the server.
    EXPECT_EQ(server_.accepted(), 0u);
    lumo_disc_destroy(disc);
}

TEST_P(Read, ResponseCodes) {
    struct Case {
        const char* reply;
        lumo_error_t error;
        bool keeps_text_link;
        // Only 401 goes without an error in the log: a disc the server does not have is an
        // ordinary answer, whereas the others report trouble.
        bool logs_error;
    };
    const Case cases[] = {
        {"401 rock 840e160b No such CD entry in database", LUMO_ERR_DISC_NOT_FOUND, true, false},
        {"402 Server error", LUMO_ERR_SERVER_ERROR, true, true},
        {"403 Database entry is corrupt", LUMO_ERR_SERVER_ERROR, true, true},
        {"409 No handshake", LUMO_ERR_NOT_CONNECTED, false, true},
        {"530 Server error, server timeout", LUMO_ERR_NOT_CONNECTED, false, true},
        {"500 Command syntax error", LUMO_ERR_UNKNOWN, false, true},
    };
    for (const Case& c : cases) {
        serve_once(server_, GetParam(), {c.reply});
        connect_new();
        // Leaves only what the read itself logs for the count below.
        log_.clear();
        lumo_disc_t* disc = disc_named(LUMO_CAT_ROCK, 0x840e160b);
        // A failed read returns 0, not -1 as a failed query does, so the cause can be told only
        // from lumo_errno.
        EXPECT_EQ(lumo_read(conn_, disc), 0) << c.reply;
        EXPECT_EQ(lumo_errno(conn_), c.error) << c.reply;
        // Every refusal, the disc not found too, carries the server's line.
        EXPECT_STREQ(lumo_error_detail(conn_), c.reply);
        EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR) > 0, c.logs_error) << c.reply;
        // After 401, 402 and 403 the text session goes on. After 409, 530 and 500 it is given up.
        EXPECT_EQ(conn_->link.is_open(), c.keeps_text_link && !is_http()) << c.reply;
        EXPECT_FALSE(std::filesystem::exists(cache_ / "rock/840e160b")) << c.reply;
        lumo_disc_destroy(disc);
    }
}

TEST_P(Read, ReplyCutShortLeavesNoCacheFileAndClosesTheLink) {
    const Sample& s = kSamples[3];
    if (is_http()) {
        std::string body;
        for (const std::string& line : first_half(s)) body += line + "\r\n";
        // The HTTP header is complete and promises no length, so the missing "." is the one sign
        // that the record was cut.
        server_.connection()
            .read_http_request()
            .send_raw("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body)
            .close();
    } else {
        server_.connection().greet().expect_prefix("cddb read ").send_lines(first_half(s)).close();
    }
    connect_new();
    lumo_disc_t* disc = disc_named(s.category, id_of(s));
    EXPECT_EQ(lumo_read(conn_, disc), 0);
    // A record cut by the server counts as a bad response. This differs from a cut match list, and
    // also from a read that hits its command time limit, both of which give
    // LUMO_ERR_UNEXPECTED_EOF.
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_INVALID_RESPONSE);
    EXPECT_FALSE(conn_->link.is_open());
    // Neither an entry nor a temporary file may remain, or a later read could be served half a
    // record.
    EXPECT_EQ(category_dir(s), std::vector<std::string>{});
    lumo_disc_destroy(disc);
}

TEST_P(Read, RejectedRecordLeavesNoCacheFile) {
    const Sample& s = kSamples[0];  // three tracks
    std::vector<std::string> reply = found_reply(s);
    // After the last TTITLE line, where a title line is still taken.
    const auto extd = std::find_if(reply.begin(), reply.end(), [](const std::string& line) {
        return line.rfind("EXTD=", 0) == 0;
    });
    // Title lines count from 0, so a disc with three tracks has TTITLE0 to TTITLE2 and number 7
    // fits no track.
    reply.insert(extd, "TTITLE7=No such track");
    serve_once(server_, GetParam(), reply);
    connect_new();
    lumo_disc_t* disc = disc_named(s.category, id_of(s));
    EXPECT_EQ(lumo_read(conn_, disc), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_TRACK_NOT_FOUND);
    EXPECT_EQ(category_dir(s), std::vector<std::string>{});
    // Abandoned in the middle: the rest of it must not meet the next command.
    EXPECT_FALSE(conn_->link.is_open());
    lumo_disc_destroy(disc);
}

// The rest of a reply that came too late must not be taken for the answer
// to the next read on the same connection.
TEST_P(Read, ReadAfterATimeOutGetsItsOwnAnswer) {
    const Sample& late = kSamples[3];
    const Sample& next = kSamples[4];
    std::string rest;
    const std::vector<std::string> whole = found_reply(late);
    // Starts where first_half() stopped, so head and rest together make up the whole reply with no
    // line lost or sent twice.
    for (std::size_t i = first_half(late).size(); i < whole.size(); i++) rest += whole[i] + "\r\n";
    std::string head;
    for (const std::string& line : first_half(late)) head += line + "\r\n";
    if (is_http()) {
        // The second half is sent after a silence of 1.5 s, when the client has already given up
        // on this read.
        server_.connection()
            .read_http_request()
            .send_raw("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + head)
            .stall(std::chrono::milliseconds(1500))
            .send_raw(rest)
            .close();
        server_.connection().http_reply(found_reply(next));
    } else {
        server_.connection()
            .greet()
            .expect_prefix("cddb read ")
            .send_raw(head)
            .stall(std::chrono::milliseconds(1500))
            .send_raw(rest)
            .close();
        // A second link is scripted for text as well, because the first one cannot be used again
        // after the time-out.
        server_.connection()
            .greet()
            .expect_prefix("cddb read ")
            .send_lines(found_reply(next))
            .wait_for_close();
    }
    connect_new();
    lumo_disc_t* first = disc_named(late.category, id_of(late));
    EXPECT_EQ(lumo_read(conn_, first), 0);
    EXPECT_FALSE(conn_->link.is_open());
    EXPECT_FALSE(std::filesystem::exists(entry(late)));

    // The server plays one link at a time: the new one is greeted once the
    // stalled one has ended.
    lumo_set_timeout(conn_, 3);
    lumo_disc_t* second = disc_named(next.category, id_of(next));
    // Nothing here connects again: the read finds its link closed and opens a new one by itself.
    ASSERT_EQ(lumo_read(conn_, second), 1);
    expect_sample(second, next, "the read after the time-out");
    EXPECT_EQ(server_.accepted(), 2u);
    EXPECT_EQ(read_file(entry(next)), record_text(next.discid) + ".\n");
    // The late half must not have been stored under the first disc's key, nor mixed into the
    // second one's entry, which is compared in full above.
    EXPECT_FALSE(std::filesystem::exists(entry(late)));
    lumo_disc_destroy(first);
    lumo_disc_destroy(second);
}

// A record whose lines come one every 0.4 s: its command time limit cuts
// it, which is told as the end of the link, not as a bad record.
TEST_P(Read, CommandTimeLimitEndsADrippingRecord) {
    const Sample& s = kSamples[3];
    const std::vector<std::string> reply = found_reply(s);
    Script& script =
        is_http() ? server_.connection().read_http_request().send_raw("HTTP/1.0 200 OK\r\n\r\n")
                  : server_.connection().greet().expect_prefix("cddb read ");
    // The code line comes after 0.4 s and the first line of the record after 0.8 s, so the limit
    // of 1 s strikes inside the record.
    for (const std::string& line : reply) {
        script.stall(std::chrono::milliseconds(400)).send_line(line);
    }
    connect_new();
    // With 2 s allowed for each wait and 0.4 s between lines, only the limit of 1 s on the whole
    // command can end the read.
    lumo_set_timeout(conn_, 2);
    lumo_set_command_timeout(conn_, 1);
    lumo_disc_t* disc = disc_named(s.category, id_of(s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lumo_read(conn_, disc), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 1.5);
    EXPECT_FALSE(conn_->link.is_open());
    EXPECT_EQ(category_dir(s), std::vector<std::string>{});
    lumo_disc_destroy(disc);
}

TEST(ReadSession, ReadsFollowOneAnotherOnOneTextLink) {
    TempDir cache;
    ScriptServer server;
    // The reference stays with one script, to which the loop below adds a command and its reply
    // for each sample.
    Script& session = server.connection().greet();
    for (const Sample& s : {kSamples[0], kSamples[1], kSamples[2]}) {
        // The whole line is compared, so the reads must arrive in the order of the list.
        session.expect_line("cddb read " + category_word(s.category) + " " + s.discid)
            .send_lines(found_reply(s));
    }
    session.wait_for_close();
    lumo_conn_t* conn = conn_for(server.port(), Transport::kText, cache.path());
    // With the cache off each read has to go to the server, and the directory must stay empty.
    lumo_cache_disable(conn);
    for (const Sample& s : {kSamples[0], kSamples[1], kSamples[2]}) {
        lumo_disc_t* disc = disc_named(s.category, id_of(s));
        EXPECT_EQ(lumo_read(conn, disc), 1) << s.discid;
        expect_sample(disc, s, s.discid);
        lumo_disc_destroy(disc);
    }
    // Each reply was read to its ".", so the next command found the link in step and no new one
    // was needed.
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_TRUE(dir_entries(cache.path()).empty());  // mode off stores nothing
    lumo_destroy(conn);
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

// One connection per thread, all storing the same record into one cache
// directory at once: every read succeeds and the entry is whole.
TEST(ReadThreads, ConnectionsOnThreadsShareOneCacheDirectory) {
    constexpr int kThreads = 4;
    const Sample& s = kSamples[10];
    TempDir cache;
    // One server per thread, as a server plays its links one after another and would make the
    // reads wait for each other. The pointers keep each server in its place while the vector
    // grows.
    std::vector<std::unique_ptr<ScriptServer>> servers;
    for (int i = 0; i < kThreads; i++) {
        servers.push_back(std::make_unique<ScriptServer>());
        serve_once(*servers.back(), Transport::kText, found_reply(s));
    }
    std::atomic<int> read{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        // The index is taken by value because the loop changes it while threads start. The rest is
        // taken by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            lumo_conn_t* conn = conn_for(servers[i]->port(), Transport::kText, cache.path());
            lumo_disc_t* disc = disc_named(s.category, id_of(s));
            // The threads only count their successes; the checks are made after the join. A thread
            // that starts late may find the entry already stored, so the test does not ask whether
            // each server was used.
            if (lumo_read(conn, disc) == 1 && text(lumo_disc_get_title(disc)) == s.title) {
                read++;
            }
            lumo_disc_destroy(disc);
            lumo_destroy(conn);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(read.load(), kThreads);
    EXPECT_EQ(read_file(cache / (category_word(s.category) + "/" + s.discid)),
              record_text(s.discid) + ".\n");
    // One entry and nothing beside it: no thread left a temporary file behind.
    EXPECT_EQ(dir_entries(cache / category_word(s.category)), std::vector<std::string>{s.discid});
}

TEST(ReadOffline, DiscWithoutKeyIsRefusedBeforeCacheAndNetwork) {
    struct Case {
        const char* name;
        // A plain int, so that values outside the table, such as 17 and -3, can be passed.
        int category;
        uint32_t discid;
    };
    const Case cases[] = {
        {"invalid category", LUMO_CAT_INVALID, 0x840e160b},
        {"beyond the table", 17, 0x840e160b},
        {"negative category", -3, 0x840e160b},
        {"disc ID 0", LUMO_CAT_ROCK, 0},
    };
    TempDir cache;
    LogCapture log;
    lumo_conn_t* conn = conn_for(lumo_test::refused_port(), Transport::kText, cache.path());
    for (const Case& c : cases) {
        log.clear();
        lumo_disc_t* disc = disc_named(c.category, c.discid);
        EXPECT_EQ(lumo_read(conn, disc), 0) << c.name;
        // An attempt to connect would have given LUMO_ERR_CONNECT here, since the port refuses
        // connections.
        EXPECT_EQ(lumo_errno(conn), LUMO_ERR_DATA_MISSING) << c.name;
        EXPECT_TRUE(log.has(LUMO_LOG_ERROR, "command data missing")) << c.name;
        // The category word is part of a cache path, so a disc without a valid category has to be
        // refused before the cache is asked. The log shows that the call never came.
        EXPECT_EQ(log.count("lumo_cache_read()"), 0) << c.name;
        lumo_disc_destroy(disc);
    }
    lumo_destroy(conn);
}

}  // namespace
