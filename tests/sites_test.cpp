// The sites command over the text protocol and over HTTP: the list, its
// edge cases, and replies from a hostile server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lumo/ll.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_session.h"
#include "lumo/lumo_site.h"
#include "failing_allocation.h"
#include "cmd_conn.h"
#include "net_support.h"
#include "script_server.h"

namespace {

using lumo_test::ConnPtr;
using lumo_test::LogCapture;
using lumo_test::Script;
using lumo_test::ScriptServer;
using lumo_test::seconds_since;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// kSiteA and kSiteB are lines the tests expect to parse, one for each protocol. Between them they
// also cover both hemispheres, so a lost sign in the latitude shows up.
constexpr char kSiteA[] = "a.example cddbp 888 - N37.39 W122.03 Sunnyvale, CA";
constexpr char kSiteB[] = "b.example http 80 /~cddb/cddb.cgi S33.87 E151.21 Sydney";
// The word "port" stands where the other two lines have a number, and that alone is expected to
// make the line unparsable.
constexpr char kBadPort[] = "c.example cddbp port - N0.00 E0.00 Nowhere";

const char* mode_name(bool is_http) { return is_http ? "http" : "text"; }

// Plays the reply lines to a sites command in either form. Over the text
// protocol the script can go on afterwards.
Script& reply(ScriptServer& server, bool is_http, const Lines& lines) {
    // The returned Script lets a caller add steps after the reply, such as close() or a second
    // expect_line().
    if (is_http) return server.connection().http_reply(lines);
    // The greeting has to be played first: the client shakes hands on a new text connection before
    // it sends its command.
    return server.connection().greet().expect_line("sites").send_lines(lines);
}

// Unlike reply(), this sends the bytes exactly as given, so a case can leave out line ends or the
// closing ".". Over HTTP the status line and the blank line are added here, so bytes is the body
// and a broken status in it is the sites reply's own, not that of HTTP.
Script& reply_raw(ScriptServer& server, bool is_http, const std::string& bytes) {
    if (is_http) {
        return server.connection().read_http_request().send_raw("HTTP/1.0 200 OK\r\n\r\n" + bytes);
    }
    return server.connection().greet().expect_line("sites").send_raw(bytes);
}

// Nothing is dialled here. The command opens the link itself, which is why the tests see connect
// errors and connect time in lumo_sites().
ConnPtr conn_for(const ScriptServer& server, bool is_http, unsigned timeout_seconds = 1) {
    ConnPtr conn = lumo_test::conn_to(server.port(), timeout_seconds);
    if (is_http) lumo_http_enable(conn.get());
    return conn;
}

// The position in the list is kept in the connection, not in a local iterator. This walk therefore
// moves it to the end, and a caller that wants a certain site afterwards must start again with
// lumo_first_site().
std::vector<std::string> addresses(lumo_conn_t* conn) {
    std::vector<std::string> found;
    for (const lumo_site_t* site = lumo_first_site(conn); site; site = lumo_next_site(conn)) {
        const char* address = nullptr;
        uint32_t port = 0;
        lumo_site_get_address(site, &address, &port);
        // A std::string must not be built from a null pointer, so a missing address gets a visible
        // marker that no expected list contains.
        found.push_back(address ? address : "<null>");
    }
    return found;
}

// Callers release their connection first, so that a script waiting for the client to close can
// finish within the 5 s.
void expect_played(ScriptServer& server, const char* name) {
    EXPECT_TRUE(server.wait_done(5s)) << name;
    const auto failures = server.failures();
    // The streamed message is evaluated only when the check fails, that is when failures has an
    // element, so front() is never called on an empty list.
    EXPECT_TRUE(failures.empty()) << name << ": " << failures.front();
}

// The parameter is true for HTTP and false for the text protocol. log_ is declared before server_,
// so it is built first and destroyed last, and it captures for the server's whole life.
class Sites : public testing::TestWithParam<bool> {
  protected:
    bool is_http() const { return GetParam(); }

