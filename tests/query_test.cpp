// The query and album commands against the scripted server, over the text
// protocol and over HTTP, and the cache steps before them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cache_support.h"
#include "failing_allocation.h"
#include "lumo/lumo_cache.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_session.h"
#include "cmd_conn.h"
#include "script_server.h"

namespace {

using lumo_test::conn_for;
using lumo_test::disc_from_toc;
using lumo_test::LogCapture;
using lumo_test::Script;
using lumo_test::ScriptServer;
using lumo_test::sent_commands;
using lumo_test::serve_once;
using lumo_test::TempDir;
using lumo_test::text;
using lumo_test::Transport;
using lumo_test::write_file;

// The ID follows from the table of contents. The tracks start at second 2 (150 / 75) and second
// 266 (20000 / 75); their digits add up to 2 + 14 = 16, or 0x10. From second 2 to second 600 is
// 598 seconds, or 0x0256, and there are 2 tracks, which gives 10 0256 02. Change an offset or the
// length and this constant and kQueryLine must change too.
constexpr uint32_t kDiscId = 0x10025602;  // tracks at 150 and 20000, 600 seconds
// The two blanks before 600 are wanted: each offset in the list brings its own trailing blank, and
// one more separates the list from the length.
const char* const kQueryLine = "cddb query 10025602 2 150 20000  600";
const char* const kCallerArtist = "Caller Artist";

// The disc as the caller hands it in: a table of contents and an artist.
lumo_disc_t* caller_disc() {
    lumo_disc_t* disc = disc_from_toc({150, 20000}, 600);
    // The artist lets a test tell a disc that was left alone from one that a match has filled in.
    lumo_disc_set_artist(disc, kCallerArtist);
    return disc;
}

// Walks the rest of the matches and overwrites the disc with each one, so checks on what
// lumo_query itself wrote have to come first. After a successful query the first match is already
// in the disc and is not repeated here; after a failed one the walk starts at the first match that
// was read.
std::vector<std::string> next_titles(lumo_conn_t* conn, lumo_disc_t* disc) {
    std::vector<std::string> titles;
    while (lumo_query_next(conn, disc) == 1) titles.push_back(text(lumo_disc_get_title(disc)));
    return titles;
}

// Each test runs once per transport. A test scripts server_ first, then calls connect_new() and
// runs commands on conn_. Over text several commands can share one link, while over HTTP each
// command takes a link of its own, which is why many scripts and link checks branch on is_http().
class Query : public testing::TestWithParam<Transport> {
  protected:
    void SetUp() override { server_.set_step_timeout(std::chrono::seconds(2)); }
    // Runs before the members are destroyed, so the connection is gone while its server, log
    // capture and cache directory still exist.
    void TearDown() override {
        lumo_disc_destroy(disc_);
        lumo_destroy(conn_);
    }

    // The old connection goes first, so that its link has ended before the next one needs the
    // server. The cache directory stays the same, so entries stored over one connection are seen
    // by the next. On the first call conn_ is still null.
    void connect_new() {
        lumo_destroy(conn_);
        conn_ = conn_for(server_.port(), GetParam(), cache_.path());
    }
    bool is_http() const { return GetParam() == Transport::kHttp; }
    // Looks into the connection itself, so connect_new() must have been called before.
    bool is_link_open() const { return conn_->link.is_open(); }

