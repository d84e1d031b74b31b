// HTTPS: every HTTP command over TLS against the scripted server in TLS
// mode, with certificates made by the test; the trust failures, each of
// which ends the command before any of the request is sent; the session
// resumed by the next link; the tunnel through a real tinyproxy; and the
// settings that turn it on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache_support.h"
#include "handles.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_session.h"
#include "lumo/lumo_site.h"
#include "lumo/lumo_track.h"
#include "cmd_conn.h"
#include "net_socket.h"
#include "net_support.h"
#include "script_server.h"
#include "test_pki.h"
#include "tinyproxy.h"
#include "tls_link.h"

namespace {

using lumo_test::ConnPtr;
using lumo_test::DiscPtr;
using lumo_test::Family;
using lumo_test::LogCapture;
using lumo_test::ScriptServer;
using lumo_test::ServerCert;
using lumo_test::ServerTls;
using lumo_test::test_pki;
using lumo_test::text;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Head line of a list reply, shared by the query and album scripts; the entries follow it and a
// line with a lone dot ends the list.
const char* const kListHead = "211 Found inexact matches, list follows (until terminating `.')";

std::unique_ptr<ScriptServer> tls_server(ServerCert cert = ServerCert::kGood,
                                         Family family = Family::kIPv4,
                                         ServerTls tls = ServerTls::kAny) {
    auto server = std::make_unique<ScriptServer>(family, test_pki().server_context(cert, tls));
    server->set_step_timeout(3s);
    return server;
}

// A connection to the scripted server: HTTPS trusting the test CA, or
// plain HTTP; no cache, short time-outs.
ConnPtr conn_to(uint16_t port, bool is_https, const char* host = "127.0.0.1") {
    ConnPtr conn = lumo_test::conn_to(port, 2);
    lumo_set_server_name(conn.get(), host);
    lumo_http_enable(conn.get());
    // The CA file is set only here, for HTTPS. Tests that need other trust call lumo_set_ca_file
    // again on the connection they get back, which replaces this choice.
    if (is_https) {
        lumo_https_enable(conn.get());
        lumo_set_ca_file(conn.get(), test_pki().ca_file().c_str());
    }
    return conn;
}

// Joins the general error text and the detail of the last failure. Assertions stream it, and gtest
// evaluates a streamed message only when the assertion fails, so it then describes the command
// just run.
std::string error_of(lumo_conn_t* conn) {
    return std::string(lumo_error_str(lumo_errno(conn))) + " / " + lumo_error_detail(conn);
}

// ---------------------------------------------------------------------
// The same commands, the same results

// One command on conn, told as text, and the reply the server gives it.
struct Command {
    // The text that run returns must begin with the number the library call returned, because
    // expect_same_over_https reads that number back with atoi. What follows is the data the
    // command delivered.
    const char* name;
    Lines reply;
    std::function<std::string(lumo_conn_t*)> run;
};

// Flattens a disc into one comparable string. The disc id is printed in decimal, so 10025602 in a
// reply appears here as 268588546. Each track title follows after a bar, so a lost or moved track
// changes the text.
std::string disc_summary(lumo_disc_t* disc) {
    std::string summary =
        text(lumo_disc_get_category_str(disc)) + " " + std::to_string(lumo_disc_get_discid(disc)) +
        " " + text(lumo_disc_get_artist(disc)) + " / " + text(lumo_disc_get_title(disc));
    for (int i = 0; i < lumo_disc_get_track_count(disc); ++i) {
        summary += " | " + text(lumo_track_get_title(lumo_disc_get_track(disc, i)));
    }
    return summary;
}

// Builds a complete read reply: the 210 head, the record lines and the closing dot. The id in the
// head, in the record and in the disc that is read must agree, which is why other tests answer
// their query with 840e160b before they script this reply.
Lines read_reply() {
    Lines reply = {"210 rock 840e160b CD database entry follows"};
    for (const std::string& line : lumo_test::record_lines("840e160b")) reply.push_back(line);
    reply.push_back(".");
    return reply;
}

// Each entry builds what it needs inside its own function and keeps nothing between runs. That
// lets the same command run once over HTTP and once over HTTPS from an identical start, so a
// difference can only come from the transport.
std::vector<Command> commands() {
    return {
        {"query",
         {kListHead, "rock 10025602 A1 / T1", "jazz 10025603 A2 / T2", "."},
         [](lumo_conn_t* conn) {
             // This table of contents has the id the replies use. The tracks start at 150/75 = 2
             // and 20000/75 = 266 seconds, with digit sums 2 and 14, together 16 or 0x10; the
             // playing time is 600 - 2 = 598 or 0x256; there are 2 tracks: 0x10025602.
             DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
             std::string result = std::to_string(lumo_query(conn, disc.get()));
             result += " " + disc_summary(disc.get());
             // The same disc is filled again by each step, so its summary is taken before the next
             // call. With the two matches scripted here the body runs once, and the call that
             // finds no more ends the loop.
             while (lumo_query_next(conn, disc.get()) == 1)
                 result += ", " + disc_summary(disc.get());
             return result;
         }},
        {"read", read_reply(),
         [](lumo_conn_t* conn) {
             DiscPtr disc(lumo_disc_new());
             // Category and id together name the entry to read; both are set before the call.
             lumo_disc_set_category(disc.get(), LUMO_CAT_ROCK);
             lumo_disc_set_discid(disc.get(), 0x840e160b);
             // The result is stored first because the operands of + may be evaluated in either
             // order. Written as one expression, the summary could be taken before lumo_read had
             // filled the disc.
             const int result = lumo_read(conn, disc.get());
             return std::to_string(result) + " " + disc_summary(disc.get());
         }},
        {"album",
         {kListHead, "rock 840e160b Nightwish / Once", "misc 840e160c Nightwish / Once 2", "."},
         [](lumo_conn_t* conn) {
             DiscPtr disc(lumo_disc_new());
             // An album search goes by artist and title, so this disc carries no id and no tracks;
             // the ids in the summary come from the reply.
             lumo_disc_set_artist(disc.get(), "Nightwish");
             lumo_disc_set_title(disc.get(), "Once");
             std::string result = std::to_string(lumo_album(conn, disc.get()));
             result += " " + disc_summary(disc.get());
             while (lumo_album_next(conn, disc.get()) == 1)
                 result += ", " + disc_summary(disc.get());
             return result;
         }},
        {"sites",
         {"210 OK, site list follows", "a.example cddbp 888 - N37.39 W122.03 Sunnyvale, CA",
          "b.example http 80 /~cddb/cddb.cgi S33.87 E151.21 Sydney", "."},
         [](lumo_conn_t* conn) {
             std::string result = std::to_string(lumo_sites(conn));
             // The walk ends at a null site. The reply mixes a cddbp site on port 888 with an http
             // site on port 80, so both kinds of entry go through the parser.
             for (const lumo_site_t* site = lumo_first_site(conn); site;
                  site = lumo_next_site(conn)) {
                 // Both start with defined values, so the text below never depends on an
                 // uninitialised variable if the call leaves them alone.
                 const char* address = nullptr;
                 uint32_t port = 0;
                 lumo_site_get_address(site, &address, &port);
                 result += " " + text(address) + ":" + std::to_string(port);
             }
             return result;
         }},
        {"write",
         {"200 CDDB entry accepted"},
         [](lumo_conn_t* conn) {
             // Client and address are fixed strings, as everything in the request must be: the two
             // runs are compared byte for byte, and a value that varied between runs would break
             // that.
             lumo_set_client(conn, "C", "V");
             lumo_set_email_address(conn, "me@example.org");
             DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
             // The id is the one that follows from the table of contents above, and both tracks
             // get a title; track indexes start at 0.
             lumo_disc_set_discid(disc.get(), 0x10025602);
             lumo_disc_set_category(disc.get(), LUMO_CAT_ROCK);
             lumo_disc_set_artist(disc.get(), "Some Artist");
             lumo_disc_set_title(disc.get(), "Some Title");
             lumo_track_set_title(lumo_disc_get_track(disc.get(), 0), "One");
             lumo_track_set_title(lumo_disc_get_track(disc.get(), 1), "Two");
             return std::to_string(lumo_write(conn, disc.get()));
         }},
    };
}

// What one run leaves behind, copied out as plain values so it can be compared after the
// connection is gone.
struct Outcome {
    std::string result;
    lumo_error_t error = LUMO_ERR_UNKNOWN;
    std::string request;
    std::vector<std::string> failures;
};

// Runs one command against one server and gathers the outcome. The reply is scripted before the
// client connects, and the error is read before the connection is destroyed, since it lives there.
Outcome run_on(ScriptServer& server, bool is_https, const Command& command, const char* host) {
    server.connection().http_reply(command.reply);
    ConnPtr conn = conn_to(server.port(), is_https, host);
    Outcome outcome;
    outcome.result = command.run(conn.get());
    outcome.error = lumo_errno(conn.get());
    // Over HTTP each command has its own link, so the link must already be closed when the command
    // returns, with or without TLS.
    EXPECT_FALSE(conn->link.is_open()) << command.name;
    conn.reset();
    // The request is fetched only after the server has finished its script, so the text is
    // complete. The newest link has index accepted() - 1.
    EXPECT_TRUE(server.wait_done()) << command.name;
    outcome.request = server.received(server.accepted() - 1);
    // The Host header names each server's own port; the rest must agree.
    const std::string port = ":" + std::to_string(server.port()) + "\r\n";
    // Servers on ports 40123 and 40124 would give Host lines that differ only there; both become
    // ":PORT". The line end in the pattern keeps it from matching the front of a longer number.
    const std::size_t at = outcome.request.find(port);
    if (at != std::string::npos) outcome.request.replace(at, port.size(), ":PORT\r\n");
    outcome.failures = server.failures();
    return outcome;
}

void expect_same_over_https(Family family, const char* host) {
    // Each command gets a fresh pair of servers, so the received text and the failures belong to
    // that command alone.
    for (const Command& command : commands()) {
        ScriptServer plain(family);
        const std::unique_ptr<ScriptServer> secure = tls_server(ServerCert::kGood, family);
        const Outcome http = run_on(plain, false, command, host);
        const Outcome https = run_on(*secure, true, command, host);
        // A walk to the end of a list leaves LUMO_ERR_DISC_NOT_FOUND.
        EXPECT_EQ(https.error, http.error) << command.name;
        EXPECT_EQ(https.result, http.result) << command.name;
        // Equality alone would also hold if both runs failed in the same way, such as "-1" against
        // "-1". The leading number must be positive, so the command has to succeed.
        EXPECT_GT(std::atoi(https.result.c_str()), 0) << command.name << ": " << https.result;
        // The same bytes, to the byte: HTTPS is HTTP inside TLS.
        EXPECT_EQ(https.request, http.request) << command.name;
        // front() on an empty list would be undefined, but the message is evaluated only when the
        // assertion fails, and then the list has an entry.
        EXPECT_TRUE(https.failures.empty()) << command.name << ": " << https.failures.front();
    }
}

TEST(Https, EachCommandGivesWhatHttpGives) {
    LogCapture log;
    expect_same_over_https(Family::kIPv4, "127.0.0.1");
}

TEST(Https, EachCommandGivesWhatHttpGivesOverIpv6) {
    // A machine without IPv6 loopback skips the test instead of failing it.
    if (!lumo_test::has_ipv6_loopback()) GTEST_SKIP() << "::1 cannot be bound here";
    LogCapture log;
    expect_same_over_https(Family::kIPv6, "::1");
}

TEST(Https, SendsTheNameAsSniAndNeverAnAddress) {
    LogCapture log;
    const std::unique_ptr<ScriptServer> server = tls_server();
    // Both names lead to the same server, so the name the client was given is the only difference
    // between the links. The order matters: localhost is link 0 and the address link 1 in the
    // checks below. TLS allows only host names in SNI, so an address must leave it empty.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        server->connection().http_reply({"200 rock 10025602 Some Artist / Some Title"});
        ConnPtr conn = conn_to(server->port(), true, host);
        DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
        EXPECT_EQ(lumo_query(conn.get(), disc.get()), 1) << host << ": " << error_of(conn.get());
    }
    ASSERT_TRUE(server->wait_done());
    EXPECT_EQ(server->tls_server_name(0), "localhost");
    EXPECT_EQ(server->tls_server_name(1), "");
}

