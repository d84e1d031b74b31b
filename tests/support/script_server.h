// A scripted CDDB server for tests: it listens on a free loopback port in a
// thread of the test process, plays one script per accepted connection and
// records every byte the client sent. In TLS mode it makes the handshake
// first and then plays the same script inside TLS.
#ifndef LUMO_TESTS_SUPPORT_SCRIPT_SERVER_H
#define LUMO_TESTS_SUPPORT_SCRIPT_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace lumo_test {

enum class Family { kIPv4, kIPv6 };

// What happens on one accepted connection, in order; the methods chain.
// Every step that waits is bounded by the server's step time-out, so a
// client that misbehaves costs a failure, never a hung test.
class Script {
  public:
    Script& send_line(std::string text);                   // text + "\r\n"
    Script& send_line(std::string text, std::string end);  // text + end ("\n", "", ...)
    Script& send_lines(std::vector<std::string> lines);    // each + "\r\n", in one write
    Script& send_raw(std::string bytes);                   // exactly these bytes
    // Reads one line (up to LF) and compares it without its CR/LF end; a
    // mismatch is recorded in failures() and the script goes on.
    Script& expect_line(std::string line);
    // As expect_line, but the line only has to start with prefix.
    Script& expect_prefix(std::string prefix);
    Script& read_line();
    Script& read_bytes(std::size_t count);
    // A request head up to the empty line, then Content-Length body bytes.
    Script& read_http_request();
    // "201 ... ready", expect "cddb hello ...", "200 Hello and welcome",
    // expect "proto 6", "201 OK, CDDB protocol level now: 6".
    Script& greet();
    // read_http_request(), then a HTTP/1.0 reply with a text/plain body of
    // the lines (each + "\r\n"), then close.
    Script& http_reply(std::vector<std::string> body_lines, int status = 200);
    // Does nothing for ms, recording what arrives; returns early when the
    // server is being destroyed.
    Script& stall(std::chrono::milliseconds ms);
    Script& wait_for_close();  // reads until the client closes (EOF)
    Script& close();           // sends FIN now; the script ends here
    Script& reset();           // aborts the connection with RST; the script ends here

  private:
    friend class ScriptServer;
    enum class Kind {
        kSend,
        kExpectLine,
        kExpectPrefix,
        kReadLine,
        kReadBytes,
        kReadHttpRequest,
        kStall,
        kWaitForClose,
        kClose,
        kReset
    };
    struct Step {
        Kind kind;
        std::string text;
        std::size_t count = 0;
        std::chrono::milliseconds duration{0};
    };

    explicit Script(std::mutex* lock) : lock_(lock) {}
    Script& add(Step step);

    // The server's lock: the test thread appends steps while the server
    // thread reads them.
    std::mutex* lock_;
    std::vector<Step> steps_;
};

class ScriptServer {
  public:
    // Binds 127.0.0.1 (or ::1) port 0, listens and starts the thread.
    // Throws std::runtime_error when the address cannot be bound.
    explicit ScriptServer(Family family = Family::kIPv4);
    // TLS mode: each accepted connection makes its handshake with tls (a
    // failure is recorded in failures() and ends the script), then every
    // step reads and writes through TLS, received() records the decrypted
    // bytes, and the server sends close_notify before it closes.
    ScriptServer(Family family, ServerContext tls);
    ~ScriptServer();  // stops the thread, closes everything, never hangs
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    uint16_t port() const { return port_; }
    // Appends the script for the next accepted connection; scripts are
    // played in accept order, and steps may still be added while it plays.
    Script& connection();
    // True when every scripted connection has been played to its end.
    bool wait_done(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::size_t accepted() const;
    // Every byte the client sent on connection index (accept order).
    std::string received(std::size_t index = 0) const;
    // The same, split at LF, each CR LF or LF end removed.
    std::vector<std::string> received_lines(std::size_t index = 0) const;
    // TLS mode: the name the client sent as SNI on connection index; ""
    // for none.
    std::string tls_server_name(std::size_t index = 0) const;
    // Expectation mismatches and socket errors, human readable.
    std::vector<std::string> failures() const;
    // Later connects are refused; the connection being played goes on.
    void stop_listening();
    // The bound on each waiting step (read, write, wait for close); 5 s.
    void set_step_timeout(std::chrono::milliseconds timeout);

  private:
    struct Link;
    enum class Wait { kReady, kEof, kTimeout, kStopping, kError };
    using Clock = std::chrono::steady_clock;

    void run();
    void play(Link& link);
    bool play_step(Link& link, const Script::Step& step, std::size_t number);
    void finish(Link& link);
    Wait poll_link(Link& link, short events, std::chrono::steady_clock::time_point deadline,
                   short& revents);
    Wait receive_some(Link& link, std::chrono::steady_clock::time_point deadline);
    Wait read_line_from(Link& link, std::string& line);
    Wait read_exactly(Link& link, std::size_t count, std::string& bytes);
    Wait send_all(Link& link, const std::string& bytes);
    Wait send_raw(Link& link, const std::string& bytes);
    Wait receive_raw(Link& link, Clock::time_point deadline, std::string& bytes);
    Wait flush_tls(Link& link);
    bool start_tls(Link& link);
    void take_plain(Link& link, const char* data, std::size_t size);
    void add_failure(const Link& link, std::size_t step, const std::string& what);
    bool is_stopping() const;
    std::chrono::steady_clock::time_point step_deadline() const;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Script>> scripts_;
    std::vector<std::string> received_;
    std::vector<std::string> server_names_;
    std::vector<std::string> failures_;
    std::size_t played_ = 0;
    bool is_stopping_ = false;
    bool is_listening_ = true;
    std::chrono::milliseconds step_timeout_{5000};
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // an eventfd, written once to wake every poll
    uint16_t port_ = 0;
    ServerContext tls_;
    std::thread thread_;
};

// A port on which a connect never completes: the listen backlog is full
// and further SYNs are dropped. Holds the sockets it needs.
class NonAcceptingPort {
  public:
    NonAcceptingPort();
    ~NonAcceptingPort();
    NonAcceptingPort(const NonAcceptingPort&) = delete;
    NonAcceptingPort& operator=(const NonAcceptingPort&) = delete;
    uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
};

// A loopback port with nothing listening (connect is refused). The port
// stays bound, not listening, for the life of the process, so no other
// test can take it.
uint16_t refused_port();
bool has_ipv6_loopback();  // ::1 can be bound on this machine

}  // namespace lumo_test

#endif  // LUMO_TESTS_SUPPORT_SCRIPT_SERVER_H