    TempDir cache_;
    LogCapture log_;
    ScriptServer server_;
    lumo_conn_t* conn_ = nullptr;
    // Built anew for each test, as the test framework makes a new fixture object every time. A
    // test that swaps the disc must destroy the old one and leave the new one here for TearDown.
    lumo_disc_t* disc_ = caller_disc();
};

INSTANTIATE_TEST_SUITE_P(Transports, Query, testing::Values(Transport::kText, Transport::kHttp),
                         lumo_test::transport_name);

// The caller's disc after the command.
struct DiscState {
    int category;
    const char* genre;
    uint32_t discid;
    const char* artist;
    const char* title;
};

// A query that fails or finds nothing must leave the disc like this: no category, genre or title,
// the caller's artist in place, and the ID that belongs to the table of contents.
const DiscState kUnchanged = {LUMO_CAT_INVALID, nullptr, kDiscId, kCallerArtist, nullptr};

// One row of the table below: what the server says and all that the caller can observe afterwards,
// namely the result, the error, the link, the disc and the matches left to walk.
struct Answer {
    const char* name;
    std::vector<std::string> reply;
    bool is_cut;  // the server closes the link right after the reply
    // The number of matches, 0 for a server that knows none, or -1 for a failure.
    int result;
    lumo_error_t error;
    // Holds for the text protocol alone, since over HTTP the link is closed after each command
    // whatever the answer was.
    bool keeps_text_link;
    // The state right after lumo_query, before any further match is fetched. On success it holds
    // the first match.
    DiscState disc;
    // What lumo_query_next still has to give. The full inexact list has T2 and T3 here because T1
    // went into the disc; the cut list has T1 and T2 because the failed query put nothing there.
    std::vector<std::string> next_titles;
    std::string detail;  // PORT: the server's port
};

// Codes 211 and 210 both open a list that runs to a line with a single "."; the outcome is the
// same but for the matches themselves.
const char* const kListHead = "211 Found inexact matches, list follows (until terminating `.')";
const char* const kExactHead = "210 Found exact matches, list follows (until terminating `.')";

// clang-format off
const Answer kAnswers[] = {
    {"exact match", {"200 rock 10025602 Some Artist / Some Title"}, false, 1, LUMO_ERR_OK, true,
     {LUMO_CAT_ROCK, "rock", kDiscId, "Some Artist", "Some Title"}, {}, ""},
    {"exact match, title only", {"200 misc 10025602 Only A Title"}, false, 1, LUMO_ERR_OK, true,
     {LUMO_CAT_MISC, "misc", kDiscId, kCallerArtist, "Only A Title"}, {}, ""},
    {"split at the last separator", {"200 jazz 0a0b0c0d A / B / C"}, false, 1, LUMO_ERR_OK, true,
     {LUMO_CAT_JAZZ, "jazz", 0x0a0b0c0d, "A / B", "C"}, {}, ""},
    {"word outside the table", {"200 latin 0a0b0c0d X / Y"}, false, 1, LUMO_ERR_OK, true,
     {LUMO_CAT_MISC, "latin", 0x0a0b0c0d, "X", "Y"}, {}, ""},
    {"two blanks after the category", {"200 rock  10025602 X / Y"}, false, -1,
     LUMO_ERR_INVALID_RESPONSE, true, kUnchanged, {}, ""},
    {"inexact list",
     {kListHead, "rock 10025602 A1 / T1", "jazz 10025603 A2 / T2", "misc 10025604 T3", "."},
     false, 3, LUMO_ERR_OK, true, {LUMO_CAT_ROCK, "rock", kDiscId, "A1", "T1"}, {"T2", "T3"}, ""},
    {"exact list", {kExactHead, "blues 10025602 A1 / T1", "folk 10025605 A2 / T2", "."},
     false, 2, LUMO_ERR_OK, true, {LUMO_CAT_BLUES, "blues", kDiscId, "A1", "T1"}, {"T2"}, ""},
    {"empty list", {kListHead, "."}, false, -1, LUMO_ERR_INVALID_RESPONSE, true, kUnchanged, {},
     ""},
    {"list cut by the server", {kListHead, "rock 10025602 A1 / T1", "jazz 10025603 A2 / T2"},
     true, -1, LUMO_ERR_UNEXPECTED_EOF, false, kUnchanged, {"T1", "T2"},
     "127.0.0.1 port PORT closed the connection"},
    {"cut before any match", {kListHead}, true, -1, LUMO_ERR_UNEXPECTED_EOF, false, kUnchanged,
     {}, "127.0.0.1 port PORT closed the connection"},
    {"no match", {"202 No match found"}, false, 0, LUMO_ERR_OK, true, kUnchanged, {}, ""},
    {"403", {"403 Database entry is corrupt"}, false, -1, LUMO_ERR_SERVER_ERROR, true,
     kUnchanged, {}, "403 Database entry is corrupt"},
    {"409", {"409 No handshake"}, false, -1, LUMO_ERR_NOT_CONNECTED, false, kUnchanged, {},
     "409 No handshake"},
    {"530", {"530 Server error, server timeout"}, false, -1, LUMO_ERR_NOT_CONNECTED, false,
     kUnchanged, {}, "530 Server error, server timeout"},
    {"500, an unknown code", {"500 Command syntax error"}, false, -1, LUMO_ERR_UNKNOWN, false,
     kUnchanged, {}, "500 Command syntax error"},
    {"no response code", {"hello there"}, false, -1, LUMO_ERR_INVALID_RESPONSE, false,
     kUnchanged, {}, "hello there"},
};
// clang-format on

TEST_P(Query, ServerAnswersAndTheirOutcome) {
    // Each row uses exactly one connection, so this index picks out the commands that belong to
    // the current row.
    std::size_t link = 0;
    for (const Answer& a : kAnswers) {
        // Over text the server has to close right after the lines to cut the list. Over HTTP
        // serve_once will do, because a body that ends without the "." is a cut list already.
        if (a.is_cut && !is_http()) {
            server_.connection().greet().expect_prefix("cddb ").send_lines(a.reply).close();
        } else {
            serve_once(server_, GetParam(), a.reply);
        }
        connect_new();
        lumo_disc_destroy(disc_);
        // With a new disc per row, the category, genre or title written by one row cannot pass for
        // the result of the next.
        disc_ = caller_disc();

        EXPECT_EQ(lumo_query(conn_, disc_), a.result) << a.name;
        EXPECT_EQ(lumo_errno(conn_), a.error) << a.name;
        std::string detail = a.detail;
        // The port is known only at run time, so the table holds a placeholder of four characters
        // that is swapped here.
        if (detail.find("PORT") != std::string::npos) {
            detail.replace(detail.find("PORT"), 4, std::to_string(server_.port()));
        }
        EXPECT_EQ(std::string(lumo_error_detail(conn_)), detail) << a.name;
        // Comparing the whole vector also shows that the query was sent once and that nothing else
        // went out with it.
        EXPECT_EQ(sent_commands(server_, GetParam(), link++), std::vector<std::string>{kQueryLine})
            << a.name;
        // Over text the link survives success, 202, 403 and a malformed match line, all of which
        // leave both ends in step. It is closed after 409, 530, 500, a line without a code and a
        // cut list.
        EXPECT_EQ(is_link_open(), a.keeps_text_link && !is_http()) << a.name;
        EXPECT_EQ(lumo_disc_get_category(disc_), a.disc.category) << a.name;
        // Both sides pass through text() because kUnchanged has null pointers for the genre and
        // the title.
        EXPECT_EQ(text(lumo_disc_get_genre(disc_)), text(a.disc.genre)) << a.name;
        EXPECT_EQ(lumo_disc_get_discid(disc_), a.disc.discid) << a.name;
        EXPECT_EQ(text(lumo_disc_get_artist(disc_)), text(a.disc.artist)) << a.name;
        EXPECT_EQ(text(lumo_disc_get_title(disc_)), text(a.disc.title)) << a.name;
        // Must come after the checks on the disc, which this walk overwrites.
        EXPECT_EQ(next_titles(conn_, disc_), a.next_titles) << a.name;
        // Running out of matches sets its own error, also after a query that failed with another
        // one. The query's error therefore has to be checked before the walk.
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_DISC_NOT_FOUND) << a.name;
    }
    // The server's last script can finish once the client has closed its link, so this comes
    // before wait_done(). The null keeps TearDown from destroying the connection a second time.
    lumo_destroy(conn_);
    conn_ = nullptr;
    EXPECT_TRUE(server_.wait_done());
    EXPECT_EQ(server_.failures(), std::vector<std::string>{});
}