TEST(Https, SearchesOverHttpsWhenTheConnectionDoes) {
    LogCapture log;
    // The search goes out through the library's global search connection, which must exist before
    // its name and port can be redirected to the local server.
    liblumo_init();
    ASSERT_NE(lumo_search_conn, nullptr);
    // Kept as a copy, because the name is replaced two statements later and has to be restored at
    // the end for other tests in the process.
    const std::string saved_name = lumo_get_server_name(lumo_search_conn);
    const std::unique_ptr<ScriptServer> server = tls_server();
    lumo_set_server_name(lumo_search_conn, "127.0.0.1");
    lumo_set_server_port(lumo_search_conn, server->port());
    const Lines page = {
        "<table><tr><td><a href=\"http://www.freedb.org/freedb_search_fmt.php?cat=rock&id=a50cc70c"
        "\">The Marcels / Blue Moon</a></td></tr></table>"};
    server->connection().http_reply(page);
    // Port 1 is not the scripted server. The search can succeed only by taking its address from
    // the search connection while taking HTTPS and the CA file from this one.
    ConnPtr conn = conn_to(1, true);
    DiscPtr disc(lumo_disc_new());
    EXPECT_EQ(lumo_search(conn.get(), disc.get(), "blue moon"), 1) << error_of(conn.get());
    EXPECT_STREQ(lumo_disc_get_artist(disc.get()), "The Marcels");
    EXPECT_TRUE(server->wait_done());
    // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with the
    // pattern. The space in the search words is sent as a plus sign.
    EXPECT_EQ(server->received(0).rfind("GET /freedb_search.php?words=blue+moon&", 0), 0u);

    // Without HTTPS on the connection the same search goes in plain HTTP,
    // which the TLS server does not take.
    server->connection().http_reply(page);
    lumo_https_disable(conn.get());
    EXPECT_EQ(lumo_search(conn.get(), disc.get(), "blue moon"), -1);
    EXPECT_TRUE(server->wait_done());
    // The plain request reached the port but never formed a TLS session, so the server has no
    // decrypted text to show.
    EXPECT_EQ(server->received(1), "");
    lumo_set_server_name(lumo_search_conn, saved_name.c_str());
    lumo_set_server_port(lumo_search_conn, 80);
}

