// The HTTP transport: request forms on the wire, form-encoding, status
// lines and heads, secrets in the log, and a real proxy with Basic
// authentication.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_session.h"
#include "lumo/lumo_site.h"
#include "cmd_conn.h"
#include "http_request.h"
#include "net_support.h"
#include "proto_commands.h"
#include "proto_session.h"
#include "script_server.h"
#include "tinyproxy.h"

namespace {

using lumo_test::ConnPtr;
using lumo_test::LogCapture;
using lumo_test::ScriptServer;
using lumo_test::seconds_since;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These are the greeting parameters that end a query URL while the connection keeps its default
// identity. Tests compare whole requests byte for byte, so a change to the default user, host,
// client name, version or protocol level shows up here first.
constexpr char kHello[] = "hello=anonymous+localhost+liblumo+1.3.2&proto=6";
constexpr char kSite[] = "us.example http 80 /~cddb/cddb.cgi N37.39 W122.03 Sunnyvale, CA";

// Tests script their connections on server_ first and only then issue commands on conn_, which
// starts out as a direct HTTP connection to that server. Each HTTP request takes a link of its
// own, so a test needs one scripted connection for every request or explicit connect it makes.
class Http : public testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with a null conn_.
    // TearDown still runs.
    void SetUp() override {
        conn_ = lumo_test::conn_to(server_.port());
        ASSERT_TRUE(conn_);
        lumo_http_enable(conn_.get());
    }
    void TearDown() override {
        // The connection has to go before the wait: a script that ends in wait_for_close finishes
        // only once the client's end is closed.
        conn_.reset();
        EXPECT_TRUE(server_.wait_done(3s));
        const auto failures = server_.failures();
        // The streamed operand is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(failures.empty()) << failures.front();
    }
    // Points the connection at the scripted server as its proxy.
    void use_server_as_proxy() {
        // The link goes to the proxy address, while this name and port appear only in the URL and
        // the Host header. The name therefore needs no address of its own. Nothing here is undone
        // later, so requests in the same test stay proxied.
        lumo_set_server_name(conn_.get(), "cddb.example");
        lumo_set_server_port(conn_.get(), 8880);
        lumo_set_http_proxy_server_name(conn_.get(), "127.0.0.1");
        lumo_set_http_proxy_server_port(conn_.get(), server_.port());
        lumo_http_proxy_enable(conn_.get());
    }
    // Waits before reading so that the bytes of a script still running are not taken half done.
    // The wait's result is dropped here because TearDown checks it again. The index follows the
    // order of connections, 0 being the first.
    std::string request(std::size_t index = 0) {
        server_.wait_done(3s);
        return server_.received(index);
    }
    // Sends one command on a fresh link and checks that the reply's head
    // was read.
    void send_ok(const std::function<int(lumo_conn_t*)>& send) {
        server_.connection().http_reply({"200 ok"});
        // A failed ASSERT leaves only this helper, not the test that called it. The helper returns
        // void because ASSERT requires it.
        ASSERT_EQ(lumo_connect(conn_.get()), 1);
        EXPECT_EQ(send(conn_.get()), 1);
        EXPECT_EQ(lumo_get_response_code(conn_.get(), nullptr), 200);
        lumo_disconnect(conn_.get());
    }

    // The Host header of a direct request to the scripted server.
    std::string host() const {
        // Holds only while the server name is the one from SetUp. After use_server_as_proxy the
        // header names cddb.example:8880 instead.
        return "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
    }

    // Members are destroyed in reverse order, so the log capture outlives both the connection and
    // the server.
    LogCapture log_;
    ScriptServer server_;
    ConnPtr conn_;
};

TEST_F(Http, DirectGetIsTheRequestLineAndTheHost) {
    server_.connection().http_reply({"210 OK, site list follows", kSite, "."});
    EXPECT_EQ(lumo_sites(conn_.get()), 1);
    EXPECT_NE(lumo_first_site(conn_.get()), nullptr);
    // A link carries one request, so it is closed as soon as the list has been read.
    EXPECT_FALSE(conn_->link.is_open());
    // Comparing the whole request also proves that no further header is sent: the blank line
    // follows the Host line directly.
    EXPECT_EQ(request(), std::string("GET /~cddb/cddb.cgi?cmd=sites&") + kHello + " HTTP/1.0\r\n" +
                             host() + "\r\n");
}

