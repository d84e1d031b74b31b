// The server session: connect and greeting, command lines, response codes
// and line ends, refused arguments, and the rule every command ends with.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_session.h"
#include "lumo/lumo_site.h"
#include "cache_store.h"
#include "cmd_conn.h"
#include "net_socket.h"
#include "net_support.h"
#include "proto_session.h"
#include "script_server.h"

namespace {

using lumo_test::ConnPtr;
using lumo_test::kHelloLine;
using lumo_test::kProtoLine;
using lumo_test::LogCapture;
using lumo_test::ScriptServer;
using lumo_test::seconds_since;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Session : public testing::Test {
  protected:
    void SetUp() override {
        conn_ = lumo_test::conn_to(server_.port());
        ASSERT_TRUE(conn_);
    }
    void TearDown() override {
        conn_.reset();
        EXPECT_TRUE(server_.wait_done(3s));
        const auto failures = server_.failures();
        EXPECT_TRUE(failures.empty()) << failures.front();
    }
    // What the client sent on connection index, once it is closed.
    Lines sent(std::size_t index = 0) {
        conn_.reset();
        server_.wait_done(3s);
        return server_.received_lines(index);
    }

    LogCapture log_;
    ScriptServer server_;
    ConnPtr conn_;
};

TEST_F(Session, GreetsByteForByte) {
    server_.connection().greet().wait_for_close();
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    conn_.reset();
    server_.wait_done(3s);
    EXPECT_EQ(server_.received(0), std::string(kHelloLine) + "\n" + kProtoLine + "\n");
}

TEST_F(Session, SecondConnectSendsNothing) {
    server_.connection().greet().wait_for_close();
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    const int socket = conn_->link.socket.get();
    EXPECT_EQ(lumo_connect(conn_.get()), 1);
    EXPECT_EQ(conn_->link.socket.get(), socket);
    EXPECT_EQ(sent(), (Lines{kHelloLine, kProtoLine}));
    EXPECT_EQ(server_.accepted(), 1u);
}

struct GreetingCase {
    const char* name;
    const char* sign_on;
    const char* hello_reply;  // null: no hello expected
    const char* proto_reply;  // null: no proto expected
    int result;
    lumo_error_t code;
    const char* detail;  // the server's refusal, "" after a success
};

TEST(Greeting, AnswersEachCodeAsTheProtocolSays) {
    const GreetingCase kCases[] = {
        {"read and write", "200 ready", "200 hi", "201 level 6", 1, LUMO_ERR_OK, ""},
        {"read only", "201 ready", "200 hi", "201 level 6", 1, LUMO_ERR_OK, ""},
        {"permission denied", "432 No connections allowed: permission denied", nullptr, nullptr, 0,
         LUMO_ERR_PERMISSION_DENIED, "432 No connections allowed: permission denied"},
        {"too many users", "433 full", nullptr, nullptr, 0, LUMO_ERR_PERMISSION_DENIED, "433 full"},
        {"load too high", "434 busy", nullptr, nullptr, 0, LUMO_ERR_PERMISSION_DENIED, "434 busy"},
        {"odd sign-on", "500 what", "200 hi", "201 level 6", 1, LUMO_ERR_OK, ""},
        {"already shook hands", "201 ready", "402 again", "201 level 6", 1, LUMO_ERR_OK, ""},
        {"hello refused", "201 ready", "431 No such user: anonymous", nullptr, 0,
         LUMO_ERR_PERMISSION_DENIED, "431 No such user: anonymous"},
        {"illegal level", "201 ready", "200 hi", "501 illegal", 1, LUMO_ERR_OK, ""},
        {"level already 6", "201 ready", "200 hi", "502 already", 1, LUMO_ERR_OK, ""},
        {"garbage sign-on", "ready", nullptr, nullptr, 0, LUMO_ERR_INVALID_RESPONSE, "ready"},
    };
    LogCapture log;
    for (const auto& c : kCases) {
        ScriptServer server;
        auto& script = server.connection().send_line(c.sign_on);
        Lines expected;
        if (c.hello_reply) {
            script.expect_line(kHelloLine).send_line(c.hello_reply);
            expected.push_back(kHelloLine);
        }
        if (c.proto_reply) {
            script.expect_line(kProtoLine).send_line(c.proto_reply);
            expected.push_back(kProtoLine);
        }
        script.wait_for_close();
        ConnPtr conn = lumo_test::conn_to(server.port());
        EXPECT_EQ(lumo_connect(conn.get()), c.result) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.code) << c.name;
        EXPECT_STREQ(lumo_error_detail(conn.get()), c.detail) << c.name;
        // A failed greeting leaves the link open; lumo_disconnect() closes it.
        EXPECT_TRUE(conn->link.is_open()) << c.name;
        conn.reset();
        EXPECT_TRUE(server.wait_done(3s)) << c.name;
        EXPECT_EQ(server.received_lines(0), expected) << c.name;
        EXPECT_TRUE(server.failures().empty()) << c.name << ": " << server.failures().front();
    }
}