// ---------------------------------------------------------------------
// Trust

struct TrustCase {
    const char* name;
    ServerCert cert;
    const char* host;
    // When false, the test clears the CA file with a null path, and the test CA is then unknown to
    // the client.
    bool trusts_test_ca;
    ServerTls tls;
    // The beginning the error detail must have; text after it is not compared.
    const char* detail;
};

// Each row departs from a working setup in one respect, so the error can be put down to that. The
// wrong name appears twice because addresses and host names are matched separately and give
// different messages. The last row gives only the start of the message, as there is no certificate
// verdict to name.
const TrustCase kTrustFailures[] = {
    {"CA not trusted", ServerCert::kGood, "127.0.0.1", false, ServerTls::kAny,
     "certificate verify failed: unable to get local issuer certificate"},
    {"expired", ServerCert::kExpired, "127.0.0.1", true, ServerTls::kAny,
     "certificate verify failed: certificate has expired"},
    {"for another name, by address", ServerCert::kOtherName, "127.0.0.1", true, ServerTls::kAny,
     "certificate verify failed: IP address mismatch"},
    {"for another name, by name", ServerCert::kOtherName, "localhost", true, ServerTls::kAny,
     "certificate verify failed: hostname mismatch"},
    {"self-signed", ServerCert::kSelfSigned, "127.0.0.1", true, ServerTls::kAny,
     "certificate verify failed: self-signed certificate"},
    {"TLS 1.1 at most", ServerCert::kGood, "127.0.0.1", true, ServerTls::kUpTo11,
     "TLS handshake failed: "},
};