TEST_F(Http, ProxyGetCarriesTheAbsoluteUrlHostAndCredentials) {
    // A list with no entries is still a success: lumo_sites is expected to return 1 for it, as it
    // does for a filled one.
    server_.connection().http_reply({"210 OK", "."});
    server_.connection().http_reply({"210 OK", "."});
    use_server_as_proxy();
    EXPECT_EQ(lumo_sites(conn_.get()), 1);
    // The first request went out without credentials and the second goes out with them, so the two
    // may differ only in the Proxy-Authorization line.
    lumo_set_http_proxy_credentials(conn_.get(), "user", "pass");
    EXPECT_EQ(lumo_sites(conn_.get()), 1);
    const std::string line = std::string("GET http://cddb.example:8880/~cddb/cddb.cgi?cmd=sites&") +
                             kHello + " HTTP/1.0\r\nHost: cddb.example:8880\r\n";
    EXPECT_EQ(request(0), line + "\r\n");
    EXPECT_EQ(request(1), line + "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

// Without brackets the colons of the address could not be told from the one before the port. Both
// the URL and the Host header need them.
TEST_F(Http, IPv6ServerNamesAreBracketedInTheUrl) {
    server_.connection().http_reply({"210 OK", "."});
    use_server_as_proxy();
    lumo_set_server_name(conn_.get(), "::1");
    EXPECT_EQ(lumo_sites(conn_.get()), 1);
    EXPECT_EQ(request(), std::string("GET http://[::1]:8880/~cddb/cddb.cgi?cmd=sites&") + kHello +
                             " HTTP/1.0\r\nHost: [::1]:8880\r\n\r\n");
}

TEST_F(Http, CredentialsNeverReachTheLog) {
    server_.connection().http_reply({"210 OK", "."});
    use_server_as_proxy();
    lumo_set_http_proxy_credentials(conn_.get(), "user", "pass");
    EXPECT_EQ(lumo_sites(conn_.get()), 1);
    // The log writes control bytes out as text, so a line end appears as the characters \x0d\x0a
    // and the search string doubles its backslashes. Exactly one such entry is expected, so
    // logged[0] is the whole request.
    const auto logged = log_.containing(LUMO_LOG_DEBUG, "...buf = '");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("\\x0d\\x0aProxy-Authorization: ***\\x0d\\x0a"), std::string::npos)
        << logged[0];
    // Masking the header line alone would not do: the encoded form must be absent from every debug
    // message captured.
    EXPECT_TRUE(log_.containing(LUMO_LOG_DEBUG, "dXNlcjpwYXNz").empty());
}

TEST_F(Http, CommandWordsAreJoinedByPlusSigns) {
    // The disc ID travels as eight lower-case hex digits, without a 0x prefix.
    send_ok([](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_READ, "rock", 0x940aac0bu); });
    EXPECT_EQ(request(), std::string("GET /~cddb/cddb.cgi?cmd=cddb+read+rock+940aac0b&") + kHello +
                             " HTTP/1.0\r\n" + host() + "\r\n");
}

TEST_F(Http, SearchTextStandsAlone) {
    // A search has neither a cmd nor a hello parameter. Its text is encoded, so the space turns
    // into "+", but the second argument is appended as it stands: its "&" and "=" must keep their
    // meaning as separators.
    send_ok([](lumo_conn_t* c) {
        return lumo_send_cmd(c, CMD_SEARCH, "simon garfunkel", "&allfields=NO&fields=artist");
    });
    EXPECT_EQ(request(),
              "GET /~cddb/cddb.cgi?words=simon+garfunkel&allfields=NO&fields=artist HTTP/1.0\r\n" +
                  host() + "\r\n");
}