// Two matches, then silence: the time-out cuts the list, which is then no
// answer, but what was read can still be walked.
TEST_P(Query, ListThatStopsFailsAndKeepsWhatWasRead) {
    const std::vector<std::string> head = {kListHead, "rock 10025602 A1 / T1",
                                           "jazz 10025603 A2 / T2"};
    if (is_http()) {
        std::string body;
        for (const std::string& line : head) body += line + "\r\n";
        // The reply is sent raw because the link must stay open behind it; an end of the body
        // would be a cut list and not a silence. The stall of 1.5 s outlasts the client's time-out
        // of 1 s.
        server_.connection()
            .read_http_request()
            .send_raw("HTTP/1.0 200 OK\r\n\r\n" + body)
            .stall(std::chrono::milliseconds(1500));
    } else {
        server_.connection()
            .greet()
            .expect_prefix("cddb query ")
            .send_lines(head)
            .stall(std::chrono::milliseconds(1500));
    }
    connect_new();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lumo_query(conn_, disc_), -1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The same error as for a link the server closed. The detail text is what tells the two apart.
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_EQ(std::string(lumo_error_detail(conn_)),
              "no answer from 127.0.0.1 port " + std::to_string(server_.port()) + " within 1 s");
    EXPECT_GE(seconds, 0.9);
    // Less than the server's stall, so it was the client's own time-out that ended the wait. The
    // lower bound of 0.9 s leaves a little room for timer precision.
    EXPECT_LT(seconds, 1.5);
    // Closed over text as well, since the late rest of this list could otherwise be read as the
    // answer to the next command.
    EXPECT_FALSE(is_link_open());
    EXPECT_EQ(text(lumo_disc_get_artist(disc_)), kCallerArtist);
    EXPECT_EQ(next_titles(conn_, disc_), (std::vector<std::string>{"T1", "T2"}));
    // The walk goes one way: matches that were handed out do not come back.
    EXPECT_EQ(next_titles(conn_, disc_), std::vector<std::string>{});
}