TEST(HttpsTrust, EachFailureEndsTheCommandBeforeTheRequest) {
    LogCapture log;
    for (const TrustCase& c : kTrustFailures) {
        const std::unique_ptr<ScriptServer> server = tls_server(c.cert, Family::kIPv4, c.tls);
        // A valid match is scripted although it should never be sent. A client that went on
        // despite the bad certificate would return 1 and set a title, and the checks below would
        // catch it.
        server->connection().http_reply({"200 rock 10025602 Some Artist / Some Title"});
        ConnPtr conn = conn_to(server->port(), true, c.host);
        if (!c.trusts_test_ca) lumo_set_ca_file(conn.get(), nullptr);
        DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
        EXPECT_EQ(lumo_query(conn.get(), disc.get()), -1) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_TLS) << c.name << ": " << error_of(conn.get());
        const std::string detail = lumo_error_detail(conn.get());
        EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << c.name << ": " << detail;
        EXPECT_FALSE(conn->link.is_open()) << c.name;
        EXPECT_TRUE(log.has(LUMO_LOG_ERROR, "secure connection failed")) << c.name;
        EXPECT_TRUE(server->wait_done()) << c.name;
        // An empty text means that no request arrived inside TLS, and the single accepted link
        // below means that the client neither retried nor fell back to plain HTTP.
        EXPECT_EQ(server->received(0), "") << c.name;
        EXPECT_EQ(server->accepted(), 1u) << c.name;
        EXPECT_EQ(lumo_disc_get_title(disc.get()), nullptr) << c.name;
    }
}