    LogCapture log_;
    ScriptServer server_;
};

TEST_P(Sites, SkipsALineThatDoesNotParse) {
    reply(server_, is_http(), {"210 OK, site list follows", kSiteA, kBadPort, kSiteB, "."});
    ConnPtr conn = conn_for(server_, is_http());
    // A bad line costs only itself: the command still returns 1, and the site after it is kept.
    EXPECT_EQ(lumo_sites(conn.get()), 1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_EQ(addresses(conn.get()), (Lines{"a.example", "b.example"}));
    EXPECT_EQ(log_.containing(LUMO_LOG_WARN, "unable to parse site: ").size(), 1u);
    EXPECT_TRUE(log_.has(LUMO_LOG_WARN, std::string("unable to parse site: ") + kBadPort));
    // addresses() has run to the end of the list, so the walk is restarted here to make the next
    // call return the second site.
    lumo_first_site(conn.get());
    const lumo_site_t* sydney = lumo_next_site(conn.get());
    float latitude = 0;
    float longitude = 0;
    ASSERT_EQ(lumo_site_get_location(sydney, &latitude, &longitude), LUMO_ERR_OK);
    // The S in "S33.87" turns the latitude negative, while the E in "E151.21" leaves the longitude
    // positive.
    EXPECT_FLOAT_EQ(latitude, -33.87f);
    EXPECT_FLOAT_EQ(longitude, 151.21f);
    EXPECT_EQ(lumo_site_get_protocol(sydney), PROTO_HTTP);
    conn.reset();
    expect_played(server_, mode_name(is_http()));
}

// An empty list is still an answer, so the result is 1. The 401 reply in the next test gives 0
// instead.
TEST_P(Sites, EmptyListGivesOneAndNoSite) {
    reply(server_, is_http(), {"210 OK", "."});
    ConnPtr conn = conn_for(server_, is_http());
    EXPECT_EQ(lumo_sites(conn.get()), 1);
    EXPECT_EQ(lumo_first_site(conn.get()), nullptr);
    conn.reset();
    expect_played(server_, mode_name(is_http()));
}

// The result 0 alone does not mean failure. A caller has to look at lumo_errno() to tell "no
// sites" from an error.
TEST_P(Sites, NoSitesGivesZeroWithoutError) {
    reply(server_, is_http(), {"401 No site information available"});
    ConnPtr conn = conn_for(server_, is_http());
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR), 0);
    // The answer was read whole: only an HTTP link closes.
    EXPECT_EQ(conn->link.is_open(), !is_http());
    conn.reset();
    expect_played(server_, mode_name(is_http()));
}

// The result is 0 although two sites can be read afterwards, so a result of 0 does not imply an
// empty list.
TEST_P(Sites, ListCutShortFailsAndKeepsWhatWasRead) {
    reply(server_, is_http(), {"210 OK", kSiteA, kSiteB}).close();
    ConnPtr conn = conn_for(server_, is_http());
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_EQ(addresses(conn.get()), (Lines{"a.example", "b.example"}));
    // Without its "." the reply was not read to its end.
    EXPECT_FALSE(conn->link.is_open());
    conn.reset();
    expect_played(server_, mode_name(is_http()));
}

TEST_P(Sites, ListIsFlushedAtEachCall) {
    reply(server_, is_http(), {"210 OK", kSiteA, "."});
    // A second call to server_.connection() scripts a second connection, used when the client
    // dials again.
    reply(server_, is_http(), {"401 none"});
    ConnPtr conn = conn_for(server_, is_http());
    EXPECT_EQ(lumo_sites(conn.get()), 1);
    EXPECT_EQ(addresses(conn.get()).size(), 1u);
    // Over the text protocol the link would stay open and the second command would go to the first
    // script. Disconnecting makes both forms dial again.
    lumo_disconnect(conn.get());
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_first_site(conn.get()), nullptr);
    conn.reset();
    expect_played(server_, mode_name(is_http()));
}