TEST_F(Session, ServerClosingAtOnceFailsTheGreeting) {
    server_.connection().close();
    EXPECT_EQ(lumo_connect(conn_.get()), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_TRUE(log_.has(LUMO_LOG_ERROR, "unexpected end-of-file"));
}

TEST_F(Session, ProxyWithoutHostOpensNothing) {
    server_.stop_listening();
    lumo_set_server_name(conn_.get(), "127.0.0.1");
    lumo_http_proxy_enable(conn_.get());
    EXPECT_EQ(lumo_connect(conn_.get()), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_CONNECT);
    EXPECT_FALSE(conn_->link.is_open());
    EXPECT_EQ(server_.accepted(), 0u);
}

TEST_F(Session, ProxyWithTextProtocolIsGreeted) {
    // The proxy flag alone picks the peer; without HTTP it is greeted.
    server_.connection().greet().wait_for_close();
    lumo_set_server_name(conn_.get(), "cddb.invalid");
    lumo_set_http_proxy_server_name(conn_.get(), "127.0.0.1");
    lumo_set_http_proxy_server_port(conn_.get(), server_.port());
    lumo_http_proxy_enable(conn_.get());
    lumo_http_disable(conn_.get());
    EXPECT_EQ(lumo_connect(conn_.get()), 1);
    EXPECT_EQ(sent(), (Lines{kHelloLine, kProtoLine}));
}

TEST_F(Session, SendWithoutLinkSendsNothing) {
    server_.stop_listening();
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_SITES), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_NOT_CONNECTED);
    EXPECT_TRUE(log_.has(LUMO_LOG_ERROR, "not connected"));
    lumo_disconnect(conn_.get());
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    EXPECT_EQ(server_.accepted(), 0u);
}

TEST_F(Session, SendsEachCommandAsOneLine) {
    server_.connection().greet().wait_for_close();
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_READ, "rock", 0xabcdu), 1);
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_QUERY, 0x940aac0bu, 3, "150 20000 40000", 2000), 1);
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_ALBUM, "Simon & Garfunkel", "Bookends"), 1);
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_SITES), 1);
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_PROTO, 6), 1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_OK);
    conn_.reset();
    server_.wait_done(3s);
    EXPECT_EQ(server_.received(0), std::string(kHelloLine) + "\nproto 6\n" +
                                       "cddb read rock 0000abcd\n"
                                       "cddb query 940aac0b 3 150 20000 40000 2000\n"
                                       "cddb album Simon & Garfunkel / Bookends\n"
                                       "sites\nproto 6\n");
}

TEST_F(Session, TooLongCommandSendsNothing) {
    server_.connection().greet().wait_for_close();
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    lumo_set_buf_size(conn_.get(), 64);
    // "cddb album " + 50 + " / " + 3: 67 bytes; 52 bytes fit.
    const std::string artist(50, 'a');
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_ALBUM, artist.c_str(), "abc"), 0);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_LINE_SIZE);
    EXPECT_TRUE(log_.has(LUMO_LOG_CRITICAL, "internal buffer too small"));
    EXPECT_TRUE(conn_->link.is_open());
    const std::string fits(63 - std::string("cddb album  / x").size(), 'a');
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_ALBUM, fits.c_str(), "x"), 1);
    EXPECT_EQ(sent(), (Lines{kHelloLine, kProtoLine, "cddb album " + fits + " / x"}));
}

TEST_F(Session, EachCommandAndRequestHeadLeavesInOneWrite) {
    server_.connection().greet().wait_for_close();
    server_.connection().http_reply({"200 ok"});
    server_.connection().http_reply({"200 ok"});
    server_.connection().wait_for_close();
    // A second write of a command would wait for the server's delayed
    // acknowledgement.
    const auto sends_of = [&](const std::function<int(lumo_conn_t*)>& action) {
        const std::uint64_t before = lumo::send_call_count();
        EXPECT_EQ(action(conn_.get()), 1);
        return lumo::send_call_count() - before;
    };
    const auto sites = [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_SITES); };
    EXPECT_EQ(sends_of(lumo_connect), 2u) << "greeting: hello, proto";
    EXPECT_EQ(sends_of([](lumo_conn_t* c) {
                  return lumo_send_cmd(c, CMD_ALBUM, "Simon & Garfunkel", "Bookends");
              }),
              1u)
        << "text command";
    lumo_disconnect(conn_.get());
    lumo_http_enable(conn_.get());
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    EXPECT_EQ(sends_of(sites), 1u) << "direct GET";
    lumo_disconnect(conn_.get());
    lumo_set_http_proxy_server_name(conn_.get(), "127.0.0.1");
    lumo_set_http_proxy_server_port(conn_.get(), server_.port());
    lumo_http_proxy_enable(conn_.get());
    lumo_set_http_proxy_credentials(conn_.get(), "user", "pass");
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    EXPECT_EQ(sends_of(sites), 1u) << "GET through a proxy";
    lumo_disconnect(conn_.get());
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    EXPECT_EQ(sends_of([](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_WRITE, "rock", 1u, 10); }),
              1u)
        << "POST head";
    conn_.reset();
    ASSERT_TRUE(server_.wait_done(3s));
    EXPECT_EQ(server_.received_lines(1).size(), 3u);  // request line, Host, empty line
    EXPECT_EQ(server_.received_lines(2).size(), 4u);  // and Proxy-Authorization
}

