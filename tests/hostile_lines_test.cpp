// Lines built to break where a reader with a fixed line buffer would cut
// them (the default 1024 bytes hold a line of 1023 and its line end): a
// line is taken whole or refused whole, never read as two, and only a
// line that is exactly "." ends a list. Public C API only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache_support.h"
#include "lumo/lumo_cache.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_session.h"
#include "lumo/lumo_site.h"
#include "lumo/lumo_track.h"
#include "net_support.h"
#include "script_server.h"

namespace {

using lumo_test::conn_for;
using lumo_test::LogCapture;
using lumo_test::ScriptServer;
using lumo_test::TempDir;
using lumo_test::text;
using lumo_test::Transport;
using Lines = std::vector<std::string>;

// The longest line the default line buffer holds with its line end.
constexpr std::size_t kBufferLine = 1023;

const char kListHead[] = "211 Found inexact matches, list follows (until terminating `.')";
const char kMatchStart[] = "rock 0a0b0c0d Long Artist / ";
const char kSecondMatch[] = "misc 0a0b0c0e Other / Match";

using Conn = lumo_test::ConnPtr;
struct DiscFree {
    void operator()(lumo_disc_t* disc) const noexcept { lumo_disc_destroy(disc); }
};
using Disc = std::unique_ptr<lumo_disc_t, DiscFree>;

// A match line of exactly length bytes, its title padded out.
std::string match_line(std::size_t length) {
    std::string line = kMatchStart;
    return line + std::string(length - line.size(), 't');
}

Disc query_disc() { return Disc(lumo_test::disc_from_toc({150, 20000}, 600)); }

class HostileLines : public testing::TestWithParam<Transport> {
  protected:
    bool is_http() const { return GetParam() == Transport::kHttp; }

    // The reply to a query, each line ended by end, then "no match" to
    // the next one: over the text protocol on the same link, over HTTP
    // as a second request.
    void serve_query_then_no_match(ScriptServer& server, const Lines& reply,
                                   const std::string& end = "\r\n") const {
        std::string bytes;
        for (const std::string& line : reply) bytes += line + end;
        if (is_http()) {
            server.connection()
                .read_http_request()
                .send_raw("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + bytes)
                .close();
            server.connection().http_reply({"202 No match found"});
            return;
        }
        server.connection()
            .greet()
            .expect_prefix("cddb query ")
            .send_raw(bytes)
            .expect_prefix("cddb query ")
            .send_line("202 No match found")
            .wait_for_close();
    }

    // The next query gets its own answer, not the rest of the last one,
    // and over the text protocol on the same link.
    void expect_in_step(ScriptServer& server, lumo_conn_t* conn, const std::string& name) const {
        Disc disc = query_disc();
        EXPECT_EQ(lumo_query(conn, disc.get()), 0) << name;
        EXPECT_EQ(lumo_errno(conn), LUMO_ERR_OK) << name;
        EXPECT_EQ(server.accepted(), is_http() ? 2u : 1u) << name;
    }

    TempDir cache_;
    LogCapture log_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HostileLines,
                         testing::Values(Transport::kText, Transport::kHttp),
                         lumo_test::transport_name);

// What lies beyond the buffer's cut must not be parsed as a match of its own.
TEST_P(HostileLines, LongMatchLineForgesNoSecondMatch) {
    const std::string line = match_line(kBufferLine) + "jazz deadbeef Forged / Entry";
    ScriptServer server;
    serve_query_then_no_match(server, {kListHead, line, kSecondMatch, "."});
    Conn conn(conn_for(server.port(), GetParam(), cache_.path()));
    Disc disc = query_disc();
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), -1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID_RESPONSE);
    EXPECT_NE(lumo_disc_get_discid(disc.get()), 0xdeadbeefu);
    for (int i = 0; i < 4 && lumo_query_next(conn.get(), disc.get()) == 1; ++i) {
        EXPECT_NE(lumo_disc_get_discid(disc.get()), 0xdeadbeefu) << i;
    }
    expect_in_step(server, conn.get(), "after the long line");
    conn.reset();
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), Lines{});
}