// Each case gives raw bytes and the result, error code, number of sites and error detail they must
// lead to. The same table serves both forms, since reply_raw() wraps the bytes as needed.
TEST_P(Sites, HostileRepliesEndBoundedWithTheirResult) {
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        lumo_error_t code;
        std::size_t sites;
        std::string detail;  // PORT: the server's port
    };
    // The length is passed because the fifth byte is zero. Without it the string would end there
    // and hold 4 bytes instead of 8.
    const std::string binary("\x01\x02\xff\xfe\x00zz\x7f", 8);
    // Bad lines inside a list are skipped, while a bad first line fails the command. In the
    // detail, control bytes appear as text, so a carriage return inside the line becomes the four
    // characters \x0d. The detail is also cut: "599 " plus 196 of the 300 letters makes 200
    // characters.
    const Case kCases[] = {
        {"over-long line",
         std::string("210 OK\r\n") + kSiteA + "\r\n" + std::string(5000, 'x') + "\r\n" + kSiteB +
             "\r\n.\r\n",
         1, LUMO_ERR_OK, 2, ""},
        {"binary bytes", "210 OK\r\n" + binary + "\r\n" + kSiteA + "\r\n.\r\n", 1, LUMO_ERR_OK, 1,
         ""},
        {"no line feed at all", std::string(100000, 'x'), 0, LUMO_ERR_INVALID_RESPONSE, 0, ""},
        {"garbage status", "hello\x1b[2J world\r\n", 0, LUMO_ERR_INVALID_RESPONSE, 0,
         "hello\\x1b[2J world"},
        {"status without message", "210\r\n", 0, LUMO_ERR_INVALID_RESPONSE, 0, "210"},
        {"unknown code", "500 Command syntax error\r\n", 0, LUMO_ERR_UNKNOWN, 0,
         "500 Command syntax error"},
        {"unknown code with a carriage return inside", "500 one\rtwo\r\n", 0, LUMO_ERR_UNKNOWN, 0,
         "500 one\\x0dtwo"},
        {"a long refusal", "599 " + std::string(300, 'r') + "\r\n", 0, LUMO_ERR_UNKNOWN, 0,
         "599 " + std::string(196, 'r')},
        {"nothing", "", 0, LUMO_ERR_UNEXPECTED_EOF, 0, "127.0.0.1 port PORT closed the connection"},
    };
    for (const auto& c : kCases) {
        ScriptServer server;
        reply_raw(server, is_http(), c.bytes).close();
        ConnPtr conn = conn_for(server, is_http());
        const auto start = Clock::now();
        EXPECT_EQ(lumo_sites(conn.get()), c.result) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.code) << c.name;
        std::string detail = c.detail;
        // Only one case names the port. The search result is checked because replace() throws when
        // given npos as its position.
        if (detail.find("PORT") != std::string::npos) {
            detail.replace(detail.find("PORT"), 4, std::to_string(server.port()));
        }
        EXPECT_EQ(std::string(lumo_error_detail(conn.get())), detail) << c.name;
        EXPECT_EQ(addresses(conn.get()).size(), c.sites) << c.name;
        EXPECT_LT(seconds_since(start), 1.5) << c.name;
        // Over the text protocol a complete refusal may leave the session open, as
        // UnexpectedCodesKeepTheSessionInStep shows, so a closed link is required only over HTTP.
        if (is_http()) {
            EXPECT_FALSE(conn->link.is_open()) << c.name;
        }
        conn.reset();
        expect_played(server, c.name);
    }
    // log_ spans all the cases; this warning belongs to the over-long line, whose 5000 characters
    // are replaced by a fixed text.
    EXPECT_TRUE(log_.has(LUMO_LOG_WARN, "unable to parse site: (line too long)"));
}