// Commands whose string arguments hold a control byte or, in the
// greeting, a space.
struct InjectionCase {
    const char* name;
    std::function<int(lumo_conn_t*)> send;
};

const std::vector<InjectionCase>& injection_cases() {
    static const std::vector<InjectionCase> kCases = {
        {"category", [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_READ, "rock\r\nquit", 1u); }},
        {"artist", [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_ALBUM, "a\nb", "t"); }},
        {"title", [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_ALBUM, "a", "t\r"); }},
        {"offsets",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_QUERY, 1u, 1, "150\nquit", 60); }},
        {"search words",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_SEARCH, "a\r\nb", "&x=y"); }},
        {"search parameters",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_SEARCH, "a", "&x=\ny"); }},
        {"vertical tab in category",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_READ, "rock\vquit", 1u); }},
        {"form feed in artist",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_ALBUM, "a\fb", "t"); }},
        {"escape in title",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_ALBUM, "a", "\x1b[2J"); }},
        {"delete in category",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_READ, "rock\x7f", 1u); }},
        {"tab in offsets",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_QUERY, 1u, 1, "150\t20000", 60); }},
        {"low byte in search words",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_SEARCH, "a\x01", "&x=y"); }},
        {"unit separator in search parameters",
         [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_SEARCH, "a", "&x=\x1fy"); }},
        {"space in a greeting value",
         [](lumo_conn_t* c) {
             return lumo_send_cmd(c, CMD_HELLO, "bob smith", "host", "liblumo", "1.3.2");
         }},
        {"tab in a greeting value",
         [](lumo_conn_t* c) {
             return lumo_send_cmd(c, CMD_HELLO, "bob", "host", "liblumo", "1.3.2\t");
         }},
        {"null string",
         [](lumo_conn_t* c) {
             return lumo_send_cmd(c, CMD_ALBUM, static_cast<const char*>(nullptr), "t");
         }},
        {"unknown command", [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_LAST); }},
    };
    return kCases;
}

TEST_F(Session, ControlByteInAnArgumentIsRefusedOverTheTextProtocol) {
    server_.connection().greet().wait_for_close();
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    auto cases = injection_cases();
    cases.push_back({"write category",
                     [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_WRITE, "rock\nquit", 1u); }});
    cases.push_back({"escape in write category",
                     [](lumo_conn_t* c) { return lumo_send_cmd(c, CMD_WRITE, "rock\x1b", 1u); }});
    for (const auto& c : cases) {
        EXPECT_EQ(c.send(conn_.get()), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID) << c.name;
        EXPECT_TRUE(conn_->link.is_open()) << c.name;
    }
    EXPECT_TRUE(log_.has(LUMO_LOG_ERROR, "invalid input parameter"));
    EXPECT_EQ(lumo_send_cmd(conn_.get(), CMD_SITES), 1);
    EXPECT_EQ(sent(), (Lines{kHelloLine, kProtoLine, "sites"}));
}

TEST_F(Session, ControlByteInAnArgumentIsRefusedOverHttp) {
    auto cases = injection_cases();
    cases.push_back({"write category", [](lumo_conn_t* c) {
                         return lumo_send_cmd(c, CMD_WRITE, "rock\nquit", 1u, 10);
                     }});
    cases.push_back({"vertical tab in write category", [](lumo_conn_t* c) {
                         return lumo_send_cmd(c, CMD_WRITE, "rock\vx", 1u, 10);
                     }});
    for (std::size_t i = 0; i < cases.size(); ++i) server_.connection().wait_for_close();
    lumo_http_enable(conn_.get());
    for (const auto& c : cases) {
        ASSERT_EQ(lumo_connect(conn_.get()), 1) << c.name;
        EXPECT_EQ(c.send(conn_.get()), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_INVALID) << c.name;
        EXPECT_FALSE(conn_->link.is_open()) << c.name;
    }
    conn_.reset();
    ASSERT_TRUE(server_.wait_done(3s));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(server_.received(i), "") << cases[i].name;
    }
}

TEST(Identity, SpaceOrControlByteInTheGreetingValuesIsRefused) {
    struct Case {
        const char* name;
        std::function<void(lumo_conn_t*)> set;
    };
    // lumo_set_email_address() refuses such an address itself, so the
    // e-mail cases store theirs directly, as a later setter might.
    const Case kCases[] = {
        {"client name", [](lumo_conn_t* c) { lumo_set_client(c, "evil\r\nquit", "1"); }},
        {"client version", [](lumo_conn_t* c) { lumo_set_client(c, "evil", "1\n"); }},
        {"space in client name", [](lumo_conn_t* c) { lumo_set_client(c, "evil host", "1"); }},
        {"space in client version", [](lumo_conn_t* c) { lumo_set_client(c, "evil", "1 2"); }},
        {"escape in client name", [](lumo_conn_t* c) { lumo_set_client(c, "evil\x1b", "1"); }},
        {"delete in client version", [](lumo_conn_t* c) { lumo_set_client(c, "evil", "1\x7f"); }},
        {"e-mail user", [](lumo_conn_t* c) { c->client.user = "me\r\n"; }},
        {"e-mail host", [](lumo_conn_t* c) { c->client.hostname = "host\nquit"; }},
        {"space in e-mail user", [](lumo_conn_t* c) { c->client.user = "bob smith"; }},
        {"space in e-mail host", [](lumo_conn_t* c) { c->client.hostname = "evil host"; }},
        {"tab in e-mail host", [](lumo_conn_t* c) { c->client.hostname = "evil\thost"; }},
    };
    LogCapture log;
    for (const auto& c : kCases) {
        for (const bool is_http : {false, true}) {
            ScriptServer server;
            if (is_http) {
                server.connection().wait_for_close();
            } else {
                server.connection().send_line("201 ready").wait_for_close();
            }
            ConnPtr conn = lumo_test::conn_to(server.port());
            c.set(conn.get());
            if (is_http) {
                lumo_http_enable(conn.get());
                ASSERT_EQ(lumo_connect(conn.get()), 1);
                EXPECT_EQ(lumo_send_cmd(conn.get(), CMD_SITES), 0) << c.name;
            } else {
                EXPECT_EQ(lumo_connect(conn.get()), 0) << c.name;
            }
            EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID) << c.name << is_http;
            conn.reset();
            EXPECT_TRUE(server.wait_done(3s));
            EXPECT_EQ(server.received(0), "") << c.name << is_http;
        }
    }
}