TEST_F(Http, ArgumentsAndGreetingAreFormEncoded) {
    // The address is split at "@" and each half is encoded by itself: "a+b" gives "a%2Bb" and
    // "h&st" gives "h%26st". The "+" between them is then a real separator, unlike the escaped one
    // inside the user name.
    lumo_set_email_address(conn_.get(), "a+b@h&st");
    lumo_set_client(conn_.get(), "my%client", "1.0=#1");
    send_ok([](lumo_conn_t* c) {
        return lumo_send_cmd(c, CMD_ALBUM, "Simon & Garfunkel", "100% Bj\xc3\xb6rk");
    });
    EXPECT_EQ(request(),
              "GET /~cddb/cddb.cgi?cmd=cddb+album+Simon+%26+Garfunkel+/+100%25+Bj%C3%B6rk"
              "&hello=a%2Bb+h%26st+my%25client+1.0%3D%231&proto=6 HTTP/1.0\r\n" +
                  host() + "\r\n");
}

// Colons are accepted only in an IPv6 literal, so "::1" passes and "host:80" does not. Brackets
// must come as a pair around such a literal, which rules out "[::1", "[]" and "[host]".
TEST(HostName, OnlyHostNamesAndAddressLiterals) {
    const std::pair<const char*, bool> kCases[] = {
        {"gnudb.gnudb.org", true},
        {"127.0.0.1", true},
        {"my-host", true},
        {"::1", true},
        {"[::1]", true},
        {"fe80::1:2", true},
        {"::ffff:1.2.3.4", true},
        {"[::ffff:1.2.3.4]", true},
        {"", false},
        {"host/path", false},
        {"host?cmd=x", false},
        {"user@host", false},
        {"host#x", false},
        {"host x", false},
        {"host\tx", false},
        {"host\x7f", false},
        {"host\r\n", false},
        {"[::1", false},
        {"[]", false},
        {"[host]", false},
        {"::1/x", false},
        {"host:80", false},
        {"h_st", false},
        {"h%st", false},
    };
    for (const auto& [name, is_host] : kCases) EXPECT_EQ(lumo::is_host_name(name), is_host) << name;
}

// A space or control byte would alter the request line itself: "/cgi HTTP/1.0" would place a
// version in the middle of it. One bad path blocks both commands, even the one that uses the
// other, good path.
TEST_F(Http, PathWithSpaceOrControlByteSendsNothing) {
    struct Case {
        const char* name;
        const char* query_path;
        const char* submit_path;
    };
    const Case kCases[] = {
        {"tab in query path", "/cgi\tX", "/submit.cgi"},
        {"space in query path", "/cgi HTTP/1.0", "/submit.cgi"},
        {"escape in query path", "/cgi\x1b", "/submit.cgi"},
        {"space in submission path", "/cgi", "/submit x"},
        {"delete in submission path", "/cgi", "/submit\x7f"},
    };
    // Each case connects twice, once per command, because a refused command costs the link. Five
    // cases thus need ten scripted connections.
    for (std::size_t i = 0; i < 2 * std::size(kCases); ++i) server_.connection().wait_for_close();
    for (const Case& c : kCases) {
        lumo_set_http_path_query(conn_.get(), c.query_path);
        lumo_set_http_path_submit(conn_.get(), c.submit_path);
        ASSERT_EQ(lumo_connect(conn_.get()), 1) << c.name;
        EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_SITES), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID) << c.name;
        ASSERT_EQ(lumo_connect(conn_.get()), 1) << c.name;
        // The last argument is the size of the body to follow. No body is written, since the
        // command has already failed.
        EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_WRITE, "rock", 1u, 10), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID) << c.name;
        EXPECT_FALSE(conn_->link.is_open()) << c.name;
    }
    // Frees the client's side before the wait, so that no script is left waiting for a close.
    conn_.reset();
    ASSERT_TRUE(server_.wait_done(3s));
    for (std::size_t i = 0; i < 2 * std::size(kCases); ++i) EXPECT_EQ(server_.received(i), "");
}