// The connections have a time-out of 1 s and the stalls last 1.5 s, so the client must give up
// before the peer moves. The lower bound of 0.9 s shows that it did wait; the case where the peer
// closes has 0.0 because it ends at once.
TEST_P(Sites, EachTimeOutEndsWithinTheLimit) {
    struct Case {
        const char* name;
        std::function<void(ScriptServer&, bool)> play;  // null: a port that never accepts
        int result;
        lumo_error_t code;
        std::size_t sites;
        double min_seconds;
        std::string detail;  // PORT: the port dialled
    };
    // One whole site line and the start of a second. The cases that use it expect one site, so the
    // fragment "b.exa" must not be taken for a line.
    const std::string cut_list = std::string("210 OK\r\n") + kSiteA + "\r\nb.exa";
    const Case kCases[] = {
        {"silent peer",
         [](ScriptServer& server, bool is_http) {
             auto& script = server.connection();
             // Over the text protocol nothing is read here, because the client is still waiting
             // for the greeting and has sent no command.
             if (is_http) script.read_http_request();
             script.stall(1500ms);
         },
         0, LUMO_ERR_UNEXPECTED_EOF, 0, 0.9, "no answer from 127.0.0.1 port PORT within 1 s"},
        {"half a status line, then a stall",
         [](ScriptServer& server, bool is_http) {
             auto& script = server.connection();
             if (is_http) script.read_http_request();
             // The text form stalls within the greeting and the HTTP form within the HTTP status
             // line, so neither gets as far as the sites reply.
             script.send_raw(is_http ? "HTTP/1.0 20" : "201 cddb").stall(1500ms);
         },
         0, LUMO_ERR_UNEXPECTED_EOF, 0, 0.9, "no answer from 127.0.0.1 port PORT within 1 s"},
        {"half a site line, then a stall",
         [&](ScriptServer& server, bool is_http) {
             reply_raw(server, is_http, cut_list).stall(1500ms);
         },
         0, LUMO_ERR_UNEXPECTED_EOF, 1, 0.9, "no answer from 127.0.0.1 port PORT within 1 s"},
        {"closed in the middle of a line",
         [&](ScriptServer& server, bool is_http) { reply_raw(server, is_http, cut_list).close(); },
         0, LUMO_ERR_UNEXPECTED_EOF, 1, 0.0, "127.0.0.1 port PORT closed the connection"},
        {"never accepts", nullptr, 0, LUMO_ERR_CONNECT, 0, 0.9,
         "connect to 127.0.0.1 port PORT: timed out"},
    };
    for (const auto& c : kCases) {
        ScriptServer server;
        lumo_test::NonAcceptingPort silent;
        // Calling an empty std::function throws, so the case without a script is left out here and
        // dials the silent port instead.
        if (c.play) c.play(server, is_http());
        ConnPtr conn = c.play ? conn_for(server, is_http()) : lumo_test::conn_to(silent.port(), 1);
        if (!c.play && is_http()) lumo_http_enable(conn.get());
        const auto start = Clock::now();
        EXPECT_EQ(lumo_sites(conn.get()), c.result) << c.name;
        const double seconds = seconds_since(start);
        EXPECT_EQ(lumo_errno(conn.get()), c.code) << c.name;
        std::string detail = c.detail;
        // No search check is needed in this table: every detail contains PORT.
        detail.replace(detail.find("PORT"), 4,
                       std::to_string(c.play ? server.port() : silent.port()));
        EXPECT_EQ(std::string(lumo_error_detail(conn.get())), detail) << c.name;
        EXPECT_EQ(addresses(conn.get()).size(), c.sites) << c.name;
        EXPECT_GE(seconds, c.min_seconds) << c.name;
        EXPECT_LT(seconds, 1.5) << c.name;
        // The reply was not read to its end: no link is left for the next command.
        EXPECT_FALSE(conn->link.is_open()) << c.name;
        conn.reset();
        // Not waited for: the server's stalls end when it is destroyed.
        const auto failures = server.failures();
        EXPECT_TRUE(failures.empty()) << c.name << ": " << failures.front();
    }
}