TEST_P(HostileLines, MatchLineThatFillsTheBufferIsTakenOneMoreIsRefused) {
    struct Case {
        std::size_t length;  // without the line end
        const char* end;
        int result;
        lumo_error_t error;
    };
    // Whatever the line end, the line alone counts.
    const Case cases[] = {
        {kBufferLine - 1, "\n", 2, LUMO_ERR_OK},
        {kBufferLine, "\n", 2, LUMO_ERR_OK},
        {kBufferLine + 1, "\n", -1, LUMO_ERR_INVALID_RESPONSE},
        {kBufferLine - 1, "\r\n", 2, LUMO_ERR_OK},
        {kBufferLine, "\r\n", 2, LUMO_ERR_OK},
        {kBufferLine + 1, "\r\n", -1, LUMO_ERR_INVALID_RESPONSE},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.length) + " bytes and " + (std::strlen(c.end) == 1 ? "LF" : "CR LF");
        const std::string line = match_line(c.length);
        ScriptServer server;
        serve_query_then_no_match(server, {kListHead, line, kSecondMatch, "."}, c.end);
        Conn conn(conn_for(server.port(), GetParam(), cache_.path()));
        Disc disc = query_disc();
        EXPECT_EQ(lumo_query(conn.get(), disc.get()), c.result) << name;
        EXPECT_EQ(lumo_errno(conn.get()), c.error) << name;
        if (c.result > 0) {
            EXPECT_EQ(lumo_disc_get_category(disc.get()), LUMO_CAT_ROCK) << name;
            EXPECT_EQ(lumo_disc_get_discid(disc.get()), 0x0a0b0c0du) << name;
            EXPECT_EQ(text(lumo_disc_get_artist(disc.get())), "Long Artist") << name;
            EXPECT_EQ(text(lumo_disc_get_title(disc.get())), line.substr(std::strlen(kMatchStart)))
                << name;
            EXPECT_EQ(lumo_query_next(conn.get(), disc.get()), 1) << name;
            EXPECT_EQ(text(lumo_disc_get_title(disc.get())), "Match") << name;
        }
        expect_in_step(server, conn.get(), name);
        conn.reset();
        EXPECT_TRUE(server.wait_done()) << name;
        EXPECT_EQ(server.failures(), Lines{}) << name;
    }
}

// A title line that fills the buffer and runs on into "EXTD=...": one
// title, no extended data, and the cache holds the line as it came. The
// last title line, so that a cut would put the forged EXTD just before
// the record's own.
TEST_P(HostileLines, TitleLineRunningIntoAnExtdLineIsOneTitle) {
    const std::string title_key = "TTITLE2=";
    const std::string value = std::string(kBufferLine - title_key.size(), 'T') + "EXTD=Forged ext";
    Lines reply = {"210 misc 12025d03 CD database entry follows"};
    std::string record;
    for (const std::string& line : lumo_test::record_lines("12025d03")) {
        const bool is_last_title = line.rfind(title_key, 0) == 0;
        reply.push_back(is_last_title ? title_key + value : line);
        record += reply.back() + "\n";
    }
    reply.push_back(".");
    ScriptServer server;
    lumo_test::serve_once(server, GetParam(), reply);
    Conn conn(conn_for(server.port(), GetParam(), cache_.path()));
    lumo_cache_enable(conn.get());
    Disc disc(lumo_disc_new());
    lumo_disc_set_category(disc.get(), LUMO_CAT_MISC);
    lumo_disc_set_discid(disc.get(), 0x12025d03);
    ASSERT_EQ(lumo_read(conn.get(), disc.get()), 1);
    EXPECT_EQ(text(lumo_track_get_title(lumo_disc_get_track(disc.get(), 2))), value);
    EXPECT_NE(text(lumo_disc_get_ext_data(disc.get())), "Forged ext");
    EXPECT_EQ(lumo_test::read_file(cache_ / "misc/12025d03"), record + ".\n");
    conn.reset();
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), Lines{});
}

std::vector<std::string> site_addresses(lumo_conn_t* conn) {
    std::vector<std::string> found;
    for (const lumo_site_t* site = lumo_first_site(conn); site; site = lumo_next_site(conn)) {
        const char* address = nullptr;
        uint32_t port = 0;
        lumo_site_get_address(site, &address, &port);
        found.push_back(text(address));
    }
    return found;
}

// A line that only starts with "." goes on with the list; its real end
// is read, so the next command on the link gets its own answer.
TEST(HostileSiteLines, LineStartingWithADotIsNoEndOfTheList) {
    LogCapture log;
    ScriptServer server;
    server.set_step_timeout(std::chrono::seconds(2));
    server.connection()
        .greet()
        .expect_line("sites")
        .send_lines({"210 OK, site list follows",
                     "a.example cddbp 888 - N37.39 W122.03 Sunnyvale, CA",
                     "../x cddbp 888 - N000.00 W000.00 Dots",
                     "b.example http 80 /~cddb/cddb.cgi S33.87 E151.21 Sydney", ". ",
                     "c.example cddbp 8880 - N52.52 E13.40 Berlin", "."})
        .expect_line("sites")
        .send_line("401 No site information available")
        .wait_for_close();
    Conn conn = lumo_test::conn_to(server.port());
    EXPECT_EQ(lumo_sites(conn.get()), 1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_EQ(site_addresses(conn.get()), (Lines{"a.example", "../x", "b.example", "c.example"}));
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_EQ(server.accepted(), 1u);
    conn.reset();
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.failures(), Lines{});
}

}  // namespace