// A list whose lines come one every 0.4 s: no wait reaches the time-out.
Script& dripping_list(ScriptServer& server, bool is_http, int lines) {
    // The head goes out at once and only the match lines are slow. With n lines the list takes n
    // times 0.4 s: 4 s for ten lines, 1.2 s for three.
    Script& script =
        is_http ? server.connection().read_http_request().send_raw(
                      std::string("HTTP/1.0 200 OK\r\n\r\n") + kListHead + "\r\n")
                : server.connection().greet().expect_prefix("cddb query ").send_line(kListHead);
    for (int i = 0; i < lines; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "rock %08x Artist / T%d", 0x10025602u + i, i);
        // The pause comes before the line, so match T0 arrives after 0.4 s, T1 after 0.8 s and T2
        // after 1.2 s.
        script.stall(std::chrono::milliseconds(400)).send_line(line);
    }
    return script.send_line(".");
}

TEST_P(Query, CommandTimeLimitEndsADrippingList) {
    dripping_list(server_, is_http(), 10);
    connect_new();
    // Longer than the 0.4 s between two lines, so the wait for a single line cannot run out and
    // the limit on the whole command is what ends the query.
    lumo_set_timeout(conn_, 2);
    lumo_set_command_timeout(conn_, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lumo_query(conn_, disc_), -1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_STREQ(lumo_error_detail(conn_), "command took longer than its limit of 1 s");
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 1.5);
    EXPECT_FALSE(is_link_open());
    // The deadline must go with its command, or it would lie in the past and cut the next one at
    // once.
    EXPECT_FALSE(conn_->command_end);
    // The matches that came in time stay.
    const std::vector<std::string> read = next_titles(conn_, disc_);
    // Two matches are due, at 0.4 s and 0.8 s, before the limit of 1 s. One to three are accepted
    // so that a slow machine does not fail the test.
    EXPECT_GE(read.size(), 1u);
    EXPECT_LE(read.size(), 3u);
    EXPECT_TRUE(log_.has(LUMO_LOG_WARN, "command took longer than its limit of 1 s"));
}

TEST_P(Query, NoCommandTimeLimitWaitsForTheWholeList) {
    dripping_list(server_, is_http(), 3);
    connect_new();
    lumo_set_timeout(conn_, 2);
    // Zero turns the limit off. The list takes 1.2 s, longer than the limit of 1 s that ended the
    // query in the test before.
    lumo_set_command_timeout(conn_, 0);
    EXPECT_EQ(lumo_query(conn_, disc_), 3);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK);
    // T0 went into the disc with the query itself, so two of the three matches are left.
    EXPECT_EQ(next_titles(conn_, disc_), (std::vector<std::string>{"T1", "T2"}));
}

TEST_P(Query, AlbumListCutShortFailsAndKeepsWhatWasRead) {
    if (is_http()) {
        // The "." is left out on purpose; the end of the body then comes before the end of the
        // list.
        server_.connection().http_reply({kListHead, "rock 840e160b Nightwish / Once"});
    } else {
        server_.connection()
            .greet()
            .expect_prefix("cddb album ")
            .send_lines({kListHead, "rock 840e160b Nightwish / Once"})
            .close();
    }
    connect_new();
    lumo_disc_set_title(disc_, "Once");
    EXPECT_EQ(lumo_album(conn_, disc_), -1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_UNEXPECTED_EOF);
    // The failed command wrote nothing into the disc, so the one match that was read is still
    // first in line here.
    EXPECT_EQ(lumo_album_next(conn_, disc_), 1);
    EXPECT_EQ(lumo_disc_get_discid(disc_), 0x840e160bu);
    EXPECT_EQ(lumo_album_next(conn_, disc_), 0);
}