// In the tests of the command time limit each wait stays within the
// per-wait time-out of 2 s; the command's limit of 1 s ends the command.
void expect_ended_by_command_limit(lumo_conn_t* conn, const char* name) {
    // This limit covers the whole command, while the time-out given to conn_for() or conn_to()
    // covers a single wait.
    lumo_set_command_timeout(conn, 1);
    const auto start = Clock::now();
    EXPECT_EQ(lumo_sites(conn), 0) << name;
    const double seconds = seconds_since(start);
    EXPECT_EQ(lumo_errno(conn), LUMO_ERR_UNEXPECTED_EOF) << name;
    // A per-wait time-out can report the same error code, so the detail is what proves which of
    // the two limits ended the command.
    EXPECT_STREQ(lumo_error_detail(conn), "command took longer than its limit of 1 s") << name;
    EXPECT_GE(seconds, 0.9) << name;
    EXPECT_LT(seconds, 1.5) << name;
    EXPECT_FALSE(conn->link.is_open()) << name;
    // The deadline must be gone once the command ends, or it would still apply to the next one.
    EXPECT_FALSE(conn->command_end) << name;
}

// Five pauses of 400 ms make 2 s in all. No single wait comes near the 2 s time-out, but the total
// passes the command's limit of 1 s after the second line, at about 0.8 s.
Script& drip(Script& script, const std::string& line) {
    for (int i = 0; i < 5; ++i) script.stall(400ms).send_raw(line);
    return script;
}

TEST_P(Sites, CommandTimeLimitEndsADrippingList) {
    drip(reply_raw(server_, is_http(), "210 OK\r\n"), std::string(kSiteA) + "\r\n");
    ConnPtr conn = conn_for(server_, is_http(), 2);
    expect_ended_by_command_limit(conn.get(), mode_name(is_http()));
    // About two lines arrive before the limit, but only one is demanded, so a slow machine does
    // not fail the test.
    EXPECT_GE(addresses(conn.get()).size(), 1u);
}

// Here the error is LUMO_ERR_UNEXPECTED_EOF with the command's detail, not the LUMO_ERR_CONNECT
// that a connect ended by its own time-out gives.
TEST_P(Sites, CommandTimeLimitEndsAConnectThatNeverCompletes) {
    lumo_test::NonAcceptingPort silent;
    ConnPtr conn = lumo_test::conn_to(silent.port(), 2);
    if (is_http()) lumo_http_enable(conn.get());
    expect_ended_by_command_limit(conn.get(), mode_name(is_http()));
}

TEST(HttpSites, CommandTimeLimitEndsADrippingHead) {
    LogCapture log;
    ScriptServer server;
    // The blank line that would end the HTTP head is never sent, so the client is still reading
    // header lines when the limit strikes.
    drip(server.connection().read_http_request().send_raw("HTTP/1.0 200 OK\r\n"),
         "X-Slow: yes\r\n");
    ConnPtr conn = conn_for(server, true, 2);
    expect_ended_by_command_limit(conn.get(), "head");
}

// Every line is valid, so only the number of lines can end the command. It must fail, not return a
// shortened list as if it were complete.
TEST_P(Sites, MillionLineListIsCapped) {
    std::string list = "210 OK\r\n";
    const std::string line = "s.example cddbp 888 - N1.00 E1.00 Site\r\n";
    // The status line and the final "." take 11 bytes, so 16 spare bytes are enough to build the
    // 40 MB text without growing the string again.
    list.reserve(line.size() * 1000000 + 16);
    for (int i = 0; i < 1000000; ++i) list += line;
    list += ".\r\n";
    reply_raw(server_, is_http(), list);
    ConnPtr conn = conn_for(server_, is_http(), 2);
    const auto start = Clock::now();
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID_RESPONSE);
    EXPECT_LE(conn->sites.size(), 10000u);
    EXPECT_LT(seconds_since(start), 8.0);
    conn.reset();
    // The script's failures are not checked, since the client may hang up long before the server
    // has sent everything.
    server_.wait_done(10s);
}

// The generator names the instances, for example BothForms/Sites.EmptyListGivesOneAndNoSite/text,
// in place of a bare index.
INSTANTIATE_TEST_SUITE_P(BothForms, Sites, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return std::string(mode_name(param_info.param));
                         });

