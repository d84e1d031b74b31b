// A query followed by a read over HTTPS against the same over plain HTTP,
// each command on a link of its own as HTTP has it, to loopback peers
// inside this process (certificates made at start by the tests' TestPki):
// - with one connection kept across iterations, every link resumes the
//   session of the one before: against a TLS 1.3 peer (every link must
//   resume, and the time ratio stay below 6) and a TLS 1.2 one (reported);
// - with a new connection each time, the query makes a full handshake and
//   the read resumes it (reported).
// On loopback no wait hides the handshake's work: OpenSSL 3.0 spends more
// on a resumed TLS 1.3 handshake (a key exchange and two tickets, both
// ends in this process) than a whole plain link takes, so the ratio is
// far above what a network's round trips would leave (about 1.5 for one
// extra round trip on three). The bound catches a lost resumption, which
// costs about twice as much again, or a new cost on every link.
// client_cpu_ratio counts the client thread alone, the peer left out.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_track.h"
#include "test_pki.h"
#include "tls_link.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kResumedRatioLimit = 6.0;

const std::string kQueryReply =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
    "200 rock 0a0b0c0d Bench Artist / Bench Title\r\n";

// A record of 12 tracks, about the size of a real one.
std::string read_reply() {
    std::string reply =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
        "210 rock 0a0b0c0d CD database entry follows (until terminating `.')\r\n"
        "# xmcd\r\n#\r\n# Track frame offsets:\r\n";
    for (int i = 0; i < 12; ++i) reply += "#\t" + std::to_string(150 + i * 20000) + "\r\n";
    reply += "#\r\n# Disc length: 3300 seconds\r\n#\r\n# Revision: 1\r\n#\r\n";
    reply += "DISCID=0a0b0c0d\r\nDTITLE=Bench Artist / Bench Title\r\nDYEAR=2024\r\n";
    reply += "DGENRE=Rock\r\n";
    for (int i = 0; i < 12; ++i) {
        reply += "TTITLE" + std::to_string(i) + "=Track number " + std::to_string(i + 1) + "\r\n";
    }
    reply += "EXTD=\r\n";
    for (int i = 0; i < 12; ++i) reply += "EXTT" + std::to_string(i) + "=\r\n";
    reply += "PLAYORDER=\r\n.\r\n";
    return reply;
}

// Answers each request with one reply and closes, as an HTTP/1.0 server
// does; over TLS when given a context. One thread per connection.
class Peer {
  public:
    explicit Peer(lumo_test::ServerContext tls) : tls_(std::move(tls)), read_reply_(read_reply()) {
        // The peer's blocking writes may meet a client that has gone.
        std::signal(SIGPIPE, SIG_IGN);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        std::thread([this] { accept_loop(); }).detach();
    }
    uint16_t port() const { return port_; }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_.get());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int got = ssl ? SSL_read(ssl, buffer, sizeof buffer)
                                : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string& reply =
            request.find("cmd=cddb+read") != std::string::npos ? read_reply_ : kQueryReply;
        if (ssl) {
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        } else {
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // Reads to the client's close, so that closing sends no reset.
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        SSL_free(ssl);
        ::close(fd);
    }

    lumo_test::ServerContext tls_;
    std::string read_reply_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
};

Peer& plain_peer() {
    static Peer peer(nullptr);
    return peer;
}

Peer& tls_peer() {
    static Peer peer(lumo_test::test_pki().server_context(lumo_test::ServerCert::kGood));
    return peer;
}

// A server that speaks TLS 1.2 at most, whose resumption needs no key
// exchange.
Peer& tls12_peer() {
    static Peer peer(lumo_test::test_pki().server_context(lumo_test::ServerCert::kGood,
                                                          lumo_test::ServerTls::kUpTo12));
    return peer;
}

enum class Transport { kHttp, kHttps, kHttpsUpTo12 };

lumo_conn_t* new_client(Transport transport) {
    lumo_conn_t* conn = lumo_new();
    lumo_set_server_name(conn, "127.0.0.1");
    lumo_set_timeout(conn, 10);
    lumo_cache_disable(conn);
    if (transport != Transport::kHttp) {
        lumo_https_enable(conn);
        lumo_set_ca_file(conn, lumo_test::test_pki().ca_file().c_str());
        lumo_set_server_port(conn,
                             (transport == Transport::kHttps ? tls_peer() : tls12_peer()).port());
    } else {
        lumo_http_enable(conn);
        lumo_set_server_port(conn, plain_peer().port());
    }
    return conn;
}