TEST(Identity, EmailAddressWithSpaceOrControlByteIsRefused) {
    const char* const kAddresses[] = {
        "bob smith@host", "bob@evil host", "me\r\n@host", "me@host\nquit",
        "me@host\t",      "me\x7f@host",   "me@\x1bhost",
    };
    LogCapture log;
    ConnPtr conn(lumo_new());
    ASSERT_TRUE(conn);
    ASSERT_EQ(lumo_set_email_address(conn.get(), "me@example.org"), 1);
    for (const char* address : kAddresses) {
        lumo_disconnect(conn.get());
        EXPECT_EQ(lumo_set_email_address(conn.get(), address), 0) << address;
        EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_EMAIL_INVALID) << address;
        EXPECT_EQ(conn->client.user, "me") << address;
        EXPECT_EQ(conn->client.hostname, "example.org") << address;
    }
}

// Names that are no host name: each could rewrite the URL sent to a proxy.
const char* const kBadHostNames[] = {
    "127.0.0.1/?x",   "127.0.0.1?cmd=x",
    "evil@127.0.0.1", "127.0.0.1#x",
    "127.0.0.1 x",    "local\thost",
    "localhost\r\n",  "",
    "[::1",           "[]",
    "::1/x",
};

TEST(ServerName, NotAHostNameIsRefusedBeforeResolving) {
    LogCapture log;
    for (const char* name : kBadHostNames) {
        for (const bool is_http : {false, true}) {
            ScriptServer server;
            ConnPtr conn = lumo_test::conn_to(server.port());
            lumo_set_server_name(conn.get(), name);
            if (is_http) lumo_http_enable(conn.get());
            EXPECT_EQ(lumo_connect(conn.get()), 0) << name << is_http;
            EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID) << name << is_http;
            EXPECT_FALSE(conn->link.is_open()) << name;
            conn.reset();
            EXPECT_EQ(server.accepted(), 0u) << name;
        }
    }
}

TEST(ServerName, ProxyHostThatIsNoHostNameIsRefused) {
    LogCapture log;
    for (const char* name : kBadHostNames) {
        ScriptServer server;
        ConnPtr conn = lumo_test::conn_to(server.port());
        lumo_set_http_proxy_server_name(conn.get(), name);
        lumo_set_http_proxy_server_port(conn.get(), server.port());
        lumo_http_proxy_enable(conn.get());
        // An empty proxy host is the one refused as a failed connect.
        const lumo_error_t expected = *name ? LUMO_ERR_INVALID : LUMO_ERR_CONNECT;
        EXPECT_EQ(lumo_connect(conn.get()), 0) << name;
        EXPECT_EQ(lumo_errno(conn.get()), expected) << name;
        conn.reset();
        EXPECT_EQ(server.accepted(), 0u) << name;
    }
}

TEST(ServerName, ThroughAProxyABadServerNameSendsNothing) {
    LogCapture log;
    for (const char* name : kBadHostNames) {
        ScriptServer server;
        server.connection().wait_for_close();
        ConnPtr conn = lumo_test::conn_to(server.port());
        lumo_set_server_name(conn.get(), name);
        lumo_set_http_proxy_server_name(conn.get(), "127.0.0.1");
        lumo_set_http_proxy_server_port(conn.get(), server.port());
        lumo_http_proxy_enable(conn.get());
        ASSERT_EQ(lumo_connect(conn.get()), 1) << name;
        EXPECT_EQ(lumo_send_cmd(conn.get(), CMD_SITES), 0) << name;
        EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_INVALID) << name;
        conn.reset();
        EXPECT_TRUE(server.wait_done(3s)) << name;
        EXPECT_EQ(server.received(0), "") << name;
    }
}

TEST(ServerName, HostNamesAndAddressLiteralsConnect) {
    for (const char* name : {"127.0.0.1", "localhost"}) {
        ScriptServer server;
        server.connection().wait_for_close();
        ConnPtr conn = lumo_test::conn_to(server.port());
        lumo_set_server_name(conn.get(), name);
        lumo_http_enable(conn.get());
        EXPECT_EQ(lumo_connect(conn.get()), 1) << name;
    }
}