// Over the text protocol the session outlives the command.
class TextSites : public testing::Test {
  protected:
    LogCapture log_;
    ScriptServer server_;
};

TEST_F(TextSites, SessionStaysOpenAfterAList) {
    // The second "sites" is expected on the same connection with no new greeting, so a client that
    // dialled again would not match the script.
    reply(server_, false, {"210 OK", kSiteA, "."})
        .expect_line("sites")
        .send_lines({"210 OK", kSiteB, "."})
        .wait_for_close();
    ConnPtr conn = conn_for(server_, false);
    EXPECT_EQ(lumo_sites(conn.get()), 1);
    EXPECT_TRUE(conn->link.is_open());
    EXPECT_EQ(lumo_sites(conn.get()), 1);
    EXPECT_EQ(addresses(conn.get()), (Lines{"b.example"}));
    conn.reset();
    expect_played(server_, "two lists");
    EXPECT_EQ(server_.accepted(), 1u);
}

TEST_F(TextSites, FailureInsideTheListDrainsItsRest) {
    // UTF-8 that ASCII cannot take: the conversion fails on the second site.
    reply(server_, false,
          {"210 OK", kSiteA, "z.example cddbp 888 - N47.37 E8.54 Z\xc3\xbcrich", kSiteB, "."})
        .expect_line("sites")
        .send_lines({"401 none"})
        .wait_for_close();
    ConnPtr conn = conn_for(server_, false);
    ASSERT_EQ(lumo_set_charset(conn.get(), "ASCII"), 1);
    // The failed conversion ends the list: the site before it is kept, and kSiteB after it is read
    // but not stored, although it would parse.
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_ICONV_FAIL);
    EXPECT_EQ(addresses(conn.get()), (Lines{"a.example"}));
    EXPECT_TRUE(log_.has(LUMO_LOG_ERROR, "character set conversion failed"));
    // The rest of the list is gone: the next answer is the next command's.
    EXPECT_TRUE(conn->link.is_open());
    // Had kSiteB or the "." been left unread, it would be taken for this command's status line and
    // give an error. A result of 0 with LUMO_ERR_OK shows that the 401 was read.
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    conn.reset();
    expect_played(server_, "drained");
}

// All four codes give the same error, but not the same link state. After 211 the lines up to the
// "." must be read away before the session can be used again; 530 and 409 close it.
TEST_F(TextSites, UnexpectedCodesKeepTheSessionInStep) {
    struct Case {
        const char* name;
        Lines reply;
        bool is_open_after;
    };
    const Case kCases[] = {
        {"error without data", {"500 Command syntax error"}, true},
        {"data that was not asked for", {"211 close matches", kSiteA, "."}, true},
        {"server ends the session", {"530 Server error, timeout"}, false},
        {"no handshake", {"409 No handshake"}, false},
    };
    for (const auto& c : kCases) {
        ScriptServer server;
        reply(server, false, c.reply).wait_for_close();
        ConnPtr conn = conn_for(server, false);
        EXPECT_EQ(lumo_sites(conn.get()), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNKNOWN) << c.name;
        EXPECT_EQ(conn->link.is_open(), c.is_open_after) << c.name;
        conn.reset();
        expect_played(server, c.name);
    }
}

// The refusal comes in place of the greeting. No lumo_disconnect() is called between the two
// commands, so the second one must dial and greet again by itself, which the second script checks.
TEST_F(TextSites, FailedGreetingLeavesNoLinkForTheNextCommand) {
    server_.connection().send_line("433 too many users").wait_for_close();
    server_.connection().greet().expect_line("sites").send_lines({"210 OK", kSiteA, "."});
    ConnPtr conn = conn_for(server_, false);
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_PERMISSION_DENIED);
    EXPECT_FALSE(conn->link.is_open());
    EXPECT_EQ(lumo_sites(conn.get()), 1);
    conn.reset();
    expect_played(server_, "greeted anew");
}