TEST(HttpsTrust, APlainServerOnTheTlsPortGetsNoRequest) {
    LogCapture log;
    ScriptServer plain;
    plain.set_step_timeout(3s);
    // As a web server does with bytes that are no request.
    plain.connection()
        .read_bytes(5)
        .send_raw("HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nbad request\r\n")
        .close();
    ConnPtr conn = conn_to(plain.port(), true);
    DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), -1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_TLS) << error_of(conn.get());
    EXPECT_EQ(std::string(lumo_error_detail(conn.get())).rfind("TLS handshake failed: ", 0), 0u)
        << lumo_error_detail(conn.get());
    ASSERT_TRUE(plain.wait_done());
    const std::string received = plain.received(0);
    // A TLS handshake record, and nothing of the request; no second try.
    ASSERT_GE(received.size(), 5u);
    EXPECT_EQ(received[0], '\x16');
    EXPECT_EQ(received.find("cddb"), std::string::npos);
    EXPECT_EQ(received.find("GET"), std::string::npos);
    EXPECT_EQ(plain.accepted(), 1u);
}

TEST(HttpsTrust, AMissingCaFileFailsTheLink) {
    LogCapture log;
    const std::unique_ptr<ScriptServer> server = tls_server();
    server->connection().wait_for_close();
    ConnPtr conn = conn_to(server->port(), true);
    lumo_set_ca_file(conn.get(), "/nonexistent/lumo-ca.pem");
    // lumo_connect reports failure as 0, whereas the commands report it as -1.
    EXPECT_EQ(lumo_connect(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_TLS);
    EXPECT_EQ(std::string(lumo_error_detail(conn.get())).rfind("cannot load CA file", 0), 0u)
        << lumo_error_detail(conn.get());
    EXPECT_FALSE(conn->link.is_open());
}

TEST(HttpsTrust, TheCaFileIsReadOnceUntilItIsSetAgain) {
    LogCapture log;
    lumo_test::TempDir dir;
    const std::string file = dir / "ca.pem";
    // A private copy, so that deleting it does not take the CA file away from the tests that share
    // it.
    lumo_test::write_file(file, *lumo_test::read_file(test_pki().ca_file()));
    const std::unique_ptr<ScriptServer> first = tls_server();
    // The second server has its own port, which rules out resuming the first session. Its
    // certificate must be verified in full, so success after the file is removed proves that the
    // loaded trust was kept.
    const std::unique_ptr<ScriptServer> second = tls_server();
    first->connection().http_reply({"200 rock 840e160b Nightwish / Once"});
    second->connection().http_reply({"200 rock 840e160b Nightwish / Once"});
    ConnPtr conn = conn_to(first->port(), true);
    lumo_set_ca_file(conn.get(), file.c_str());
    DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), 1) << error_of(conn.get());
    std::filesystem::remove(file);
    // Another server: a full handshake, verified by the trust kept.
    lumo_set_server_port(conn.get(), second->port());
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), 1) << error_of(conn.get());
    // The path is unchanged, yet setting it drops the trust already loaded. The next link has to
    // read the file again and fails because it is gone.
    lumo_set_ca_file(conn.get(), file.c_str());
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), -1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_TLS);
    EXPECT_EQ(std::string(lumo_error_detail(conn.get())).rfind("cannot load CA file", 0), 0u)
        << lumo_error_detail(conn.get());
}

TEST(HttpsTrust, TheHandshakeEndsWithinTheTimeOut) {
    LogCapture log;
    // Accepts and never answers the client's hello.
    ScriptServer silent;
    // The step limit of 10 seconds lies above the 5 second stall, so the stall is not cut short by
    // the server's own limit.
    silent.set_step_timeout(10s);
    silent.connection().stall(5s);
    ConnPtr conn = conn_to(silent.port(), true);
    lumo_set_timeout(conn.get(), 1);
    DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), -1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_TLS);
    EXPECT_EQ(std::string(lumo_error_detail(conn.get())).rfind("TLS handshake timed out", 0), 0u)
        << lumo_error_detail(conn.get());
    // The lower bound leaves a little room for timer rounding around the 1 second limit. The upper
    // bound is far below the 5 second stall, so the client, not the server, must have ended the
    // wait.
    EXPECT_GE(lumo_test::seconds_since(start), 0.9);
    EXPECT_LT(lumo_test::seconds_since(start), 2.0);

    // The command's own limit ends it sooner than the time-out would.
    silent.connection().stall(5s);
    // The two limits now change places: 5 seconds for the time-out and 1 for the whole command.
    // Ending in under 2 seconds can only come from the command limit.
    lumo_set_timeout(conn.get(), 5);
    lumo_set_command_timeout(conn.get(), 1);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), -1);
    EXPECT_NE(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_GE(lumo_test::seconds_since(start), 0.9);
    EXPECT_LT(lumo_test::seconds_since(start), 2.0);
    EXPECT_EQ(silent.received(1).find("cddb"), std::string::npos);
}