// Names the scripted lookup answers with its outcomes; every other name
// is unknown.
int scripted_lookup(const char* host, int, std::vector<lumo::Address>&) {
    const std::string name = host;
    if (name == "busy.test") return EAI_AGAIN;
    if (name == "empty.test") return 0;  // found, but no address
    if (name == "system.test") {
        errno = EMFILE;
        return EAI_SYSTEM;
    }
    if (name == "slow.test") std::this_thread::sleep_for(2s);
    return EAI_NONAME;
}

// PORT in text replaced by port.
std::string with_port(std::string text, uint16_t port) {
    const std::size_t at = text.find("PORT");
    if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
    return text;
}

// Each way a connect fails gives its code and says why: the host and port
// dialled (the proxy's, through a proxy) with the system's or the
// resolver's reason, a time-out named as one.
TEST(ConnectDetail, EachFailureSaysWhy) {
    const uint16_t refused = lumo_test::refused_port();
    lumo_test::NonAcceptingPort never_accepts;
    const struct {
        const char* name;
        const char* server;
        uint16_t port;
        const char* proxy;  // null: no proxy
        uint16_t proxy_port;
        lumo_error_t code;
        std::string detail;
    } cases[] = {
        {"refused", "127.0.0.1", refused, nullptr, 0, LUMO_ERR_CONNECT,
         with_port("connect to 127.0.0.1 port PORT: Connection refused", refused)},
        {"never accepted", "127.0.0.1", never_accepts.port(), nullptr, 0, LUMO_ERR_CONNECT,
         with_port("connect to 127.0.0.1 port PORT: timed out", never_accepts.port())},
        {"unknown host", "nowhere.test", 888, nullptr, 0, LUMO_ERR_UNKNOWN_HOST_NAME,
         "nowhere.test: unknown host name"},
        {"a name without addresses", "empty.test", 888, nullptr, 0, LUMO_ERR_UNKNOWN_HOST_NAME,
         "empty.test: unknown host name"},
        {"the resolver's reason", "busy.test", 888, nullptr, 0, LUMO_ERR_UNKNOWN_HOST_NAME,
         std::string("busy.test: ") + gai_strerror(EAI_AGAIN)},
        {"the system's reason in the resolver", "system.test", 888, nullptr, 0,
         LUMO_ERR_UNKNOWN_HOST_NAME, "system.test: Too many open files"},
        {"a lookup that times out", "slow.test", 888, nullptr, 0, LUMO_ERR_UNKNOWN_HOST_NAME,
         "slow.test: name lookup timed out"},
        {"a proxy that refuses", "cddb.example", 888, "127.0.0.1", refused, LUMO_ERR_CONNECT,
         with_port("connect to 127.0.0.1 port PORT: Connection refused", refused)},
        {"an unknown proxy", "127.0.0.1", refused, "proxy.test", 3128, LUMO_ERR_UNKNOWN_HOST_NAME,
         "proxy.test: unknown host name"},
        {"a proxy without host", "127.0.0.1", refused, "", 3128, LUMO_ERR_CONNECT,
         "no proxy host name is set"},
        {"no host name", "local\x1bhost", 888, nullptr, 0, LUMO_ERR_INVALID,
         "not a host name: local\\x1bhost"},
    };
    LogCapture log;
    lumo::set_host_lookup(scripted_lookup);
    for (const auto& c : cases) {
        ConnPtr conn = lumo_test::conn_to(c.port);
        lumo_set_server_name(conn.get(), c.server);
        if (c.proxy) {
            lumo_set_http_proxy_server_name(conn.get(), c.proxy);
            lumo_set_http_proxy_server_port(conn.get(), c.proxy_port);
            lumo_http_proxy_enable(conn.get());
        }
        EXPECT_EQ(lumo_connect(conn.get()), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.code) << c.name;
        EXPECT_EQ(std::string(lumo_error_detail(conn.get())), c.detail) << c.name;
        // The code's own message is logged as before.
        EXPECT_TRUE(log.has(LUMO_LOG_ERROR, lumo_error_str(c.code))) << c.name;
    }
    lumo::set_host_lookup(nullptr);
}

TEST(ConnectDetail, ASuccessLeavesNoDetail) {
    ScriptServer server;
    server.connection().greet().wait_for_close();
    LogCapture log;
    ConnPtr conn = lumo_test::conn_to(lumo_test::refused_port());
    EXPECT_EQ(lumo_connect(conn.get()), 0);
    EXPECT_STRNE(lumo_error_detail(conn.get()), "");
    lumo_set_server_port(conn.get(), server.port());
    EXPECT_EQ(lumo_connect(conn.get()), 1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);
    EXPECT_STREQ(lumo_error_detail(conn.get()), "");
}