TEST_F(TextSites, CommandTimeLimitEndsADrippingGreeting) {
    // The three pauses add up to 1.2 s, so the limit falls in the last one, before the handshake
    // is complete. This shows that the greeting counts towards the command's time.
    server_.connection()
        .stall(400ms)
        .send_line("201 ready")
        .read_line()
        .stall(400ms)
        .send_line("200 hi")
        .read_line()
        .stall(400ms)
        .send_line("201 level 6");
    ConnPtr conn = conn_for(server_, false, 2);
    expect_ended_by_command_limit(conn.get(), "greeting");
}

extern "C" void drop_log(lumo_log_level_t, const char*) {}

// A connection whose open link is one end of a socket pair; the other end
// has sent reply and closed, so no server thread allocates meanwhile.
ConnPtr conn_with_reply(const std::string& reply, bool is_http) {
    // The port refuses connections, so a command that dialled instead of using the prepared link
    // would fail.
    ConnPtr conn = lumo_test::conn_to(lumo_test::refused_port());
    if (is_http) lumo_http_enable(conn.get());
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    // Nobody reads yet, so the whole reply has to fit into the socket's buffer; a partial send
    // counts as failure.
    const bool is_sent = send(fds[1], reply.data(), reply.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(reply.size());
    close(fds[1]);
    if (!is_sent || fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) {
        close(fds[0]);
        return nullptr;
    }
    // Until this point fds[0] has to be closed by hand on failure. From here on it belongs to the
    // link.
    conn->link.socket.reset(fds[0]);
    return conn;
}

// Every allocation of the command fails in turn: each failure ends with
// LUMO_ERR_OUT_OF_MEMORY and no reply left half read on an open link.
TEST(SitesMemory, AllocationFailuresEndTheCommandCleanly) {
    // A handler that allocates nothing, so only the library's own
    // allocations are counted.
    const lumo_log_handler_t previous = lumo_log_set_handler(drop_log);
    const std::string body = std::string("210 OK\r\n") + kSiteA + "\r\n" + kSiteB + "\r\n.\r\n";
    for (const bool is_http : {false, true}) {
        const std::string reply = (is_http ? "HTTP/1.0 200 OK\r\n\r\n" : "") + body;
        int failed = 0;
        // Each round uses a new connection and lets one more allocation succeed than the round
        // before. The first round in which nothing fails must give the full list and ends the
        // loop; 1000 only bounds it.
        for (int allocations = 0; allocations < 1000; ++allocations) {
            ConnPtr conn = conn_with_reply(reply, is_http);
            ASSERT_TRUE(conn);
            int result = -1;
            bool has_failed = false;
            {
                // The failure is confined to this block, so that the checks and addresses() can
                // allocate again. The outcome is copied out before the block ends.
                lumo_test::FailingAllocation failing(allocations);
                result = lumo_sites(conn.get());
                has_failed = failing.has_failed();
            }
            const std::size_t sites = addresses(conn.get()).size();
            if (!has_failed) {
                EXPECT_EQ(result, 1) << mode_name(is_http);
                EXPECT_EQ(sites, 2u) << mode_name(is_http);
                break;
            }
            ++failed;
            if (result == 1) {
                // A site line whose parse ran out of memory counts as one
                // that does not parse.
                EXPECT_LT(sites, 2u) << mode_name(is_http) << allocations;
                continue;
            }
            EXPECT_EQ(result, 0) << mode_name(is_http) << allocations;
            EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OUT_OF_MEMORY)
                << mode_name(is_http) << allocations;
            // Only a text session may stay open after a failure, and then nothing of the old reply
            // may be left in it: the next read must find no line.
            if (conn->link.is_open()) {
                EXPECT_FALSE(is_http) << allocations;
                EXPECT_EQ(lumo_read_line(conn.get()), nullptr)
                    << "reply left unread" << allocations;
            }
        }
        // Without this the test would also pass if no allocation had ever been made to fail.
        EXPECT_GT(failed, 0) << mode_name(is_http);
    }
    lumo_log_set_handler(previous);
}

}  // namespace