// ---------------------------------------------------------------------
// Cost

lumo::TlsHandshakes handshakes_since(const lumo::TlsHandshakes& before) {
    // The counters only grow, so tests compare two readings: {3, 1} before and {4, 2} now give {1,
    // 1}. A caller must take both readings on the same thread, since the test with several threads
    // expects each to see only its own handshakes.
    const lumo::TlsHandshakes now = lumo::tls_handshake_counts();
    return {now.full - before.full, now.resumed - before.resumed};
}

void expect_query_then_read_resumes(ServerTls tls) {
    const std::unique_ptr<ScriptServer> server = tls_server(ServerCert::kGood, Family::kIPv4, tls);
    server->connection().http_reply({"200 rock 840e160b Nightwish / Once"});
    server->connection().http_reply(read_reply());
    ConnPtr conn = conn_to(server->port(), true);
    const lumo::TlsHandshakes before = lumo::tls_handshake_counts();
    DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
    // The query also fills in the category and id that the read below needs, so the two calls must
    // stay in this order on the same disc.
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), 1) << error_of(conn.get());
    EXPECT_EQ(lumo_read(conn.get(), disc.get()), 1) << error_of(conn.get());
    EXPECT_EQ(text(lumo_disc_get_title(disc.get())), "Once");
    const lumo::TlsHandshakes made = handshakes_since(before);
    // The query pays for the full handshake and leaves a session; the read opens a new link and
    // resumes it.
    EXPECT_EQ(made.full, 1u);
    EXPECT_EQ(made.resumed, 1u);
    EXPECT_TRUE(server->wait_done());
    EXPECT_TRUE(server->failures().empty()) << server->failures().front();

    // New trust: the kept session goes, the next link verifies again.
    server->connection().http_reply(read_reply());
    // The file is the same as before; setting it is what counts. A session verified under the old
    // trust must not spare the next link its verification.
    lumo_set_ca_file(conn.get(), test_pki().ca_file().c_str());
    const lumo::TlsHandshakes before_new_trust = lumo::tls_handshake_counts();
    EXPECT_EQ(lumo_read(conn.get(), disc.get()), 1) << error_of(conn.get());
    EXPECT_EQ(handshakes_since(before_new_trust).full, 1u);
}

TEST(HttpsCost, AReadAfterAQueryResumesTheSession) {
    LogCapture log;
    expect_query_then_read_resumes(ServerTls::kAny);
}

// TLS 1.2 hands over its session during the handshake, TLS 1.3 in tickets sent after it. The
// client keeps sessions in both cases, so each version has its own test.
TEST(HttpsCost, AReadAfterAQueryResumesTheSessionOverTls12) {
    LogCapture log;
    expect_query_then_read_resumes(ServerTls::kUpTo12);
}

TEST(HttpsCost, ASessionIsNeverOfferedToAnotherServer) {
    LogCapture log;
    const std::unique_ptr<ScriptServer> first = tls_server();
    const std::unique_ptr<ScriptServer> second = tls_server();
    first->connection().http_reply({"200 rock 840e160b Nightwish / Once"});
    second->connection().http_reply({"200 rock 840e160b Nightwish / Once"});
    ConnPtr conn = conn_to(first->port(), true);
    DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
    const lumo::TlsHandshakes before = lumo::tls_handshake_counts();
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), 1) << error_of(conn.get());
    // Host and certificate stay the same and only the port changes, which shows that the port is
    // part of what identifies a server to the session store.
    lumo_set_server_port(conn.get(), second->port());
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), 1) << error_of(conn.get());
    EXPECT_EQ(handshakes_since(before).full, 2u);
    EXPECT_EQ(handshakes_since(before).resumed, 0u);
}