TEST_P(Query, MatchLineFailingMidListKeepsTheSessionInStep) {
    // The third line has two blanks after the category and is refused. The lines behind it are
    // well-formed, so the test can tell whether they were read off the link.
    const std::vector<std::string> bad_list = {
        kListHead, "rock 0a0b0c0d A / B", "rock  0a0b0c0e two blanks", "jazz 0a0b0c0e C / D", "."};
    if (is_http()) {
        server_.connection().http_reply(bad_list);
        server_.connection().http_reply({"202 No match found"});
    } else {
        // Both queries run over one link. If the client stopped at the bad line, "jazz 0a0b0c0e C
        // / D" would be waiting where the second query expects its code line.
        server_.connection()
            .greet()
            .expect_prefix("cddb query ")
            .send_lines(bad_list)
            .expect_prefix("cddb query ")
            .send_line("202 No match found")
            .wait_for_close();
    }
    connect_new();
    EXPECT_EQ(lumo_query(conn_, disc_), -1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_INVALID_RESPONSE);
    // The good line behind the bad one is read to clear the link but is not kept as a match.
    EXPECT_EQ(static_cast<int>(conn_->matches.size()), 1);  // what was read before stays
    EXPECT_EQ(lumo_disc_get_category(disc_), LUMO_CAT_INVALID);
    EXPECT_EQ(text(lumo_disc_get_artist(disc_)), kCallerArtist);
    EXPECT_EQ(is_link_open(), !is_http());

    EXPECT_EQ(lumo_query(conn_, disc_), 0);  // its own answer, not the old list's rest
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK);
    // One accepted link over text shows that the session was kept and not quietly replaced by a
    // new one.
    EXPECT_EQ(server_.accepted(), is_http() ? 2u : 1u);
    EXPECT_EQ(server_.failures(), std::vector<std::string>{});
}

// A match line longer than the line buffer comes in pieces; a rest that
// starts with "." is no end of the list, or the list's true end would be
// read as the answer to the next command.
TEST(QueryLongLine, RestOfALongMatchLineIsNoEndOfTheList) {
    constexpr unsigned kLineSize = 80;
    std::string long_match = "rock 0a0b0c0d Artist / Title";
    // The text so far has 28 characters, so 51 times "x" brings it to 79, which with the
    // terminator fills the buffer of 80. The next piece then begins with ". Vol. 2".
    long_match += std::string(kLineSize - 1 - long_match.size(), 'x') + ". Vol. 2";
    TempDir cache;
    LogCapture log;
    ScriptServer server;
    server.set_step_timeout(std::chrono::seconds(2));
    server.connection()
        .greet()
        .expect_prefix("cddb query ")
        .send_lines({kListHead, long_match, "jazz 0a0b0c0e C / D", "."})
        .expect_prefix("cddb query ")
        .send_line("202 No match found")
        .wait_for_close();
    lumo_conn_t* conn = conn_for(server.port(), Transport::kText, cache.path());
    ASSERT_EQ(lumo_connect(conn), 1);
    // Set once connected: the greeting is longer than the lines tested.
    lumo_set_buf_size(conn, kLineSize);
    lumo_disc_t* disc = caller_disc();
    EXPECT_EQ(lumo_query(conn, disc), -1);
    // A match line that does not fit makes the query fail; it is not accepted in shortened form.
    EXPECT_EQ(lumo_errno(conn), LUMO_ERR_INVALID_RESPONSE);
    EXPECT_TRUE(conn->link.is_open());
    EXPECT_EQ(lumo_query(conn, disc), 0);  // its own answer, not the old list's rest
    EXPECT_EQ(lumo_errno(conn), LUMO_ERR_OK);
    lumo_disc_destroy(disc);
    lumo_destroy(conn);
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

TEST_P(Query, ListIsCappedAtTenThousandMatches) {
    // Builds a complete list with the given number of matches, from its head to the ".", with IDs
    // that count up so that no two lines are alike.
    const auto list_of = [](int count) {
        std::vector<std::string> lines = {kListHead};
        for (int i = 0; i < count; i++) {
            char line[64];
            std::snprintf(line, sizeof line, "rock %08x Artist / Title %d", 0x10000000u + i, i);
            lines.push_back(line);
        }
        lines.push_back(".");
        return lines;
    };
    if (is_http()) {
        server_.connection().http_reply(list_of(10000));
        server_.connection().http_reply(list_of(10001));
        server_.connection().http_reply({"202 No match found"});
    } else {
        server_.connection()
            .greet()
            .expect_prefix("cddb query ")
            .send_lines(list_of(10000))
            .expect_prefix("cddb query ")
            .send_lines(list_of(10001))
            .expect_prefix("cddb query ")
            .send_line("202 No match found")
            .wait_for_close();
    }
    connect_new();
    // Exactly at the cap the list is still accepted; one match more makes the next query fail.
    EXPECT_EQ(lumo_query(conn_, disc_), 10000);
    EXPECT_EQ(lumo_query(conn_, disc_), -1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_INVALID_RESPONSE);
    // The matches up to the cap are kept, as they are after other failures in the middle of a
    // list.
    EXPECT_EQ(static_cast<int>(conn_->matches.size()), 10000);
    // Succeeds on the same text link only if the surplus match and the "." were read off before
    // the query above gave up.
    EXPECT_EQ(lumo_query(conn_, disc_), 0);
    EXPECT_EQ(server_.accepted(), is_http() ? 3u : 1u);
}

// The heap in use, or 0 where the allocator does not tell (sanitizers).
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    // glibc counts large blocks that it maps separately in hblkhd and not in uordblks, so a big
    // array of matches could go unseen without the second term.
    return info.uordblks + info.hblkhd;
}