// A reply that never comes, or a link that ends first, gives
// LUMO_ERR_UNEXPECTED_EOF as before; the detail tells a time-out from the
// peer's close and from a reset, naming the peer (the proxy, through one).
TEST(ReadDetail, TimeOutCloseAndResetAreToldApart) {
    const struct {
        const char* name;
        bool is_http;
        bool through_proxy;
        std::function<void(lumo_test::Script&)> play;
        std::string detail;
    } cases[] = {
        {"an HTTP server asked over the text protocol", false, false,
         [](lumo_test::Script& s) { s.read_http_request(); },
         "no answer from 127.0.0.1 port PORT within 1 s"},
        {"silent after the greeting", false, false, [](lumo_test::Script& s) { s.stall(1500ms); },
         "no answer from 127.0.0.1 port PORT within 1 s"},
        {"closed at once", false, false, [](lumo_test::Script& s) { s.close(); },
         "127.0.0.1 port PORT closed the connection"},
        // A moment first: a reset before the client saw its connect done
        // fails the connect instead, on a slow machine.
        {"reset before the greeting", false, false,
         [](lumo_test::Script& s) { s.stall(200ms).reset(); },
         "read from 127.0.0.1 port PORT: Connection reset by peer"},
        {"silent after the request", true, false,
         [](lumo_test::Script& s) { s.read_http_request().stall(1500ms); },
         "no answer from 127.0.0.1 port PORT within 1 s"},
        {"closed after the request", true, false,
         [](lumo_test::Script& s) { s.read_http_request().close(); },
         "127.0.0.1 port PORT closed the connection"},
        {"reset after the request", true, false,
         [](lumo_test::Script& s) { s.read_http_request().reset(); },
         "read from 127.0.0.1 port PORT: Connection reset by peer"},
        {"a silent proxy", true, true,
         [](lumo_test::Script& s) { s.read_http_request().stall(1500ms); },
         "no answer from 127.0.0.1 port PORT within 1 s"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        ScriptServer server;
        c.play(server.connection());
        ConnPtr conn = lumo_test::conn_to(server.port());
        if (c.through_proxy) {
            lumo_set_server_name(conn.get(), "cddb.example");
            lumo_set_server_port(conn.get(), 80);
            lumo_set_http_proxy_server_name(conn.get(), "127.0.0.1");
            lumo_set_http_proxy_server_port(conn.get(), server.port());
            lumo_http_proxy_enable(conn.get());
        }
        if (c.is_http) lumo_http_enable(conn.get());
        EXPECT_EQ(lumo_sites(conn.get()), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNEXPECTED_EOF) << c.name;
        EXPECT_EQ(std::string(lumo_error_detail(conn.get())), with_port(c.detail, server.port()))
            << c.name;
    }
}

// Outside a command the same reasons reach the caller of the session
// calls; a read on a link a reader closed says so.
TEST(ReadDetail, DirectCallsTellWhyNoReplyCame) {
    LogCapture log;
    ScriptServer server;
    server.connection().greet().stall(1500ms);
    ConnPtr conn = lumo_test::conn_to(server.port());
    ASSERT_EQ(lumo_connect(conn.get()), 1);
    EXPECT_EQ(lumo_get_response_code(conn.get(), nullptr), -1);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_EQ(std::string(lumo_error_detail(conn.get())),
              with_port("no answer from 127.0.0.1 port PORT within 1 s", server.port()));
    lumo_disconnect(conn.get());
    EXPECT_STREQ(lumo_error_detail(conn.get()), "");
    EXPECT_EQ(lumo_get_response_code(conn.get(), nullptr), -1);
    EXPECT_EQ(std::string(lumo_error_detail(conn.get())),
              with_port("the link to 127.0.0.1 port PORT closed before the answer", server.port()));
}

// Lines that the session reads from a link opened without a greeting.
class Replies : public Session {
  protected:
    void open(const std::string& raw) {
        server_.connection().send_raw(raw).close();
        lumo_http_enable(conn_.get());
        ASSERT_EQ(lumo_connect(conn_.get()), 1);
    }
};

TEST_F(Replies, ResponseCodesAsTheGrammarSays) {
    struct Case {
        const char* line;
        int code;
        const char* message;  // null: none
        lumo_error_t error;
    };
    const Case kCases[] = {
        {"200 message text", 200, "message text", LUMO_ERR_OK},
        {"200", -1, nullptr, LUMO_ERR_INVALID_RESPONSE},
        {"hello world", -1, nullptr, LUMO_ERR_INVALID_RESPONSE},
        {"210 ", 210, "", LUMO_ERR_OK},
        {"-5 odd", -5, "odd", LUMO_ERR_OK},
        {"99999999999 huge", -1, nullptr, LUMO_ERR_INVALID_RESPONSE},
        {"", -1, nullptr, LUMO_ERR_INVALID_RESPONSE},
    };
    std::string raw;
    for (const auto& c : kCases) raw += std::string(c.line) + "\r\n";
    open(raw);
    for (const auto& c : kCases) {
        char* message = nullptr;
        EXPECT_EQ(lumo_get_response_code(conn_.get(), &message), c.code) << c.line;
        EXPECT_EQ(lumo_errno(conn_.get()), c.error) << c.line;
        if (c.message) {
            ASSERT_NE(message, nullptr) << c.line;
            EXPECT_STREQ(message, c.message) << c.line;
        }
    }
    EXPECT_EQ(lumo_get_response_code(conn_.get(), nullptr), -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_UNEXPECTED_EOF);
}

constexpr lumo::ReplyRow kSomeRows[] = {
    {210, LUMO_ERR_OK, false, false},
    {401, LUMO_ERR_DISC_NOT_FOUND, true, false},
    lumo::kServerClosed,
};

TEST(ReplyTable, GivesEachCodeItsRowAndEveryOtherTheDefault) {
    constexpr lumo::ReplyTable kTable = lumo::reply_table(kSomeRows);
    const lumo::ReplyRow closed = lumo::lookup_reply(kTable, 530);
    EXPECT_EQ(closed.error, LUMO_ERR_NOT_CONNECTED);
    EXPECT_TRUE(closed.closes_link);
    const lumo::ReplyRow unknown = lumo::lookup_reply(kTable, 599);
    EXPECT_EQ(unknown.code, 599);
    EXPECT_EQ(unknown.error, LUMO_ERR_UNKNOWN);
    EXPECT_FALSE(unknown.is_complete);
    EXPECT_FALSE(unknown.closes_link);
    // Data lines follow a code of the form x1x, whatever the default says.
    constexpr lumo::ReplyTable kKeeping =
        lumo::reply_table(kSomeRows, {0, LUMO_ERR_UNKNOWN, true, false});
    EXPECT_TRUE(lumo::lookup_reply(kKeeping, 500).is_complete);
    EXPECT_FALSE(lumo::lookup_reply(kKeeping, 212).is_complete);
    EXPECT_EQ(lumo::lookup_reply(kKeeping, 210).error, LUMO_ERR_OK);
}

TEST_F(Session, ReplyRowsCloseTheLinkAndRecordTheirError) {
    server_.connection()
        .greet()
        .expect_line("sites")
        .send_line("401 not here")
        .expect_line("sites")
        .send_line("530 Server error, timeout")
        .wait_for_close();
    constexpr lumo::ReplyTable kTable = lumo::reply_table(kSomeRows);
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    ASSERT_EQ(lumo_send_cmd(conn_.get(), CMD_SITES), 1);
    log_.clear();
    // Not found is an answer, not a fault: stored, not logged.
    EXPECT_EQ(lumo::read_reply(conn_.get(), kTable).code, 401);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_DISC_NOT_FOUND);
    EXPECT_STREQ(lumo_error_detail(conn_.get()), "401 not here");
    EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR), 0);
    EXPECT_TRUE(conn_->link.is_open());
    ASSERT_EQ(lumo_send_cmd(conn_.get(), CMD_SITES), 1);
    EXPECT_EQ(lumo::read_reply(conn_.get(), kTable).code, 530);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_NOT_CONNECTED);
    EXPECT_STREQ(lumo_error_detail(conn_.get()), "530 Server error, timeout");
    EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR), 1);
    EXPECT_FALSE(conn_->link.is_open());
}