// One query and one read of its match; false when either failed.
bool query_and_read(lumo_conn_t* conn) {
    lumo_disc_t* disc = lumo_disc_new();
    for (int i = 0; i < 12; ++i) {
        lumo_track_t* track = lumo_track_new();
        lumo_track_set_frame_offset(track, 150 + i * 20000);
        lumo_disc_add_track(disc, track);
    }
    lumo_disc_set_length(disc, 3300);
    const bool is_ok = lumo_query(conn, disc) == 1 && lumo_read(conn, disc) == 1;
    lumo_disc_destroy(disc);
    return is_ok;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall time of run; cpu gets the client thread's own share, the peer's
// threads left out.
double seconds_of(const std::function<bool()>& run, bool& is_ok, double& cpu) {
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    is_ok = run() && is_ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = thread_cpu_seconds() - cpu_start;
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Runs HTTPS and HTTP by turns, so that both meet the same load on the
// machine, and compares their median times.
void report_ratio(benchmark::State& state, const std::function<bool()>& https,
                  const std::function<bool()>& http, double limit, bool must_resume = false) {
    std::vector<double> https_seconds;
    std::vector<double> http_seconds;
    std::vector<double> https_cpu;
    std::vector<double> http_cpu;
    bool is_ok = true;
    const lumo::TlsHandshakes before = lumo::tls_handshake_counts();
    for (auto _ : state) {
        double cpu = 0;
        https_seconds.push_back(seconds_of(https, is_ok, cpu));
        https_cpu.push_back(cpu);
        http_seconds.push_back(seconds_of(http, is_ok, cpu));
        http_cpu.push_back(cpu);
    }
    const lumo::TlsHandshakes after = lumo::tls_handshake_counts();
    const double ratio = median(https_seconds) / median(http_seconds);
    state.counters["https_ms"] = median(https_seconds) * 1e3;
    state.counters["http_ms"] = median(http_seconds) * 1e3;
    state.counters["ratio"] = ratio;
    state.counters["client_cpu_ratio"] = median(https_cpu) / median(http_cpu);
    state.counters["full_handshakes"] = static_cast<double>(after.full - before.full);
    state.counters["resumed_handshakes"] = static_cast<double>(after.resumed - before.resumed);
    if (limit > 0) state.counters["limit"] = limit;
    if (!is_ok) {
        state.SkipWithError("an exchange failed");
    } else if (must_resume && after.full != before.full) {
        state.SkipWithError("a link made a full handshake instead of resuming");
    } else if (limit > 0 && ratio >= limit) {
        state.SkipWithError(("time ratio " + std::to_string(ratio) + " is not below " +
                             std::to_string(limit) + " (HTTPS " +
                             std::to_string(median(https_seconds) * 1e3) + " ms, HTTP " +
                             std::to_string(median(http_seconds) * 1e3) + " ms)")
                                .c_str());
    }
}

// One connection of each kind across iterations: the first link makes
// the full handshake, every one measured resumes.
void resumed_ratio(benchmark::State& state, Transport secure, double limit) {
    lumo_conn_t* https = new_client(secure);
    lumo_conn_t* http = new_client(Transport::kHttp);
    if (!query_and_read(https) || !query_and_read(http)) state.SkipWithError("warm-up failed");
    report_ratio(
        state, [https] { return query_and_read(https); }, [http] { return query_and_read(http); },
        limit, true);
    lumo_destroy(https);
    lumo_destroy(http);
}

void BM_QueryReadResumedRatio(benchmark::State& state) {
    resumed_ratio(state, Transport::kHttps, kResumedRatioLimit);
}
BENCHMARK(BM_QueryReadResumedRatio)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueryReadResumedRatioTls12(benchmark::State& state) {
    resumed_ratio(state, Transport::kHttpsUpTo12, 0);
}
BENCHMARK(BM_QueryReadResumedRatioTls12)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QueryReadNewConnectionRatio(benchmark::State& state) {
    report_ratio(
        state,
        [] {
            lumo_conn_t* conn = new_client(Transport::kHttps);
            const bool is_ok = query_and_read(conn);
            lumo_destroy(conn);
            return is_ok;
        },
        [] {
            lumo_conn_t* conn = new_client(Transport::kHttp);
            const bool is_ok = query_and_read(conn);
            lumo_destroy(conn);
            return is_ok;
        },
        0);
}
BENCHMARK(BM_QueryReadNewConnectionRatio)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