// A match keeps what a match line has, not a copy of the caller's disc:
// 10,000 matches of a 99-track disc with titled tracks stay small.
TEST_P(Query, TenThousandMatchesOfALongDiscStaySmall) {
    lumo_disc_destroy(disc_);
    disc_ = lumo_disc_new();
    for (int i = 0; i < 99; ++i) {
        lumo_track_t* track = lumo_track_new();
        // The tracks are 4500 frames, or 60 seconds, apart. The last one starts at frame 441150,
        // second 5882, which is inside the length of 6000 seconds.
        lumo_track_set_frame_offset(track, 150 + i * 4500);
        // The titles alone make up 99 * 200 = 19,800 bytes per disc. Ten thousand copies would
        // take about 198 MB, far above the limit checked below.
        lumo_track_set_title(track, std::string(200, 't').c_str());
        lumo_disc_add_track(disc_, track);
    }
    lumo_disc_set_length(disc_, 6000);
    std::vector<std::string> lines = {kListHead};
    for (int i = 0; i < 10000; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "rock %08x Artist / Title %d", 0x10000000u + i, i);
        lines.push_back(line);
    }
    lines.push_back(".");
    if (is_http()) {
        server_.connection().http_reply(lines);
    } else {
        server_.connection()
            .greet()
            .expect_prefix("cddb query ")
            .send_lines(lines)
            .wait_for_close();
    }
    connect_new();
    // Taken after the list is built and the connection made, so the difference is mostly what the
    // query keeps.
    const std::size_t before = heap_in_use();
    ASSERT_EQ(lumo_query(conn_, disc_), 10000);
    const std::size_t after = heap_in_use();
    if (before == 0 && after == 0) GTEST_SKIP() << "the allocator tells no heap size";
    // The limit is 16 MiB, about 1,677 bytes per match. Taking the smaller value keeps the
    // unsigned subtraction from wrapping around when the heap has shrunk in the meantime.
    EXPECT_LT(after - std::min(before, after), std::size_t{16} << 20);
    // The first match went into the caller's disc without touching its tracks.
    EXPECT_EQ(lumo_disc_get_track_count(disc_), 99);
    EXPECT_EQ(text(lumo_disc_get_title(disc_)), "Title 0");
    ASSERT_EQ(lumo_query_next(conn_, disc_), 1);
    EXPECT_EQ(text(lumo_disc_get_title(disc_)), "Title 1");
    EXPECT_EQ(lumo_disc_get_discid(disc_), 0x10000001u);
}

TEST_P(Query, AlbumSendsArtistAndTitle) {
    struct Case {
        const char* name;
        const char* artist;
        const char* title;
        const char* command;
    };
    // The separator is sent even when one side is missing. Without an artist there are two blanks
    // before the slash, and without a title the command ends in a blank.
    const Case cases[] = {
        {"both", "Nightwish", "Once", "cddb album Nightwish / Once"},
        {"only a title", nullptr, "Once", "cddb album  / Once"},
        {"only an artist", "Nightwish", nullptr, "cddb album Nightwish / "},
    };
    std::size_t link = 0;
    for (const Case& c : cases) {
        serve_once(
            server_, GetParam(),
            {kListHead, "rock 840e160b Nightwish / Once", "misc 840e160c Nightwish / Once 2", "."});
        connect_new();
        // The fixture's disc has an artist already, which would spoil the case with only a title.
        lumo_disc_t* disc = lumo_disc_new();
        lumo_disc_set_artist(disc, c.artist);
        lumo_disc_set_title(disc, c.title);
        EXPECT_EQ(lumo_album(conn_, disc), 2) << c.name;
        EXPECT_EQ(sent_commands(server_, GetParam(), link++), std::vector<std::string>{c.command})
            << c.name;
        EXPECT_EQ(lumo_disc_get_discid(disc), 0x840e160bu) << c.name;
        // Drops what lumo_album logged, so that the line looked for below must come from
        // lumo_album_next.
        log_.clear();
        EXPECT_EQ(lumo_album_next(conn_, disc), 1) << c.name;
        EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "lumo_album_next() ->")) << c.name;
        EXPECT_EQ(text(lumo_disc_get_title(disc)), "Once 2") << c.name;
        EXPECT_EQ(lumo_album_next(conn_, disc), 0) << c.name;
        lumo_disc_destroy(disc);
    }
}