TEST_F(Replies, LineEndsAreRemoved) {
    open("abc\r\nabc\r\r\n\r\nlast\n\n\rtail");
    const Lines kExpected = {"abc", "abc", "", "last", "", "\rtail"};
    for (const auto& expected : kExpected) {
        const char* line = lumo_read_line(conn_.get());
        ASSERT_NE(line, nullptr) << expected;
        EXPECT_EQ(line, expected);
    }
    EXPECT_EQ(lumo_read_line(conn_.get()), nullptr);
}

TEST_F(Replies, LineLongerThanTheBufferIsDroppedWhole) {
    open(std::string(63, 'w') + "\r\n" + std::string(100, 'x') + ".x\r\n200 ok\r\n");
    lumo_set_buf_size(conn_.get(), 64);
    EXPECT_EQ(std::string(lumo_read_line(conn_.get())), std::string(63, 'w'));
    EXPECT_EQ(lumo_read_line(conn_.get()), nullptr);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_LINE_SIZE);
    EXPECT_EQ(lumo_get_response_code(conn_.get(), nullptr), 200);
}

TEST_F(Replies, LongLineReaderTakesWholeLines) {
    open(std::string(100, 'x') + "\r\n" + std::string(3000, 'y') + "\r\nshort\r\nend");
    lumo_set_buf_size(conn_.get(), 64);
    using Kind = lumo::Line::Kind;
    lumo::Line line = lumo::next_line(conn_.get(), 1000);
    EXPECT_EQ(line.kind, Kind::kLine);
    EXPECT_EQ(line.text, std::string(100, 'x'));
    EXPECT_EQ(lumo::next_line(conn_.get(), 1000).kind, Kind::kTooLong);
    line = lumo::next_line(conn_.get(), 1000);
    EXPECT_EQ(line.kind, Kind::kLine);
    EXPECT_EQ(line.text, "short");
    line = lumo::next_line(conn_.get(), 1000);
    EXPECT_EQ(line.kind, Kind::kLine);
    EXPECT_EQ(line.text, "end");
    EXPECT_EQ(lumo::next_line(conn_.get(), 1000).kind, Kind::kEnd);
}

TEST_F(Replies, DrainStopsAfterTheDotLine) {
    // A "." that starts the second piece of a long line is not the end.
    open("a\r\n" + std::string(63, 'b') + ".x\r\n.\r\n200 next\r\n");
    lumo_set_buf_size(conn_.get(), 64);
    EXPECT_TRUE(lumo::drain_data(conn_.get()));
    EXPECT_EQ(lumo_get_response_code(conn_.get(), nullptr), 200);
    EXPECT_FALSE(lumo::drain_data(conn_.get()));
}