// Since a space becomes "+", a literal plus has to become "%2B". Bytes beyond ASCII are escaped
// one by one, so the two-byte "é" gives "%C3%A9", while "/", "~" and "?" pass unchanged.
TEST(FormEncoding, EscapesOnlyWhatAQueryValueCannotHold) {
    const std::pair<std::string, std::string> kCases[] = {
        {"plain words", "plain+words"},     {"Simon & Garfunkel", "Simon+%26+Garfunkel"},
        {"a+b=c%d#e", "a%2Bb%3Dc%25d%23e"}, {"tab\there\x7f", "tab%09here%7F"},
        {"caf\xc3\xa9", "caf%C3%A9"},       {"/~path?x", "/~path?x"},
    };
    for (const auto& [value, encoded] : kCases) EXPECT_EQ(lumo::form_encode(value), encoded);
}

TEST_F(Http, PostHeadCarriesTheSubmission) {
    // Counts 11 bytes with its line ends (6 + 2 + 1 + 2), the Content-Length expected below.
    const std::string body = "# xmcd\r\n.\r\n";
    // The direct round must come first, because the proxy settings stay on the connection.
    for (const bool is_proxied : {false, true}) {
        server_.connection()
            .read_http_request()
            .send_raw("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n200 OK, accepted\r\n")
            .close();
        if (is_proxied) {
            use_server_as_proxy();
            lumo_set_http_proxy_credentials(conn_.get(), "user", "pass");
        }
        ASSERT_EQ(lumo_connect(conn_.get()), 1);
        EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_WRITE, "rock", 0x940aac0bu,
                                static_cast<int>(body.size())),
                  1);
        EXPECT_EQ(lumo::write_bytes(conn_.get(), body.data(), body.size()), body.size());
        // For a submission the reply comes only after the body, so the send cannot read its head
        // as it does for a query. The caller parses the head once the body is written, and before
        // asking for the response code.
        lumo_http_parse_headers(conn_.get());
        EXPECT_EQ(lumo_get_response_code(conn_.get(), nullptr), 200);
        lumo_disconnect(conn_.get());
    }
    const std::string headers =
        "Category: rock\r\nDiscid: 940aac0b\r\nUser-Email: anonymous@localhost\r\n"
        "Submit-Mode: submit\r\nContent-Length: 11\r\nCharset: UTF-8\r\n\r\n";
    EXPECT_EQ(request(0), "POST /~cddb/submit.cgi HTTP/1.0\r\n" + host() + headers + body);
    EXPECT_EQ(
        request(1),
        "POST http://cddb.example:8880/~cddb/submit.cgi HTTP/1.0\r\nHost: cddb.example:8880\r\n"
        "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n" +
            headers + body);
}