TEST_P(Query, AlbumUnknownToTheServer) {
    serve_once(server_, GetParam(), {"500 Unrecognized command."});
    connect_new();
    lumo_disc_set_title(disc_, "Once");
    // A server without this command answers 500. The client has no special case for it: the error
    // is the general one, and the server's line is kept as the detail.
    EXPECT_EQ(lumo_album(conn_, disc_), -1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_UNKNOWN);
    EXPECT_STREQ(lumo_error_str(lumo_errno(conn_)), "problem unknown");
    EXPECT_STREQ(lumo_error_detail(conn_), "500 Unrecognized command.");
    EXPECT_FALSE(is_link_open());
}

// The caller's texts are in the caller's character set already; only
// what the server sent is converted.
TEST_P(Query, ConvertsOnlyTheServersTexts) {
    serve_once(server_, GetParam(), {"200 misc 10025602 Tr\xc3\xa4ume"});
    connect_new();
    ASSERT_EQ(lumo_set_charset(conn_, "ISO-8859-1"), 1);
    // A lone 0xe9 is Latin-1 and not valid UTF-8, so treating this artist as server text would
    // damage it. The reply has no artist, which is why the caller's must survive.
    lumo_disc_set_artist(disc_, "Caf\xe9");
    EXPECT_EQ(lumo_query(conn_, disc_), 1);
    // The two UTF-8 bytes c3 a4 have become the single Latin-1 byte e4.
    EXPECT_EQ(text(lumo_disc_get_title(disc_)), "Tr\xe4ume");
    EXPECT_EQ(text(lumo_disc_get_artist(disc_)), "Caf\xe9");
}

// ------------------------------------------------ before the network

class QueryOffline : public testing::Test {
  protected:
    void SetUp() override {
        // Connections to this port are refused, so a command that does try the network fails
        // quickly and with an error of its own.
        conn_ = conn_for(lumo_test::refused_port(), Transport::kText, cache_.path());
    }
    void TearDown() override {
        lumo_disc_destroy(disc_);
        lumo_destroy(conn_);
    }

    TempDir cache_;
    LogCapture log_;
    lumo_conn_t* conn_ = nullptr;
    lumo_disc_t* disc_ = caller_disc();
};

// An attempt to reach the server would fail with LUMO_ERR_CONNECT; any
// other outcome shows that no attempt was made.
TEST_F(QueryOffline, RefusedDiscsNeverReachTheNetwork) {
    struct Case {
        const char* name;
        // The loop below destroys each disc after its case.
        lumo_disc_t* disc;
        lumo_error_t error;
    };
    lumo_disc_t* no_tracks = lumo_disc_new();
    lumo_disc_set_length(no_tracks, 600);
    lumo_disc_t* no_length = disc_from_toc({150, 20000}, 0);
    lumo_disc_t* unknown_offset = disc_from_toc({150, -1}, 600);
    const Case cases[] = {
        {"no tracks", no_tracks, LUMO_ERR_DATA_MISSING},
        {"no length", no_length, LUMO_ERR_DATA_MISSING},
        {"a frame offset of -1", unknown_offset, LUMO_ERR_DATA_MISSING},
    };
    for (const Case& c : cases) {
        log_.clear();
        EXPECT_EQ(lumo_query(conn_, c.disc), -1) << c.name;
        EXPECT_EQ(lumo_errno(conn_), c.error) << c.name;
        EXPECT_TRUE(log_.has(LUMO_LOG_ERROR, "command data missing")) << c.name;
        lumo_disc_destroy(c.disc);
    }
    // An album search needs an artist or a title, and this disc has neither.
    lumo_disc_t* nothing = lumo_disc_new();
    EXPECT_EQ(lumo_album(conn_, nothing), -1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_DATA_MISSING);
    lumo_disc_destroy(nothing);
}