TEST_F(Session, CacheFileLinesComeThroughTheSameLineReader) {
    server_.stop_listening();
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("# xmcd\r\nDTITLE=a / b\n", file);
    std::fflush(file);
    std::rewind(file);
    lumo::FileLines lines(fileno(file), 0);
    lumo::Line line = lines.next_line(1000);
    EXPECT_EQ(line.text, "# xmcd");
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...[C] line = '# xmcd'"));
    line = lines.next_line(1000);
    EXPECT_EQ(line.text, "DTITLE=a / b");
    EXPECT_EQ(lines.next_line(1000).kind, lumo::Line::Kind::kEnd);
    std::fclose(file);
}

TEST_F(Session, EndCommandKeepsOnlyACompleteTextSession) {
    server_.connection().greet().wait_for_close();
    server_.connection().wait_for_close();
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    conn_->errnum = LUMO_ERR_DISC_NOT_FOUND;
    lumo::end_command(conn_.get(), true);
    EXPECT_TRUE(conn_->link.is_open());
    lumo::end_command(conn_.get(), false);
    EXPECT_FALSE(conn_->link.is_open());
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_DISC_NOT_FOUND);
    lumo_http_enable(conn_.get());
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    lumo::end_command(conn_.get(), true);
    EXPECT_FALSE(conn_->link.is_open());
}

// The first script sends to a link the client has closed, which may or may
// not be reported; only the second connection's failures count.
std::vector<std::string> failures_after_first(const ScriptServer& server) {
    std::vector<std::string> later;
    for (const auto& failure : server.failures()) {
        if (failure.rfind("connection 0", 0) != 0) later.push_back(failure);
    }
    return later;
}

std::string first_site_address(lumo_conn_t* conn) {
    const char* address = nullptr;
    uint32_t port = 0;
    lumo_site_get_address(lumo_first_site(conn), &address, &port);
    return address ? address : "<none>";
}

TEST(SessionRule, LateRestOfAReplyNeverAnswersTheNextCommand) {
    LogCapture log;
    ScriptServer server;
    server.connection()
        .greet()
        .expect_line("sites")
        .send_lines({"210 list follows", "first.example cddbp 888 - N0.00 W0.00 First"})
        .stall(1500ms)
        .send_lines({"late.example cddbp 888 - N0.00 W0.00 Late", "."});
    server.connection().greet().expect_line("sites").send_lines(
        {"210 list follows", "fresh.example cddbp 888 - N0.00 W0.00 Fresh", "."});
    ConnPtr conn = lumo_test::conn_to(server.port());
    // The list times out after its first site: a failure that keeps the
    // site, and the link closes.
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_FALSE(conn->link.is_open());
    EXPECT_EQ(first_site_address(conn.get()), "first.example");
    EXPECT_EQ(lumo_next_site(conn.get()), nullptr);
    // The next command opens a new link and reads only its own answer.
    EXPECT_EQ(lumo_sites(conn.get()), 1);
    EXPECT_EQ(first_site_address(conn.get()), "fresh.example");
    EXPECT_EQ(lumo_next_site(conn.get()), nullptr);
    conn.reset();
    EXPECT_TRUE(server.wait_done(3s));
    EXPECT_EQ(server.accepted(), 2u);
    EXPECT_TRUE(failures_after_first(server).empty()) << failures_after_first(server).front();
}

TEST(SessionRule, ATimedOutCodeClosesTheTextSession) {
    LogCapture log;
    ScriptServer server;
    server.connection().greet().expect_line("sites").stall(1500ms).send_lines(
        {"210 late answer", "late.example cddbp 888 - N0.00 W0.00 Late", "."});
    server.connection().greet().expect_line("sites").send_line("401 no sites");
    ConnPtr conn = lumo_test::conn_to(server.port());
    const auto start = Clock::now();
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_LT(seconds_since(start), 1.6);
    EXPECT_FALSE(conn->link.is_open());
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_OK);  // the fresh 401, not the late list
    EXPECT_EQ(lumo_first_site(conn.get()), nullptr);
    conn.reset();
    EXPECT_TRUE(server.wait_done(3s));
    EXPECT_EQ(server.accepted(), 2u);
    EXPECT_TRUE(failures_after_first(server).empty()) << failures_after_first(server).front();
}

// Outside a command only the per-wait time-out bounds the session calls:
// a line that comes after 1.5 s is read despite a command limit of 1 s.
TEST_F(Session, DirectCallsKeepThePerWaitTimeOutOnly) {
    server_.connection().greet().stall(1500ms).send_line("late but in time").wait_for_close();
    lumo_set_timeout(conn_.get(), 2);
    lumo_set_command_timeout(conn_.get(), 1);
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    const char* line = lumo_read_line(conn_.get());
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "late but in time");
}

TEST_F(Session, DestroyClosesTheLinkThroughDisconnect) {
    server_.connection().greet().wait_for_close();
    ASSERT_EQ(lumo_connect(conn_.get()), 1);
    log_.clear();
    const auto start = Clock::now();
    conn_.reset();
    EXPECT_TRUE(server_.wait_done(3s));
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(log_.count("lumo_disconnect()"), 1);
}

}  // namespace