TEST(HttpStatus, EachStatusGivesItsCode) {
    struct Case {
        const char* name;
        std::string reply;
        int result;
        lumo_error_t code;
        std::string detail;  // PORT: the server's port
    };
    // The control-byte case shows how a reason is made printable: ESC becomes the text \x1b, and
    // both carriage returns before the line feed are dropped. A short status cut off by the close
    // is an unexpected end, whereas 200000 bytes without a line feed are an invalid response with
    // no detail.
    const Case kCases[] = {
        {"HTTP/1.1 without reason", "HTTP/1.1 200\r\n\r\n210 OK\r\n.\r\n", 1, LUMO_ERR_OK, ""},
        {"proxy authentication", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 0,
         LUMO_ERR_PROXY_AUTH, "HTTP/1.0 407 Proxy Authentication Required"},
        {"redirection", "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", 0, LUMO_ERR_SERVER_ERROR,
         "HTTP/1.0 302 Found"},
        {"not found", "HTTP/1.0 404 Not Found\r\n\r\n", 0, LUMO_ERR_SERVER_ERROR,
         "HTTP/1.0 404 Not Found"},
        {"unauthorized", "HTTP/1.0 401 Unauthorized\r\n\r\n", 0, LUMO_ERR_SERVER_ERROR,
         "HTTP/1.0 401 Unauthorized"},
        {"a reason with control bytes", "HTTP/1.0 500 \x1b]0;owned\x07\r\r\n\r\n", 0,
         LUMO_ERR_SERVER_ERROR, "HTTP/1.0 500 \\x1b]0;owned\\x07"},
        {"garbage status", "garbage\r\n\r\n", 0, LUMO_ERR_INVALID_RESPONSE, "garbage"},
        {"no status", "", 0, LUMO_ERR_UNEXPECTED_EOF, "127.0.0.1 port PORT closed the connection"},
        {"status without line feed", "HTTP/1.0 200 OK", 0, LUMO_ERR_UNEXPECTED_EOF,
         "127.0.0.1 port PORT closed the connection"},
        {"head never ended", "HTTP/1.0 200 OK\r\nA: b\r\nC: d\r\n", 0, LUMO_ERR_UNEXPECTED_EOF,
         "127.0.0.1 port PORT closed the connection"},
        {"endless status line", std::string(200000, 's'), 0, LUMO_ERR_INVALID_RESPONSE, ""},
    };
    LogCapture log;
    for (const auto& c : kCases) {
        ScriptServer server;
        server.connection().read_http_request().send_raw(c.reply).close();
        ConnPtr conn = lumo_test::conn_to(server.port());
        lumo_http_enable(conn.get());
        const auto start = Clock::now();
        EXPECT_EQ(lumo_sites(conn.get()), c.result) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.code) << c.name;
        std::string detail = c.detail;
        // The port differs from server to server, so the placeholder is filled in at run time. The
        // 4 is its length.
        if (detail.find("PORT") != std::string::npos) {
            detail.replace(detail.find("PORT"), 4, std::to_string(server.port()));
        }
        EXPECT_EQ(std::string(lumo_error_detail(conn.get())), detail) << c.name;
        EXPECT_FALSE(conn->link.is_open()) << c.name;
        // Every script closes its end, so a slow result would mean that the client sat out a
        // timeout instead of noticing the close.
        EXPECT_LT(seconds_since(start), 1.5) << c.name;
        conn.reset();
        EXPECT_TRUE(server.wait_done(3s)) << c.name;
    }
}

// The same status from a direct server is a plain server error, as the table above shows. With a
// proxy and credentials set, it counts as the proxy's refusal.
TEST_F(Http, UnauthorizedThroughAProxyWithCredentialsIsAProxyRefusal) {
    server_.connection().read_http_request().send_raw("HTTP/1.0 401 Unauthorized\r\n\r\n").close();
    use_server_as_proxy();
    lumo_set_http_proxy_credentials(conn_.get(), "user", "wrong");
    EXPECT_EQ(lumo_sites(conn_.get()), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_PROXY_AUTH);
}

TEST_F(Http, EndlessHeadIsBounded) {
    // Builds a good 1 MiB of 72-byte header lines and never the blank line that would end the
    // head.
    std::string head = "HTTP/1.0 200 OK\r\n";
    while (head.size() < (1u << 20)) head += "X-Filler: " + std::string(60, 'f') + "\r\n";
    // The stall keeps the link open for two seconds after the last byte. A return within one
    // second must therefore come from the client's own limit, not from the server closing.
    server_.connection().read_http_request().send_raw(head).stall(2000ms);
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    const auto start = Clock::now();
    // The command itself counts as sent. Giving up on the head closes the link, and the failure
    // surfaces only when the response code is asked for.
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_SITES), 1);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_FALSE(conn_->link.is_open());
    EXPECT_EQ(lumo_get_response_code(conn_.get(), nullptr), -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_EQ(log_.containing(LUMO_LOG_WARN, "HTTP response head longer than").size(), 1u);
}

TEST_F(Http, AFailedRequestLeavesNoLinkBehind) {
    server_.connection().read_http_request().send_raw("HTTP/1.0 404 Not Found\r\n\r\n").close();
    server_.connection().http_reply({"210 OK", kSite, "."});
    EXPECT_EQ(lumo_sites(conn_.get()), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_SERVER_ERROR);
    // The second lumo_sites has to open a new link, which the accepted count of 2 confirms below.
    EXPECT_FALSE(conn_->link.is_open());
    EXPECT_EQ(lumo_sites(conn_.get()), 1);
    EXPECT_NE(lumo_first_site(conn_.get()), nullptr);
    EXPECT_EQ(server_.accepted(), 2u);
}

