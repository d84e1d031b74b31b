// Socket I/O bounded by time-outs: line reads through the link's read-ahead
// buffer, buffer writes, name resolution and connects. It knows nothing of
// CDDB nor of a connection's settings: it works on a Link, and failures
// are told by the result and errno.
#ifndef LUMO_NET_SOCKET_H
#define LUMO_NET_SOCKET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>
#include <vector>

#include "conn_link.h"
#include "text_lines.h"

namespace lumo {

using SteadyTime = std::chrono::steady_clock::time_point;

// A time limit on a monotonic clock. It starts on the first question
// asked of it (or start()), so building one costs nothing on paths that
// never wait, such as a line already held in the read-ahead buffer. It
// never ends past limit, when one is given: a wait's time-out is cut
// short by what is left of a longer task's time.
class Deadline {
  public:
    explicit Deadline(int32_t seconds, std::optional<SteadyTime> limit = std::nullopt) noexcept
        : budget_(std::chrono::seconds(seconds > 0 ? seconds : 0)), limit_(limit) {}
    void start() noexcept;
    // Milliseconds left, at most INT_MAX; 0 once the limit has passed.
    int remaining_ms() noexcept;

  private:
    std::chrono::steady_clock::duration budget_;
    std::optional<SteadyTime> limit_;
    SteadyTime end_{};
    bool is_started_ = false;
};

// The same against a deadline; true when ready.
bool wait_ready(int fd, bool for_write, Deadline& deadline) noexcept;

// read_line() once no whole line is held: receives until one is.
Line receive_line(Link& link, std::size_t cap, Deadline& deadline);

// The next line when the link holds it whole already (true), so that a
// caller needs no deadline for it.
inline bool take_held_line(Link& link, std::size_t cap, Line& line) noexcept {
    const LineBuffer::Take taken = link.read_ahead.take_line(cap, line.text);
    if (taken == LineBuffer::Take::kNeedMore) return false;
    line.kind = taken == LineBuffer::Take::kLine ? Line::Kind::kLine : Line::Kind::kTooLong;
    return true;
}

// The next line of the link, at most cap bytes without its line end.
// Inline, for a long reply whose lines are mostly held already.
inline Line read_line(Link& link, std::size_t cap, Deadline& deadline) {
    // One object returned on every path, so that it is built in the
    // caller's: a copy of one written piecewise stalls on the store.
    Line line;
    if (!take_held_line(link, cap, line)) line = receive_line(link, cap, deadline);
    return line;
}

// sock_fgets(): the next piece of a line, at most size - 1 bytes up to and
// including a line feed, NUL-terminated in dest. Returns its length; 0
// when the peer closed before any byte (or size is 1); -1 on time-out
// (errno ETIMEDOUT) or a read error, the partial piece dropped.
long read_piece(Link& link, char* dest, std::size_t size, Deadline& deadline);
// The same loop over any transport: fill(space, room) receives into the
// buffer's space as for lumo::read_line() (the bytes added, 0 at the end
// of the input, -1 on failure).
long read_piece_from(LineBuffer& buffer, char* dest, std::size_t size,
                     const std::function<long(char*, std::size_t)>& fill);

// The core of sock_fwrite(): sends every byte within the deadline, never
// raising SIGPIPE; returns how many went out.
std::size_t write_all(Link& link, const void* data, std::size_t size, Deadline& deadline);

// One recv() on fd, and one send() that never raises SIGPIPE, counted
// with the others: the TLS layer's transport. The call's result, with
// errno set on failure.
long receive_once(int fd, void* space, std::size_t room) noexcept;
long send_once(int fd, const void* data, std::size_t size) noexcept;

// text with the value of every Authorization or Proxy-Authorization
// header replaced by "***", for logs.
std::string mask_secrets(std::string_view text);
// Logs "...buf = '%s'" at debug level with secrets masked.
void log_buffer(std::string_view text);

// recv() calls made by the calling thread, for the benchmark.
std::uint64_t recv_call_count() noexcept;
// send() calls made by the calling thread, so tests can tell that a
// command or request head leaves in one write.
std::uint64_t send_call_count() noexcept;

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
};

// Name lookup: 0 with the addresses of host in the family (AF_INET,
// AF_INET6 or AF_UNSPEC) appended to out, or an EAI_* code.
using HostLookup = int (*)(const char* host, int family, std::vector<Address>& out);
// Replaces the system lookup for every later resolution (timeout_gethostbyname()
// included), so tests can play slow or many-address names; null restores it.
void set_host_lookup(HostLookup lookup) noexcept;

enum class Resolved { kFound, kNotFound, kTimedOut };
struct Resolution {
    Resolved status = Resolved::kNotFound;
    // For kNotFound: the lookup's EAI_* code, 0 when it gave no address;
    // with EAI_SYSTEM, error holds the errno.
    int lookup_status = 0;
    int error = 0;
};
// Resolves host to addresses of any family, in a resolver thread bounded
// by seconds (0 or less: no limit) and never waited for past limit.
Resolution resolve(const char* host, int32_t seconds, std::vector<Address>& out,
                   std::optional<SteadyTime> limit = std::nullopt);

// The core of timeout_connect(): 0 connected, -1 with errno set.
int connect_within(int fd, const sockaddr* address, socklen_t size, Deadline& deadline) noexcept;

enum class LinkOpened { kOpen, kUnknownHost, kConnectFailed };
struct OpenOutcome {
    LinkOpened status = LinkOpened::kConnectFailed;
    Resolution lookup;  // for kUnknownHost: why
    // For kConnectFailed: the errno of the last address tried, ETIMEDOUT
    // for a time-out.
    int error = 0;
};
// Resolves host, then tries each of its addresses in turn until one
// connects, each step within timeout seconds and none past limit. The
// open socket (non-blocking, no Nagle delay) goes into link.
OpenOutcome open_link(Link& link, const char* host, int32_t port, int32_t timeout,
                      std::optional<SteadyTime> limit = std::nullopt);

// timeout_gethostbyname(): an IPv4 host entry in per-thread storage.
::hostent* gethostbyname_within(const char* hostname, int seconds);

}  // namespace lumo

#endif