TEST(HttpsCost, TheRequestLeavesInOneWrite) {
    LogCapture log;
    const std::unique_ptr<ScriptServer> server = tls_server();
    server->connection().http_reply({"200 rock 840e160b Nightwish / Once"});
    ConnPtr conn = conn_to(server->port(), true);
    // Connecting separately puts the sends of the handshake before the first reading of the
    // counter, so only the request is counted.
    ASSERT_EQ(lumo_connect(conn.get()), 1) << error_of(conn.get());
    const std::uint64_t before = lumo::send_call_count();
    ASSERT_EQ(lumo_send_cmd(conn.get(), CMD_QUERY, 0x10025602u, 2, "150 20000", 600), 1)
        << error_of(conn.get());
    // One send for the whole request means that the request line and headers are gathered before
    // encryption, not sent piece by piece.
    EXPECT_EQ(lumo::send_call_count() - before, 1u);
    EXPECT_STREQ(lumo_read_line(conn.get()), "200 rock 840e160b Nightwish / Once");
    // The low-level calls leave the link to the caller, so it is closed here before waiting for
    // the server to finish.
    lumo_disconnect(conn.get());
    ASSERT_TRUE(server->wait_done());
    EXPECT_EQ(server->received(0).rfind("GET /~cddb/cddb.cgi?cmd=cddb+query+10025602+2+", 0), 0u)
        << server->received(0);
}

TEST(HttpsCost, ConnectionsOnThreadsShareOneContext) {
    LogCapture log;
    constexpr int kThreads = 4;
    const std::unique_ptr<ScriptServer> server = tls_server();
    // Two links for each thread, 8 in all. The replies are identical because the order in which
    // the threads connect is not fixed.
    for (int i = 0; i < 2 * kThreads; ++i) {
        server->connection().http_reply({"200 rock 840e160b Nightwish / Once"});
    }
    // Starts at -1, so a thread that returns early after a failed query is noticed. Each thread
    // writes only its own element and the vector never grows, so no lock is needed.
    std::vector<int> resumed(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. Each thread has its own connection and disc.
        threads.emplace_back([&server, &resumed, i] {
            ConnPtr conn = conn_to(server->port(), true);
            DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
            const lumo::TlsHandshakes before = lumo::tls_handshake_counts();
            if (lumo_query(conn.get(), disc.get()) != 1) return;
            if (lumo_query(conn.get(), disc.get()) != 1) return;
            resumed[static_cast<std::size_t>(i)] =
                static_cast<int>(handshakes_since(before).resumed);
        });
    }
    // All threads are joined before their results are read.
    for (std::thread& thread : threads) thread.join();
    for (int count : resumed) EXPECT_EQ(count, 1);
    EXPECT_TRUE(server->wait_done());
    EXPECT_TRUE(server->failures().empty()) << server->failures().front();
}

// ---------------------------------------------------------------------
// Through a proxy

TEST(HttpsProxy, TunnelsThroughTinyproxyWithTheRightCredentials) {
    LogCapture log;
    const std::unique_ptr<ScriptServer> server = tls_server();
    lumo_test::TinyProxy proxy("user", "secret", server->port());
    server->connection().http_reply({"200 rock 840e160b Nightwish / Once"});
    server->connection().http_reply(read_reply());
    ConnPtr conn = conn_to(server->port(), true);
    lumo_set_http_proxy_server_name(conn.get(), "127.0.0.1");
    lumo_set_http_proxy_server_port(conn.get(), proxy.port());
    lumo_set_http_proxy_credentials(conn.get(), "user", "secret");
    lumo_http_proxy_enable(conn.get());
    // Turning the proxy on must leave HTTPS on, or the request would go to the proxy in the clear.
    EXPECT_EQ(lumo_is_https_enabled(conn.get()), 1u);
    DiscPtr disc(lumo_test::disc_from_toc({150, 20000}, 600));
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), 1) << error_of(conn.get()) << proxy.log();
    EXPECT_EQ(lumo_read(conn.get(), disc.get()), 1) << error_of(conn.get()) << proxy.log();
    EXPECT_EQ(text(lumo_disc_get_title(disc.get())), "Once");
    ASSERT_TRUE(server->wait_done());
    // Both the full handshake of the query and the later link of the read must pass through the
    // tunnel in the same form.
    for (std::size_t link = 0; link < 2; ++link) {
        // Inside the tunnel, as to the server itself: no absolute URL and
        // nothing of the proxy's credentials.
        const std::string request = server->received(link);
        EXPECT_EQ(request.rfind("GET /~cddb/cddb.cgi?cmd=cddb+", 0), 0u) << request;
        EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos) << request;
    }

    // Wrong credentials: refused by the proxy, nothing reaches the server.
    lumo_set_http_proxy_credentials(conn.get(), "user", "wrong");
    EXPECT_EQ(lumo_query(conn.get(), disc.get()), -1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_PROXY_AUTH) << error_of(conn.get());
    // Still the two links from before, so the refused command never reached the server.
    EXPECT_EQ(server->accepted(), 2u);
}