TEST_F(QueryOffline, OffsetListMustStayBelowTheLineSize) {
    // Leaves the cache lookup out, so that both outcomes come from building the query line and
    // sending it.
    lumo_cache_disable(conn_);
    lumo_set_buf_size(conn_, 16);
    // The list "150 20000 40000 " has 16 characters with its trailing blank, just as many as the
    // line size, and the limit is strict.
    lumo_disc_t* three = disc_from_toc({150, 20000, 40000}, 900);
    EXPECT_EQ(lumo_query(conn_, three), -1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_LINE_SIZE);
    EXPECT_TRUE(log_.has(LUMO_LOG_CRITICAL, "internal buffer too small"));
    lumo_disc_destroy(three);

    // "150 20000 " is 10 characters: the list fits, so the server is asked.
    EXPECT_EQ(lumo_query(conn_, disc_), -1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_CONNECT);
}

TEST_F(QueryOffline, CachedDiscIsAnsweredWithoutTheNetwork) {
    // The record belongs to another sample disc. The lookup goes by category directory and ID in
    // the file name, so it is found under this key all the same.
    write_file(cache_ / "rock/10025602", lumo_test::record_text("12025d03"));
    // An old error is planted so that the check below shows that a hit in the cache resets it.
    conn_->errnum = LUMO_ERR_UNKNOWN;
    EXPECT_EQ(lumo_query(conn_, disc_), 1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK);
    EXPECT_EQ(lumo_disc_get_category(disc_), LUMO_CAT_ROCK);
    EXPECT_EQ(lumo_query_next(conn_, disc_), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_DISC_NOT_FOUND);
    EXPECT_EQ(lumo_query(conn_, disc_), 1);  // now from the table
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...entry found in memory"));
}

TEST_F(QueryOffline, CacheOnlyModeWithoutTheDiscSendsNothing) {
    lumo_cache_only(conn_);
    // Zero and not -1: in this mode a missing disc is a normal outcome, and it is not logged as an
    // error either.
    EXPECT_EQ(lumo_query(conn_, disc_), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_DISC_NOT_FOUND);
    EXPECT_EQ(lumo_album(conn_, disc_), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_DISC_NOT_FOUND);
    EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR), 0);
}

TEST_F(QueryOffline, ServerThatCannotBeReached) {
    EXPECT_EQ(lumo_query(conn_, disc_), -1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_CONNECT);
    const std::string port = std::to_string(lumo_get_server_port(conn_));
    EXPECT_EQ(std::string(lumo_error_detail(conn_)),
              "connect to 127.0.0.1 port " + port + ": Connection refused");
    EXPECT_FALSE(conn_->link.is_open());
}

// Every allocation on the way to the network fails in turn; each failure
// is reported as such, and nothing crashes or goes out half-built.
extern "C" void drop_log(lumo_log_level_t, const char*) {}

TEST(QueryMemory, AllocationFailuresAreReportedAsOutOfMemory) {
    // A handler that allocates nothing, so only the library's own
    // allocations are counted.
    const lumo_log_handler_t previous = lumo_log_set_handler(drop_log);
    TempDir cache;
    lumo_conn_t* conn = conn_for(lumo_test::refused_port(), Transport::kText, cache.path());
    lumo_cache_disable(conn);
    lumo_disc_t* disc = lumo_disc_new();
    for (int32_t i = 0; i < 30; i++) {  // an offset list too long for a string's own room
        lumo_track_t* track = lumo_track_new();
        lumo_track_set_frame_offset(track, 150 + 20000 * i);
        lumo_disc_add_track(disc, track);
    }
    lumo_disc_set_length(disc, 9000);
    int failed = 0;
    for (int allocations = 0; allocations < 100; allocations++) {
        // The count grows by one per pass, so the failure moves on through the query one
        // allocation at a time.
        lumo_test::FailingAllocation failing(allocations);
        const int result = lumo_query(conn, disc);
        // The query got by without reaching the failing allocation, so every earlier one has had
        // its turn. What is left is the plain refusal by the port.
        if (!failing.has_failed()) {
            EXPECT_EQ(lumo_errno(conn), LUMO_ERR_CONNECT);
            break;
        }
        failed++;
        EXPECT_EQ(result, -1) << allocations;
        EXPECT_EQ(lumo_errno(conn), LUMO_ERR_OUT_OF_MEMORY) << allocations;
    }
    // Guards against a loop that ends on its first pass and has tested nothing.
    EXPECT_GT(failed, 0);
    lumo_disc_destroy(disc);
    lumo_destroy(conn);
    // The handler is shared by the whole process, so later tests would lose their log if it were
    // not put back.
    lumo_log_set_handler(previous);
}

}  // namespace