TEST_F(Http, LongCommandFailsBeforeAnythingIsSent) {
    server_.connection().wait_for_close();
    lumo_set_buf_size(conn_.get(), 64);
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    // Sixty letters plus the command words exceed the 64-byte buffer set above. The length is
    // checked before any byte is written, hence the empty request at the end.
    const std::string artist(60, 'a');
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_ALBUM, artist.c_str(), "t"), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_LINE_SIZE);
    EXPECT_FALSE(conn_->link.is_open());
    EXPECT_EQ(request(), "");
}

// The first line of what the proxy relayed to the server.
std::string first_line(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n")); }

// Here a running proxy sits between the client and the scripted server. Enabling the proxy is
// enough to get HTTP, without a call to lumo_http_enable. There is no TearDown, so each test
// checks the server's side itself.
class RealProxy : public testing::Test {
  protected:
    void SetUp() override {
        conn_ = lumo_test::conn_to(server_.port(), 2);
        lumo_set_http_proxy_server_name(conn_.get(), "127.0.0.1");
        lumo_set_http_proxy_server_port(conn_.get(), proxy_.port());
        lumo_http_proxy_enable(conn_.get());
    }

    LogCapture log_;
    ScriptServer server_;
    // The proxy demands this user and password, so a test that wants to get through must set the
    // same pair.
    lumo_test::TinyProxy proxy_{"lumo", "secret-1"};
    ConnPtr conn_;
};

TEST_F(RealProxy, RelaysWithBasicAuthentication) {
    // Two entries are needed for lumo_next_site to find one after the first.
    server_.connection().http_reply({"210 OK, site list follows", kSite, kSite, "."});
    server_.connection().http_reply({"211 no match"});
    lumo_set_http_proxy_credentials(conn_.get(), "lumo", "secret-1");
    EXPECT_EQ(lumo_sites(conn_.get()), 1) << proxy_.log();
    ASSERT_NE(lumo_first_site(conn_.get()), nullptr);
    EXPECT_NE(lumo_next_site(conn_.get()), nullptr);
    EXPECT_FALSE(conn_->link.is_open());
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_ALBUM, "Simon & Garfunkel", "Bookends"), 1);
    EXPECT_EQ(lumo_get_response_code(conn_.get(), nullptr), 211);
    lumo_disconnect(conn_.get());
    ASSERT_TRUE(server_.wait_done(5s));
    EXPECT_TRUE(server_.failures().empty()) << server_.failures().front();
    // The client gives the proxy an absolute URL, and the server is sent only the path. A proxy
    // may add headers of its own, so just the first line is compared.
    EXPECT_EQ(first_line(server_.received(0)),
              std::string("GET /~cddb/cddb.cgi?cmd=sites&") + kHello + " HTTP/1.0");
    // "&" arrives as data, not as the start of another parameter.
    EXPECT_EQ(first_line(server_.received(1)),
              std::string("GET /~cddb/cddb.cgi?cmd=cddb+album+Simon+%26+Garfunkel+/+Bookends&") +
                  kHello + " HTTP/1.0");
    // The credentials are meant for the proxy alone and must not travel on to the server.
    EXPECT_EQ(server_.received(0).find("Proxy-Authorization"), std::string::npos);
}

TEST_F(RealProxy, WrongCredentialsGiveProxyAuth) {
    // The refusal has to come from the proxy itself. No request may reach the server, as the
    // accepted count of 0 confirms.
    server_.stop_listening();
    // The cast gives both elements the type const char*. A bare nullptr would leave the list's
    // element type undeducible.
    for (const char* password : {"wrong", static_cast<const char*>(nullptr)}) {
        if (password) {
            lumo_set_http_proxy_credentials(conn_.get(), "lumo", password);
        } else {
            // Clears the pair left by the first round, so that this one sends no credentials at
            // all.
            conn_->proxy.auth.reset();
        }
        EXPECT_EQ(lumo_sites(conn_.get()), 0) << proxy_.log();
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_PROXY_AUTH);
        EXPECT_FALSE(conn_->link.is_open());
    }
    EXPECT_TRUE(log_.has(LUMO_LOG_ERROR, "proxy authentication failed"));
    EXPECT_EQ(server_.accepted(), 0u);
}

}  // namespace