TEST(HttpsProxy, SendsOneConnectAndTellsEachRefusal) {
    LogCapture log;
    struct Case {
        const char* name;
        int status;
        lumo_error_t error;
    };
    const Case cases[] = {
        {"authentication required", 407, LUMO_ERR_PROXY_AUTH},
        {"refused", 403, LUMO_ERR_CONNECT},
    };
    for (const Case& c : cases) {
        ScriptServer proxy;
        proxy.connection().http_reply({"no"}, c.status);
        ConnPtr conn = conn_to(4443, true, "server.example");
        lumo_set_http_proxy_server_name(conn.get(), "127.0.0.1");
        lumo_set_http_proxy_server_port(conn.get(), proxy.port());
        lumo_set_http_proxy_credentials(conn.get(), "user", "secret");
        lumo_http_proxy_enable(conn.get());
        const std::uint64_t before = lumo::send_call_count();
        EXPECT_EQ(lumo_connect(conn.get()), 0) << c.name;
        // The whole CONNECT request, credentials included, leaves in one send, and a refusal is
        // not answered with a second attempt.
        EXPECT_EQ(lumo::send_call_count() - before, 1u) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.error) << c.name << ": " << error_of(conn.get());
        EXPECT_FALSE(conn->link.is_open()) << c.name;
        ASSERT_TRUE(proxy.wait_done()) << c.name;
        // Exact equality also shows that nothing followed the refused CONNECT, not even the start
        // of a handshake.
        EXPECT_EQ(proxy.received(0),
                  "CONNECT server.example:4443 HTTP/1.0\r\nHost: server.example:4443\r\n"
                  "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n")
            << c.name;
    }
}

// ---------------------------------------------------------------------
// Settings

TEST(HttpsSettings, HttpsImpliesHttpAndTheTextProtocolEndsIt) {
    ConnPtr conn(lumo_new());
    EXPECT_EQ(lumo_is_https_enabled(conn.get()), 0u);
    lumo_https_enable(conn.get());
    EXPECT_EQ(lumo_is_https_enabled(conn.get()), 1u);
    EXPECT_EQ(lumo_is_http_enabled(conn.get()), 1u);
    // Turning HTTPS off falls back to plain HTTP, while turning HTTP off below ends both, because
    // HTTPS cannot run without it.
    lumo_https_disable(conn.get());
    EXPECT_EQ(lumo_is_https_enabled(conn.get()), 0u);
    EXPECT_EQ(lumo_is_http_enabled(conn.get()), 1u);
    lumo_https_enable(conn.get());
    lumo_http_disable(conn.get());
    EXPECT_EQ(lumo_is_https_enabled(conn.get()), 0u);
    EXPECT_EQ(lumo_is_http_enabled(conn.get()), 0u);

    lumo_site_t* site = lumo_site_new();
    ASSERT_EQ(lumo_site_set_address(site, "mirror.example", 443), LUMO_ERR_OK);
    ASSERT_EQ(lumo_site_set_protocol(site, PROTO_HTTP), LUMO_ERR_OK);
    ASSERT_EQ(lumo_site_set_query_path(site, "/~cddb/cddb.cgi"), LUMO_ERR_OK);
    // Switched on again because the step above cleared it. A site names only HTTP, so an HTTP site
    // keeps the HTTPS setting of the connection, and a site with the text protocol clears both.
    lumo_https_enable(conn.get());
    EXPECT_EQ(lumo_set_site(conn.get(), site), LUMO_ERR_OK);
    EXPECT_EQ(lumo_is_https_enabled(conn.get()), 1u);
    ASSERT_EQ(lumo_site_set_protocol(site, PROTO_LUMOP), LUMO_ERR_OK);
    EXPECT_EQ(lumo_set_site(conn.get(), site), LUMO_ERR_OK);
    EXPECT_EQ(lumo_is_https_enabled(conn.get()), 0u);
    EXPECT_EQ(lumo_is_http_enabled(conn.get()), 0u);
    // The test still owns the site after lumo_set_site and has to free it.
    lumo_site_destroy(site);
}

}  // namespace
