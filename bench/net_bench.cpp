// The line reader and the session against a loopback peer inside this
// process, each beside a raw client doing the same exchange:
// - BM_ReadRatio: a 1 MiB reply of 64-byte lines, every line taken with
//   lumo_read_line(), beside plain recv() of the same 1 MiB into a 64 KiB
//   buffer; the time ratio must stay below 1.5 (kReadRatioLimit);
// - BM_RoundTripRatio: 1,000 short command round trips over one kept-open
//   session beside a raw client; the time ratio must stay below 1.5.
// A ratio benchmark runs the library and the raw client by turns (40 and
// 15 times), compares their median times and fails with an error when
// the bound is broken. BM_LibraryReadLines and BM_RawRecv time the two
// sides of the first alone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo_conn.h"
#include "lumo/lumo_session.h"
#include "net_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kReplyBytes = 1 << 20;
constexpr std::size_t kReplyLines = kReplyBytes / kLineBytes;
constexpr int kRoundTrips = 1000;
constexpr double kReadRatioLimit = 1.5;
constexpr double kRoundTripRatioLimit = 1.5;

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string bulk_reply() {
    std::string reply;
    reply.reserve(kReplyBytes);
    for (std::size_t i = 0; i < kReplyLines; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(kLineBytes - 2, 'x');
        reply += line + "\r\n";
    }
    return reply;
}

// Greets, answers "sites" with the 1 MiB reply and every other line with
// one short line. One thread per connection; they end with the process.
class Peer {
  public:
    Peer() : bulk_(bulk_reply()) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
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
            no_delay(fd);
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }
    void serve(int fd) {
        send_all(fd, "201 bench peer ready\r\n");
        std::string pending;
        char buffer[4096];
        for (;;) {
            std::size_t end = pending.find('\n');
            while (end == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
                end = pending.find('\n');
            }
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "sites") {
                send_all(fd, bulk_);
            } else if (line.rfind("cddb hello", 0) == 0) {
                send_all(fd, "200 Hello and welcome\r\n");
            } else {
                send_all(fd, "201 OK, CDDB protocol level now: 6\r\n");
            }
        }
    }

    std::string bulk_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
};

Peer& peer() {
    static Peer instance;
    return instance;
}

// A greeted text-protocol session to the peer.
lumo_conn_t* library_client() {
    static lumo_conn_t* conn = [] {
        lumo_conn_t* c = lumo_new();
        lumo_set_server_name(c, "127.0.0.1");
        lumo_set_server_port(c, peer().port());
        lumo_set_timeout(c, 10);
        if (lumo_connect(c) != 1) throw std::runtime_error("lumo_connect failed");
        return c;
    }();
    return conn;
}

// A plain blocking socket to the peer, its banner read.
int raw_client() {
    static const int fd = [] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(peer().port());
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
        no_delay(s);
        char banner[256];
        if (::recv(s, banner, sizeof banner, 0) <= 0) throw std::runtime_error("no banner");
        return s;
    }();
    return fd;
}

// One 1 MiB reply through the library; false when a line is missing.
bool library_read_reply(lumo_conn_t* conn) {
    if (lumo_send_cmd(conn, CMD_SITES) != 1) return false;
    for (std::size_t i = 0; i < kReplyLines; ++i) {
        const char* line = lumo_read_line(conn);
        if (!line) return false;
        benchmark::DoNotOptimize(line);
    }
    return true;
}

bool raw_read_reply(int fd) {
    static std::vector<char> buffer(64 * 1024);
    send_all(fd, "sites\n");
    std::size_t got = 0;
    while (got < kReplyBytes) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
        benchmark::DoNotOptimize(buffer.data());
    }
    return true;
}

bool library_round_trips(lumo_conn_t* conn) {
    for (int i = 0; i < kRoundTrips; ++i) {
        if (lumo_send_cmd(conn, CMD_PROTO, 6) != 1) return false;
        if (lumo_get_response_code(conn, nullptr) != 201) return false;
    }
    return true;
}

bool raw_round_trips(int fd) {
    char buffer[256];
    for (int i = 0; i < kRoundTrips; ++i) {
        send_all(fd, "proto 6\n");
        std::size_t got = 0;
        // One short reply line; it normally arrives in one recv.
        do {
            const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        } while (buffer[got - 1] != '\n');
    }
    return true;
}

double seconds_of(const std::function<bool()>& run, bool& is_ok) {
    const auto start = Clock::now();
    is_ok = run() && is_ok;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_LibraryReadLines(benchmark::State& state) {
    lumo_conn_t* conn = library_client();
    std::uint64_t recv_calls = 0;
    for (auto _ : state) {
        const std::uint64_t before = lumo::recv_call_count();
        if (!library_read_reply(conn)) state.SkipWithError("reply cut short");
        recv_calls += lumo::recv_call_count() - before;
    }
    const auto lines = static_cast<double>(state.iterations() * kReplyLines);
    state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
    state.counters["recv_per_line"] = static_cast<double>(recv_calls) / lines;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_LibraryReadLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRecv(benchmark::State& state) {
    const int fd = raw_client();
    for (auto _ : state) {
        if (!raw_read_reply(fd)) state.SkipWithError("reply cut short");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_RawRecv)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the library and the raw client by turns, so that both meet the
// same load on the machine, and compares their median times.
void report_ratio(benchmark::State& state, const std::function<bool()>& library,
                  const std::function<bool()>& raw, double limit) {
    std::vector<double> library_seconds;
    std::vector<double> raw_seconds;
    bool is_ok = true;
    for (auto _ : state) {
        library_seconds.push_back(seconds_of(library, is_ok));
        raw_seconds.push_back(seconds_of(raw, is_ok));
    }
    const double ratio = median(library_seconds) / median(raw_seconds);
    state.counters["library_ms"] = median(library_seconds) * 1e3;
    state.counters["raw_ms"] = median(raw_seconds) * 1e3;
    state.counters["ratio"] = ratio;
    state.counters["limit"] = limit;
    if (!is_ok) {
        state.SkipWithError("an exchange failed");
    } else if (ratio >= limit) {
        state.SkipWithError(
            ("time ratio " + std::to_string(ratio) + " is not below " + std::to_string(limit))
                .c_str());
    }
}

void BM_ReadRatio(benchmark::State& state) {
    lumo_conn_t* conn = library_client();
    const int fd = raw_client();
    report_ratio(
        state, [conn] { return library_read_reply(conn); }, [fd] { return raw_read_reply(fd); },
        kReadRatioLimit);
}
BENCHMARK(BM_ReadRatio)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryRoundTrips(benchmark::State& state) {
    lumo_conn_t* conn = library_client();
    for (auto _ : state) {
        if (!library_round_trips(conn)) state.SkipWithError("round trip failed");
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kRoundTrips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibraryRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRoundTrips(benchmark::State& state) {
    const int fd = raw_client();
    for (auto _ : state) {
        if (!raw_round_trips(fd)) state.SkipWithError("round trip failed");
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kRoundTrips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTripRatio(benchmark::State& state) {
    lumo_conn_t* conn = library_client();
    const int fd = raw_client();
    report_ratio(
        state, [conn] { return library_round_trips(conn); }, [fd] { return raw_round_trips(fd); },
        kRoundTripRatioLimit);
}
BENCHMARK(BM_RoundTripRatio)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
