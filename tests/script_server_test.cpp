// The scripted server, driven by a plain socket client.
#include "script_server.h"
#include "test_pki.h"
#include "tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using lumo_test::Family;
using lumo_test::ScriptServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot disturb a measurement. The cast
// cuts off fractions of a millisecond.
long elapsed_ms(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Connects to the loopback port; returns the socket, or -1 with errno set.
int connect_to(uint16_t port, Family family = Family::kIPv4, bool is_blocking = true) {
    // A non-blocking socket gets its flag at creation, so that connect already returns at once
    // instead of waiting for the peer.
    const int fd = ::socket(family == Family::kIPv6 ? AF_INET6 : AF_INET,
                            SOCK_STREAM | (is_blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    int rc = 0;
    if (family == Family::kIPv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // On a non-blocking socket EINPROGRESS counts as success: the caller gets the descriptor while
    // the connect is still under way.
    if (rc != 0 && !(errno == EINPROGRESS && !is_blocking)) {
        // close may overwrite errno, and callers compare it with ECONNREFUSED, so the value from
        // connect is kept across the call.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// A blocking client whose every read gives up after three seconds.
class Client {
  public:
    explicit Client(uint16_t port, Family family = Family::kIPv4) : fd_(connect_to(port, family)) {
        // Throws because a constructor cannot use the ASSERT macros. fd_ is negative here, so
        // there is no descriptor to release.
        if (fd_ < 0) throw std::runtime_error("client connect failed");
        // Keeps a server that falls silent from hanging the test. The read methods then return
        // what they have, and the comparison in the test fails with that text.
        timeval limit{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Client() { close(); }
    // Two copies would close the same descriptor twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // MSG_NOSIGNAL turns a write to a closed peer into an error that the check reports, where
    // SIGPIPE would end the whole test program. The check also fails on a short write, as the
    // bytes are handed over in one call.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One line with its end, or what came before EOF.
    std::string read_line() {
        std::string line;
        char c = 0;
        while (line.empty() || line.back() != '\n') {
            // Reads byte by byte so that nothing after the line end is taken from the socket. A
            // later read_to_eof then still finds the whole rest. End of stream, an error and the
            // time limit end the loop alike.
            if (::recv(fd_, &c, 1, 0) != 1) break;
            line += c;
        }
        return line;
    }
    std::string read_to_eof() {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // A time-out or a reset ends the text in the same way as a regular close, so a test
            // that needs to tell them apart has to measure the time.
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }
    // Lets a test end the stream before it waits for the server. Setting fd_ to -1 makes a second
    // call, such as the one from the destructor, do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

TEST(ScriptServerExchange, PlaysTheGreetingAndRecordsEveryByte) {
    ScriptServer server;
    // The script is complete before the client connects. greet covers the greeting and the answers
    // to the hello and proto commands that follow below.
    server.connection().greet().expect_line("sites").send_lines({"210 OK", "a b", "."});
    Client client(server.port());
    EXPECT_EQ(client.read_line(),
              "201 test CDDBP server v1.5 ready at Mon Jan 01 00:00:00 2024\r\n");
    client.send("cddb hello anonymous localhost liblumo 1.3.2\n");
    EXPECT_EQ(client.read_line(), "200 Hello and welcome\r\n");
    client.send("proto 6\n");
    EXPECT_EQ(client.read_line(), "201 OK, CDDB protocol level now: 6\r\n");
    client.send("sites\n");
    // The script holds no close step, yet the client sees the end of the stream: the server closes
    // once the last step is done.
    EXPECT_EQ(client.read_to_eof(), "210 OK\r\na b\r\n.\r\n");
    client.close();

    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.received(0), "cddb hello anonymous localhost liblumo 1.3.2\nproto 6\nsites\n");
    // received keeps the raw bytes with their line ends, while received_lines gives the same input
    // split and without them.
    EXPECT_EQ(server.received_lines(0),
              (std::vector<std::string>{"cddb hello anonymous localhost liblumo 1.3.2", "proto 6",
                                        "sites"}));
    // The text after << is evaluated just on failure, so the index is not used on an empty list.
    EXPECT_TRUE(server.failures().empty()) << server.failures()[0];
    EXPECT_EQ(server.accepted(), 1u);
}

TEST(ScriptServerExchange, SendsLineEndsAndRawBytesExactly) {
    ScriptServer server;
    // Covers the default CRLF end, a chosen end, no end at all, and raw bytes with a NUL among
    // them.
    server.connection()
        .send_line("crlf")
        .send_line("lf", "\n")
        .send_line("none", "")
        .send_raw(std::string("\0\xff\r", 3))
        .send_lines({"x", ""});
    Client client(server.port());
    // The length is given because the NUL would otherwise cut the literal short: 6 + 3 + 4 + 3 + 3
    // + 2 = 21 bytes.
    EXPECT_EQ(client.read_to_eof(), std::string("crlf\r\nlf\nnone\0\xff\rx\r\n\r\n", 21));
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.failures().empty());
}

TEST(ScriptServerExchange, ReportsMismatchesAndEarlyCloses) {
    ScriptServer server;
    // A mismatch is recorded but does not stop the script. The client sends "proto 5", the first
    // step fails, and the later steps still read the hello line and answer "ok".
    server.connection().expect_line("proto 6").expect_prefix("cddb hello ").send_line("ok");
    server.connection().expect_line("never sent");
    {
        Client client(server.port());
        client.send("proto 5\r\ncddb hello x\n");
        EXPECT_EQ(client.read_to_eof(), "ok\r\n");
    }
    {
        Client client(server.port());
        // Leaves a line without its end. The destructor closes the socket at the end of the block,
        // so the server's waiting step meets the end of the stream.
        client.send("half");
    }
    ASSERT_TRUE(server.wait_done());
    const std::vector<std::string> failures = server.failures();
    // Fatal, since the lines below index the list. In the messages connections count from 0 and
    // steps from 1.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0],
              "connection 0, step 1: expect_line: expected 'proto 6', got 'proto 5\\r\\n'");
    EXPECT_EQ(failures[1],
              "connection 1, step 1: expect_line: expected 'never sent', no line: end of stream "
              "after 'half'");
    // An unfinished last line is listed too.
    EXPECT_EQ(server.received_lines(1), std::vector<std::string>{"half"});
}

TEST(ScriptServerExchange, BoundsEachWaitingStep) {
    ScriptServer server;
    // Set before the client connects, so that the limit already holds for the first step.
    server.set_step_timeout(milliseconds(300));
    server.connection().expect_line("silence");
    Client client(server.port());
    const auto start = Clock::now();
    EXPECT_EQ(client.read_to_eof(), "");
    // The bound lies below the client's own read limit of three seconds, so a pass shows that the
    // server ended the wait and not the client.
    EXPECT_LT(elapsed_ms(start), 2000);
    ASSERT_TRUE(server.wait_done());
    ASSERT_EQ(server.failures().size(), 1u);
    EXPECT_NE(server.failures()[0].find("time-out"), std::string::npos) << server.failures()[0];
}

TEST(ScriptServerExchange, StallsThenClosesAndRecordsLateBytes) {
    ScriptServer server;
    server.connection().send_line("hold").stall(milliseconds(300)).close();
    Client client(server.port());
    EXPECT_EQ(client.read_line(), "hold\r\n");
    const auto start = Clock::now();
    // No step of the script reads this line. It must turn up in the record all the same.
    client.send("during stall\n");
    EXPECT_EQ(client.read_to_eof(), "");
    // Less than the 300 ms stall, because the clock starts after the client has read "hold" and
    // part of the stall may be over by then.
    EXPECT_GE(elapsed_ms(start), 250);
    client.close();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.received(0), "during stall\n");
}

TEST(ScriptServerExchange, WaitsForTheClientToClose) {
    ScriptServer server;
    server.connection().send_line("bye").wait_for_close();
    Client client(server.port());
    EXPECT_EQ(client.read_line(), "bye\r\n");
    client.send("quit\n");
    // The script is still in wait_for_close while the client holds its socket open, so a short
    // wait has to report false. After the close below the same call succeeds.
    EXPECT_FALSE(server.wait_done(milliseconds(200)));
    client.close();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.received(0), "quit\n");
    EXPECT_TRUE(server.failures().empty());
}

TEST(ScriptServerConnections, PlaysScriptsInAcceptOrderAndClosesExtraOnes) {
    ScriptServer server;
    server.connection().expect_line("one").send_line("first");
    server.connection().expect_line("two").send_line("second");
    const struct {
        const char* word;
        const char* reply;
    } kExchanges[] = {{"one\n", "first\r\n"}, {"two\n", "second\r\n"}, {"three\n", ""}};
    // One client finishes before the next connects, which fixes the order in which the scripts are
    // handed out. The third finds no script left and gets a close without an answer, but it still
    // counts as accepted.
    for (const auto& exchange : kExchanges) {
        Client client(server.port());
        client.send(exchange.word);
        EXPECT_EQ(client.read_to_eof(), exchange.reply) << exchange.word;
    }
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.accepted(), 3u);
    EXPECT_EQ(server.received(0), "one\n");
    EXPECT_EQ(server.received(1), "two\n");
    EXPECT_TRUE(server.failures().empty());
}

TEST(ScriptServerConnections, RefusesConnectsAfterStopListening) {
    ScriptServer server;
    server.stop_listening();
    // The port number stays readable after the listener is gone, and connect_to keeps errno from
    // the failed connect for the next check.
    EXPECT_EQ(connect_to(server.port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(ScriptServerConnections, ServesIPv6WhereTheLoopbackExists) {
    if (!lumo_test::has_ipv6_loopback()) {
        // A machine without the IPv6 loopback still tests something: the constructor has to throw
        // and not leave a server that cannot be reached.
        EXPECT_THROW(ScriptServer{Family::kIPv6}, std::runtime_error);
        return;
    }
    ScriptServer server(Family::kIPv6);
    server.connection().expect_line("ping").send_line("pong");
    Client client(server.port(), Family::kIPv6);
    client.send("ping\n");
    EXPECT_EQ(client.read_to_eof(), "pong\r\n");
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.failures().empty());
}

TEST(ScriptServerHttp, ServesARequestAndRecordsItsHead) {
    ScriptServer server;
    server.connection().http_reply({"210 OK", "."});
    // An empty body with another status: the head is sent in full and the stream ends right after
    // it.
    server.connection().http_reply({}, 407);
    const std::string request = "POST /~cddb/submit.cgi HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
    {
        Client client(server.port());
        client.send(request);
        EXPECT_EQ(client.read_to_eof(),
                  "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n210 OK\r\n.\r\n");
    }
    {
        Client client(server.port());
        client.send("GET /~cddb/cddb.cgi?cmd=sites HTTP/1.0\r\n\r\n");
        EXPECT_EQ(client.read_to_eof(),
                  "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Type: text/plain\r\n\r\n");
    }
    ASSERT_TRUE(server.wait_done());
    // The record holds the five body bytes named by Content-Length as well as the head.
    EXPECT_EQ(server.received(0), request);
    // The blank line that ends the head shows up as an empty last entry.
    EXPECT_EQ(server.received_lines(1),
              (std::vector<std::string>{"GET /~cddb/cddb.cgi?cmd=sites HTTP/1.0", ""}));
    EXPECT_TRUE(server.failures().empty());
}

TEST(ScriptServerLifetime, DestructorReturnsPromptlyWhileStalling) {
    // Held by pointer so that the destructor can be run, and timed, at a chosen point.
    auto server = std::make_unique<ScriptServer>();
    server->connection().stall(std::chrono::seconds(30));
    Client client(server->port());
    // Waits up to 200 times 10 ms for the accept. Without it the server could be destroyed before
    // the connection exists, and the stall would not be put to the test.
    for (int i = 0; i < 200 && server->accepted() == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(server->accepted(), 1u);
    const auto start = Clock::now();
    server.reset();
    // Far below the 30 s of the stall, so the destructor must have cut the step short.
    EXPECT_LT(elapsed_ms(start), 1000);
}

TEST(SpecialPorts, NonAcceptingPortKeepsAConnectPending) {
    lumo_test::NonAcceptingPort port;
    // Must be non-blocking, or connect itself would hang here.
    const int fd = connect_to(port.port(), Family::kIPv4, false);
    ASSERT_GE(fd, 0);
    pollfd pending{fd, POLLOUT, 0};
    // Zero means that nothing happened for a second. A finished or refused connect would make the
    // socket ready, and poll would return 1.
    EXPECT_EQ(::poll(&pending, 1, 1000), 0);
    ::close(fd);
}

TEST(SpecialPorts, RefusedPortRefuses) {
    const uint16_t port = lumo_test::refused_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(connect_to(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

struct ProxyCase {
    const char* name;
    const char* credentials;  // the Proxy-Authorization header line, or ""
    const char* status_line;
    // False means the proxy has to turn the request away itself, without opening a connection to
    // the server.
    bool reaches_server;
};

// tinyproxy answers a missing header with 407 but wrong credentials with
// 401, and it removes the header before it relays.
const ProxyCase kProxyCases[] = {
    {"right credentials", "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n", "HTTP/1.0 200 OK",
     true},
    {"no credentials", "", "HTTP/1.0 407 Proxy Authentication Required", false},
    {"wrong password", "Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n",
     "HTTP/1.0 401 Unauthorized", false},
};

TEST(TinyProxyRelay, RelaysOnlyWithTheRightCredentials) {
    lumo_test::TinyProxy proxy("user", "secret");
    for (const auto& c : kProxyCases) {
        // A new server per case keeps the accept count and the record free of earlier cases, while
        // the proxy serves the whole table.
        ScriptServer server;
        server.connection().http_reply({"210 OK", "."});
        const std::string target = "127.0.0.1:" + std::to_string(server.port());
        Client client(proxy.port());
        // A proxy request names the full address in its first line. The credentials entry brings
        // its own line end or is empty, so the last CRLF is the blank line that ends the head in
        // both cases.
        client.send("GET http://" + target + "/~cddb/cddb.cgi?cmd=sites HTTP/1.0\r\nHost: " +
                    target + "\r\n" + c.credentials + "\r\n");
        const std::string reply = client.read_to_eof();
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.name << "\n"
                                                                      << proxy.log();
        // The script was never played here, so the loop moves on without waiting for it or reading
        // its record.
        if (!c.reaches_server) {
            EXPECT_EQ(server.accepted(), 0u) << c.name;
            continue;
        }
        // Compares from the blank line on, which leaves out the headers of the relayed answer.
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n")), "\r\n\r\n210 OK\r\n.\r\n") << c.name;
        ASSERT_TRUE(server.wait_done()) << c.name;
        const std::vector<std::string> head = server.received_lines(0);
        ASSERT_FALSE(head.empty()) << c.name;
        // The proxy has cut the scheme and host from the address, so the server sees the plain
        // path.
        EXPECT_EQ(head[0], "GET /~cddb/cddb.cgi?cmd=sites HTTP/1.0") << c.name;
        EXPECT_NE(std::find(head.begin(), head.end(), "Host: " + target), head.end()) << c.name;
        EXPECT_EQ(server.received(0).find("Proxy-Authorization"), std::string::npos) << c.name;
        EXPECT_TRUE(server.failures().empty()) << c.name;
    }
}

TEST(TinyProxyRelay, RelaysWithoutAuthenticationWhenNoUserIsGiven) {
    // An empty user name starts the proxy without a credentials check, so a request without the
    // header gets through.
    lumo_test::TinyProxy proxy("", "");
    ScriptServer server;
    server.connection().http_reply({"210 OK", "."});
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    Client client(proxy.port());
    client.send("GET http://" + target + "/x HTTP/1.0\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(client.read_line(), "HTTP/1.0 200 OK\r\n") << proxy.log();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.received_lines(0).at(0), "GET /x HTTP/1.0");
    EXPECT_NE(proxy.log().find("Request"), std::string::npos) << proxy.log();
}

// ---------------------------------------------------------------------
// TLS mode, driven by a blocking OpenSSL client

struct SslFree {
    // Two overloads let one deleter type serve both unique_ptr kinds used below.
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// A blocking TLS client over fd that trusts the test CA; null when the
// handshake failed.
std::unique_ptr<SSL, SslFree> tls_client(SSL_CTX* context, int fd) {
    // SSL_free does not close a descriptor set with SSL_set_fd, so the caller keeps ownership of
    // fd and closes it after the session is gone.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
    SSL_set_fd(ssl.get(), fd);
    // This name is checked against the certificate. The call below sends it to the server in the
    // handshake, and neither call does the other's work.
    SSL_set1_host(ssl.get(), "localhost");
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) ssl.reset();
    return ssl;
}

std::unique_ptr<SSL_CTX, SslFree> client_context() {
    std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(context.get(), lumo_test::test_pki().ca_file().c_str(), nullptr);
    // Without this mode an OpenSSL client finishes the handshake even when the certificate does
    // not verify, and the failure test below would get a session.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

TEST(ScriptServerTls, PlaysTheScriptInsideTls) {
    ScriptServer server(Family::kIPv4,
                        lumo_test::test_pki().server_context(lumo_test::ServerCert::kGood));
    server.connection().send_line("201 ready").expect_line("hello").send_line("200 bye").close();
    const std::unique_ptr<SSL_CTX, SslFree> context = client_context();
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    {
        const std::unique_ptr<SSL, SslFree> ssl = tls_client(context.get(), fd);
        ASSERT_NE(ssl, nullptr);
        EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
        std::string got;
        char buffer[256];
        // TLS reads need not line up with the lines of the script, so the text is gathered and
        // searched until the last line is complete.
        while (got.find("200 bye\r\n") == std::string::npos) {
            if (got.find("201 ready\r\n") != std::string::npos &&
                got.find("hello") == std::string::npos) {
                ASSERT_EQ(SSL_write(ssl.get(), "hello\r\n", 7), 7);
                // Adding the sent word to the gathered text keeps it from being sent twice. It
                // also fixes the order for the check below: the greeting, then hello, then the
                // reply.
                got += "hello";
            }
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, "201 ready\r\nhello200 bye\r\n");
        // The server's close_notify ends the stream cleanly.
        EXPECT_EQ(SSL_read(ssl.get(), buffer, sizeof buffer), 0);
        // Tells a proper TLS close from a connection that was simply cut, since a read of 0 alone
        // does not say which it was.
        EXPECT_EQ(SSL_get_error(ssl.get(), 0), SSL_ERROR_ZERO_RETURN);
    }
    ::close(fd);
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
    EXPECT_EQ(server.received(0), "hello\r\n");
    EXPECT_EQ(server.tls_server_name(0), "localhost");
}

// The certificate comes from the test CA but carries another name, so it is the host name set in
// tls_client that makes the handshake fail.
TEST(ScriptServerTls, RecordsAFailedHandshake) {
    ScriptServer server(Family::kIPv4,
                        lumo_test::test_pki().server_context(lumo_test::ServerCert::kOtherName));
    server.connection().send_line("201 ready");
    const std::unique_ptr<SSL_CTX, SslFree> context = client_context();
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tls_client(context.get(), fd), nullptr);
    ::close(fd);
    ASSERT_TRUE(server.wait_done());
    const std::vector<std::string> failures = server.failures();
    ASSERT_EQ(failures.size(), 1u);
    // A search from the end that may match at position 0 alone is a prefix test. The rest of the
    // message is left open.
    EXPECT_EQ(failures[0].rfind("connection 0: TLS handshake: ", 0), 0u) << failures[0];
    EXPECT_EQ(server.received(0), "");
}

}  // namespace
