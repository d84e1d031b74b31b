/*
 * Opens TCP links and moves bytes over them under time limits. open_link() resolves the host,
 * tries the addresses in turn and leaves a non-blocking socket in the link; the readers then draw
 * from the link's read-ahead buffer and receive when it runs dry, and write_all() sends. Waits on
 * a socket go through wait_ready() and a Deadline, which holds one end time across many calls.
 * Lookups with a limit run in detached threads, capped in number, whose late results are dropped.
 * Failures are mostly reported through errno, so the order of calls around it matters.
 */
#include "net_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "lumo/lumo_error.h"
#include "log.h"

namespace lumo {
namespace {

using Clock = std::chrono::steady_clock;

// Counted per thread, so the totals cover only the calls made by the thread that asks.
thread_local std::uint64_t recv_calls = 0;
thread_local std::uint64_t send_calls = 0;

// Null selects the system's resolver. A lookup loads this once at its start, so a change affects
// later lookups only.
std::atomic<HostLookup> host_lookup{nullptr};

bool debug_wanted() noexcept { return log_wanted(LUMO_LOG_DEBUG); }

enum class Received { kData, kClosed, kFailed };

// One receive into the read-ahead buffer, which is empty when this runs.
Received receive(Link& link, char* space, std::size_t room, std::size_t& count_out,
                 Deadline& deadline) {
    const int fd = link.socket.get();
    if (fd < 0) {
        errno = ENOTCONN;
        return Received::kFailed;
    }
    // In a long reply a poll before every receive would cost a system
    // call each; MSG_DONTWAIT keeps the try from blocking on any socket.
    bool is_waited = !link.is_backlogged;
    // Skipping the poll also skips the time check inside wait_ready(). Without this one, a peer
    // that keeps sending could hold a reader past its limit.
    if (!is_waited && deadline.remaining_ms() <= 0) {
        errno = ETIMEDOUT;
        return Received::kFailed;
    }
    for (;;) {
        if (is_waited && !wait_ready(fd, false, deadline)) return Received::kFailed;
        // Only the first try may go without a poll; after EAGAIN the loop has to wait, or it would
        // spin.
        is_waited = true;
        ++recv_calls;
        const ssize_t count = ::recv(fd, space, room, MSG_DONTWAIT);
        if (count > 0) {
            count_out = static_cast<std::size_t>(count);
            // A receive that filled all the room suggests more is waiting: 65536 bytes into 65536
            // lets the next call skip its poll, 1400 bytes do not.
            link.is_backlogged = count_out == room;
            return Received::kData;
        }
        link.is_backlogged = false;
        if (count == 0) return Received::kClosed;
        // A readiness report can be spurious; wait again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Received::kFailed;
    }
}

// prefix must be in lower case already, as only text is folded. Just A to Z are folded,
// independent of the locale.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) return false;
    }
    return true;
}

int system_lookup(const char* host, int family, std::vector<Address>& out) {
    addrinfo hints{};
    hints.ai_family = family;
    // Asking for stream sockets keeps an address from being listed once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host, nullptr, &hints, &list);
    if (status != 0) return status;
    // Frees the list on every way out, including a push_back() that throws.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.size = entry->ai_addrlen;
        out.push_back(address);
    }
    return 0;
}

// A numeric address needs no resolver, and so no thread.
bool parse_numeric(const char* host, std::vector<Address>& out) {
    Address address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    // The port is left alone here; set_port() fills it in before the connect.
    if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        address.size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        address.size = sizeof *v6;
    } else {
        return false;
    }
    out.push_back(address);
    return true;
}

// A lookup that timed out keeps its thread until the resolver gives up,
// so callers that loop on a name that never resolves would pile threads
// up without end. At most this many run at once in the process.
constexpr int kMaxPendingLookups = 8;

// A counting semaphore with a time limit: a slot is taken before a resolver thread starts and
// given back when its work ends, even if the caller stopped waiting long before.
class LookupSlots {
  public:
    // Waits for a free slot until end; false when none came.
    bool take(Clock::time_point end) {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate is tested once more at the end time, so a slot freed at the last moment
        // still counts and a spurious wake-up does not.
        if (!freed_.wait_until(hold, end, [&] { return pending_ < kMaxPendingLookups; })) {
            return false;
        }
        ++pending_;
        return true;
    }
    void give_back() noexcept {
        {
            std::lock_guard<std::mutex> hold(lock_);
            --pending_;
        }
        // Notified after the lock is released, so the woken thread does not run straight into it.
        // One slot came free, so one waiter is enough.
        freed_.notify_one();
    }

  private:
    std::mutex lock_;
    std::condition_variable freed_;
    int pending_ = 0;
};

// Never destroyed: a resolver thread left behind may give its slot back
// while the process exits.
LookupSlots& lookup_slots() {
    static LookupSlots* const slots = new LookupSlots();
    return *slots;
}

// The end of a wait of seconds from now (none for 0 or less), never past
// limit.
std::optional<SteadyTime> wait_end(int32_t seconds, std::optional<SteadyTime> limit) {
    // With seconds 10 and a limit 4 seconds away, the end is the limit; with seconds 0 and no
    // limit there is no end at all.
    std::optional<SteadyTime> end;
    if (seconds > 0) end = Clock::now() + std::chrono::seconds(seconds);
    if (limit && (!end || *limit < *end)) end = limit;
    return end;
}

// Runs work in a thread of its own and waits for it until end (no limit
// without one). A resolver may block far longer than any time-out and
// cannot be interrupted safely; the thread is left to finish on its own
// and its late result is dropped, so the resolver stays usable and no
// signal or jump is involved. False with errno ETIMEDOUT on expiry.
template <class Result, class Work>
bool run_bounded(std::optional<SteadyTime> end, Work work, Result& out) {
    // Without an end the work runs in the calling thread and takes no slot, and what it throws
    // reaches the caller.
    if (!end) {
        out = work();
        return true;
    }
    if (Clock::now() >= *end) {
        errno = ETIMEDOUT;
        return false;
    }
    // Held by a shared_ptr on both sides, because the caller may return on expiry while the thread
    // still has to store its result. Whichever lets go last frees it.
    struct Shared {
        std::mutex lock;
        std::condition_variable finished;
        bool is_done = false;
        Result result;
    };
    // Waiting for a slot uses up the same time as the lookup itself, so a full set of slots does
    // not lengthen the call.
    if (!lookup_slots().take(*end)) {
        errno = ETIMEDOUT;
        return false;
    }
    auto shared = std::make_shared<Shared>();
    try {
        // work is captured by value: the thread may outlive the caller's stack frame.
        std::thread([shared, work]() mutable {
            Result result;
            // An exception leaving a thread would end the process. It becomes a default Result,
            // which reads as a failed lookup for both result types used here.
            try {
                result = work();
            } catch (...) {
                result = Result();
            }
            // Given back before the result is published, so a caller that sees the result finds
            // the slot already free.
            lookup_slots().give_back();
            std::lock_guard<std::mutex> guard(shared->lock);
            shared->result = std::move(result);
            shared->is_done = true;
            shared->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        lookup_slots().give_back();
        errno = EAGAIN;
        return false;
    }
    std::unique_lock<std::mutex> guard(shared->lock);
    // On expiry the slot stays taken until the thread finishes, which is what bounds the number of
    // threads left behind.
    if (!shared->finished.wait_until(guard, *end, [&] { return shared->is_done; })) {
        errno = ETIMEDOUT;
        return false;
    }
    out = std::move(shared->result);
    return true;
}

struct Lookup {
    // Also the status seen when the lookup threw, as a default Lookup is then handed over.
    int status = EAI_FAIL;
    int error = 0;  // errno in the resolver's thread, for EAI_SYSTEM
    std::vector<Address> addresses;
};

// A host entry copied out of the resolver's scratch storage.
struct HostCopy {
    bool is_found = false;
    int h_error = HOST_NOT_FOUND;
    int addrtype = AF_INET;
    int length = 0;
    std::string name;
    std::vector<std::string> aliases;
    std::vector<std::string> addresses;  // length bytes each
};

// The entry's pointers lead into scratch memory that ends with system_host_by_name(), so names and
// addresses are copied in full.
HostCopy copy_host(const hostent& entry) {
    HostCopy copy;
    copy.is_found = true;
    copy.addrtype = entry.h_addrtype;
    copy.length = entry.h_length;
    copy.name = entry.h_name ? entry.h_name : "";
    for (char** alias = entry.h_aliases; alias && *alias; ++alias)
        copy.aliases.emplace_back(*alias);
    const auto length = static_cast<std::size_t>(entry.h_length > 0 ? entry.h_length : 0);
    for (char** address = entry.h_addr_list; address && *address; ++address) {
        copy.addresses.emplace_back(*address, length);
    }
    return copy;
}

HostCopy system_host_by_name(const std::string& host) {
    std::vector<char> scratch(1024);
    constexpr std::size_t kScratchLimit = 1 << 20;
    for (;;) {
        hostent entry{};
        hostent* found = nullptr;
        int h_error = 0;
        const int status = ::gethostbyname_r(host.c_str(), &entry, scratch.data(), scratch.size(),
                                             &found, &h_error);
        // ERANGE means the scratch space was too small. It doubles from 1024 up to 1048576 bytes;
        // an ERANGE at that size counts as a failed lookup.
        if (status == ERANGE && scratch.size() < kScratchLimit) {
            scratch.resize(scratch.size() * 2);
            continue;
        }
        // A name that is not found can come with status 0, so the result pointer is tested as
        // well.
        if (status != 0 || !found) {
            HostCopy missing;
            missing.h_error = h_error != 0 ? h_error : HOST_NOT_FOUND;
            return missing;
        }
        return copy_host(*found);
    }
}

HostCopy looked_up_host(HostLookup lookup, const std::string& host) {
    HostCopy copy;
    std::vector<Address> addresses;
    // Any failure returns the default copy, which reads as HOST_NOT_FOUND.
    if (lookup(host.c_str(), AF_INET, addresses) != 0 || addresses.empty()) return copy;
    copy.is_found = true;
    copy.length = sizeof(in_addr);
    copy.name = host;
    for (const Address& address : addresses) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        // Other families are left out, since the entry declares a single address length of 4
        // bytes.
        if (v4->sin_family != AF_INET) continue;
        copy.addresses.emplace_back(reinterpret_cast<const char*>(&v4->sin_addr), sizeof(in_addr));
    }
    return copy;
}

// What timeout_gethostbyname() hands out: valid until the thread's next call.
struct HostStorage {
    HostCopy copy;
    std::vector<char*> aliases;
    std::vector<char*> addresses;
    hostent entry{};
};
// One per thread, so a call in one thread leaves the entry held by another intact.
thread_local HostStorage host_storage;

hostent* publish_host(HostCopy copy) {
    HostStorage& storage = host_storage;
    // Moved in before any pointer is taken: a short name is stored inside the string object
    // itself, so a pointer taken earlier would dangle after the move.
    storage.copy = std::move(copy);
    storage.aliases.clear();
    storage.addresses.clear();
    for (std::string& alias : storage.copy.aliases) storage.aliases.push_back(alias.data());
    // Readers of a hostent find the end of both lists by a null pointer.
    storage.aliases.push_back(nullptr);
    for (std::string& address : storage.copy.addresses) storage.addresses.push_back(address.data());
    storage.addresses.push_back(nullptr);
    storage.entry = hostent{};
    storage.entry.h_name = storage.copy.name.data();
    storage.entry.h_aliases = storage.aliases.data();
    storage.entry.h_addrtype = storage.copy.addrtype;
    storage.entry.h_length = storage.copy.length;
    storage.entry.h_addr_list = storage.addresses.data();
    return &storage.entry;
}

}  // namespace

// hostname must not be null, and seconds of 0 or less means no limit. On failure the result is
// null with the reason in h_errno.
hostent* gethostbyname_within(const char* hostname, int seconds) {
    const HostLookup lookup = host_lookup.load();
    // The name is copied into the work, since a thread left behind may read it after hostname is
    // gone.
    auto work = [lookup, host = std::string(hostname)] {
        return lookup ? looked_up_host(lookup, host) : system_host_by_name(host);
    };
    HostCopy copy;
    in_addr numeric{};
    if (!lookup && ::inet_pton(AF_INET, hostname, &numeric) == 1) {
        // A dotted address is converted, never looked up: no thread needed.
        copy = work();
    } else if (!run_bounded(wait_end(seconds, std::nullopt), work, copy)) {
        // errno is kept across the write to h_errno, so the caller still sees ETIMEDOUT or EAGAIN.
        const int error = errno;
        h_errno = TRY_AGAIN;
        errno = error;
        return nullptr;
    }
    if (!copy.is_found) {
        h_errno = copy.h_error;
        return nullptr;
    }
    return publish_host(std::move(copy));
}

namespace {

void set_port(Address& address, uint16_t port) noexcept {
    if (address.storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    }
}

}  // namespace

// The time starts at first use and later calls change nothing, so one Deadline can span several
// reads or writes.
void Deadline::start() noexcept {
    if (is_started_) return;
    end_ = Clock::now() + budget_;
    if (limit_ && *limit_ < end_) end_ = *limit_;
    is_started_ = true;
}

int Deadline::remaining_ms() noexcept {
    start();
    const auto left = end_ - Clock::now();
    // 0 means expired to every caller. With 0.2 ms left the rounding below gives 1, so the
    // remainder is still waited for.
    if (left <= Clock::duration::zero()) return 0;
    // Round up, so that a wait never ends just before the limit.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll() takes an int, so a longer wait is cut to INT_MAX.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The remaining time is computed anew each round, so signals do not stretch the wait. A poll()
// that runs out returns 0 and the next round reports ETIMEDOUT.
bool wait_ready(int fd, bool for_write, Deadline& deadline) noexcept {
    for (;;) {
        const int left_ms = deadline.remaining_ms();
        if (left_ms <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&entry, 1, left_ms);
        if (ready > 0) {
            // poll() counts a closed descriptor as ready, so it has to be told apart here.
            if ((entry.revents & POLLNVAL) != 0) {
                errno = EBADF;
                return false;
            }
            // An error or hang-up is reported by the recv or send that follows.
            return true;
        }
        if (ready < 0 && errno != EINTR) return false;
    }
}

namespace {

// One receive as a line reader's fill: the bytes added, 0 at the end, -1
// on failure.
long receive_bytes(Link& link, char* space, std::size_t room, Deadline& deadline) {
    // errno is left as receive() set it, for the caller of the line reader.
    std::size_t count = 0;
    switch (receive(link, space, room, count, deadline)) {
        case Received::kData:
            return static_cast<long>(count);
        case Received::kClosed:
            return 0;
        case Received::kFailed:
            break;
    }
    return -1;
}

}  // namespace

Line receive_line(Link& link, std::size_t cap, Deadline& deadline) {
    // The callback binds the caller's deadline, so the whole line shares one limit, however many
    // receives it takes.
    return lumo::read_line(link.read_ahead, cap, [&](char* space, std::size_t room) {
        return receive_bytes(link, space, room, deadline);
    });
}

long read_piece_from(LineBuffer& buffer, char* dest, std::size_t size,
                     const std::function<long(char*, std::size_t)>& fill) {
    const bool is_traced = debug_wanted();
    if (is_traced) log(LUMO_LOG_DEBUG, "sock_fgets()");
    std::size_t stored = 0;
    // One byte is kept for the NUL: with size 8, "HELLO WORLD\n" comes out as "HELLO W" and then
    // "ORLD\n". A size of 0 or 1 reads nothing and leaves dest untouched.
    if (size > 1) {
        const std::size_t room = size - 1;
        for (;;) {
            const LineBuffer::Piece piece = buffer.take_piece(dest + stored, room - stored);
            stored += piece.size;
            if (piece.has_line_feed || stored == room) break;
            std::size_t space_size = 0;
            char* space = buffer.receive_space(space_size);
            const long count = fill(space, space_size);
            // At the end of the stream, what was stored so far is still returned as a last piece
            // without a line feed.
            if (count == 0) break;
            // The bytes taken so far are gone with the failure, as when
            // every byte was a recv of its own.
            if (count < 0) return -1;
            buffer.commit(static_cast<std::size_t>(count));
        }
    }
    if (stored == 0) {
        if (is_traced) log(LUMO_LOG_DEBUG, "...read = Empty");
        return 0;
    }
    dest[stored] = '\0';
    if (is_traced) log(LUMO_LOG_DEBUG, "...read = '%s'", dest);
    return static_cast<long>(stored);
}

long read_piece(Link& link, char* dest, std::size_t size, Deadline& deadline) {
    return read_piece_from(link.read_ahead, dest, size, [&](char* space, std::size_t room) {
        return receive_bytes(link, space, room, deadline);
    });
}

// Returns the bytes sent. Fewer than size means it stopped early, with the reason in errno.
std::size_t write_all(Link& link, const void* data, std::size_t size, Deadline& deadline) {
    const int fd = link.socket.get();
    if (fd < 0) {
        errno = ENOTCONN;
        return 0;
    }
    const char* bytes = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        // Checked every round, because sends that succeed at once would otherwise run past the
        // limit.
        if (deadline.remaining_ms() <= 0) {
            errno = ETIMEDOUT;
            break;
        }
        // Sending first saves a poll on the usual socket with room; a full
        // one answers EAGAIN and is waited for.
        ++send_calls;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // process. Not blocking here relies on the O_NONBLOCK that connect_within() leaves set.
        const ssize_t count = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (!wait_ready(fd, true, deadline)) break;
    }
    return sent;
}

// A single plain call without deadline or retry, so it blocks if the socket does and may fail with
// EINTR.
long receive_once(int fd, void* space, std::size_t room) noexcept {
    ++recv_calls;
    return static_cast<long>(::recv(fd, space, room, 0));
}

long send_once(int fd, const void* data, std::size_t size) noexcept {
    ++send_calls;
    return static_cast<long>(::send(fd, data, size, MSG_NOSIGNAL));
}

// Works line by line and replaces the value of the listed headers: "Authorization: Basic abc\r\n"
// becomes "Authorization: ***\r\n". Other lines are copied unchanged.
std::string mask_secrets(std::string_view text) {
    static constexpr std::string_view kHeaders[] = {"proxy-authorization:", "authorization:"};
    std::string masked;
    masked.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(start, end - start);
        bool is_secret = false;
        for (std::string_view header : kHeaders) {
            if (!starts_with_ignoring_case(line, header)) continue;
            std::size_t value_end = line.find_first_of("\r\n");
            if (value_end == std::string_view::npos) value_end = line.size();
            // Taken from the line, not from the table, to keep the spelling that was sent.
            masked.append(line.substr(0, header.size()));
            masked.append(" ***");
            masked.append(line.substr(value_end));
            is_secret = true;
            break;
        }
        if (!is_secret) masked.append(line);
        start = end;
    }
    return masked;
}

void log_buffer(std::string_view text) {
    // Tested first so that the masked copy is built only when it will be logged.
    if (!debug_wanted()) return;
    log(LUMO_LOG_DEBUG, "...buf = '%s'", mask_secrets(text).c_str());
}

std::uint64_t recv_call_count() noexcept { return recv_calls; }

std::uint64_t send_call_count() noexcept { return send_calls; }

void set_host_lookup(HostLookup lookup) noexcept { host_lookup.store(lookup); }

// Found addresses are added at the end of out; on failure out stays as it was. A numeric host is
// answered at once, whatever the limit.
Resolution resolve(const char* host, int32_t seconds, std::vector<Address>& out,
                   std::optional<SteadyTime> limit) {
    Resolution resolution;
    if (parse_numeric(host, out)) {
        resolution.status = Resolved::kFound;
        return resolution;
    }
    const HostLookup lookup = host_lookup.load();
    Lookup result;
    auto work = [lookup, name = std::string(host)] {
        Lookup found;
        // Cleared so that an old value is not reported. errno belongs to the thread that runs the
        // lookup, so it travels back inside the result.
        errno = 0;
        found.status = (lookup ? lookup : system_lookup)(name.c_str(), AF_UNSPEC, found.addresses);
        found.error = errno;
        return found;
    };
    if (!run_bounded(wait_end(seconds, limit), work, result)) {
        if (errno == ETIMEDOUT) {
            resolution.status = Resolved::kTimedOut;
        } else {
            // No resolver thread could be started.
            resolution.lookup_status = EAI_SYSTEM;
            resolution.error = errno;
        }
        return resolution;
    }
    if (result.status != 0 || result.addresses.empty()) {
        resolution.lookup_status = result.status;
        // errno says something about the failure only for EAI_SYSTEM, so other statuses carry 0.
        resolution.error = result.status == EAI_SYSTEM ? result.error : 0;
        return resolution;
    }
    out.insert(out.end(), result.addresses.begin(), result.addresses.end());
    resolution.status = Resolved::kFound;
    return resolution;
}

// Returns 0 or -1 with errno. The socket stays non-blocking afterwards.
int connect_within(int fd, const sockaddr* address, socklen_t size, Deadline& deadline) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    if (::connect(fd, address, size) == 0) return 0;
    // An interrupted connect goes on in the background like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    // Writable means the connect has ended, not that it succeeded; SO_ERROR below tells which.
    int result = wait_ready(fd, true, deadline) ? 0 : -1;
    // Saved because getsockopt() may overwrite it. An error pending on the socket takes precedence
    // over this one.
    const int wait_error = errno;
    int pending = 0;
    socklen_t pending_size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_size) == 0 && pending != 0) {
        errno = pending;
        return -1;
    }
    errno = wait_error;
    return result;
}

// The time-out applies twice, once to the lookup and once to all connects together: with 10, up to
// 20 seconds may pass unless limit ends it sooner.
OpenOutcome open_link(Link& link, const char* host, int32_t port, int32_t timeout,
                      std::optional<SteadyTime> limit) {
    OpenOutcome outcome;
    // Checked before the cast to 16 bits, which would turn 65536 into port 0.
    if (port < 0 || port > 65535) {
        outcome.error = EINVAL;
        errno = EINVAL;
        return outcome;
    }
    std::vector<Address> addresses;
    outcome.lookup = resolve(host, timeout, addresses, limit);
    if (outcome.lookup.status != Resolved::kFound) {
        outcome.status = LinkOpened::kUnknownHost;
        return outcome;
    }
    Deadline deadline(timeout, limit);
    // Started ahead of the loop, so a slow first address leaves less time for the next ones.
    deadline.start();
    for (Address& address : addresses) {
        set_port(address, static_cast<uint16_t>(port));
        SocketFd socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A family the system does not support fails here, and the next address may still work.
        if (!socket.is_open()) {
            outcome.error = errno;
            continue;
        }
        if (connect_within(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                           address.size, deadline) == 0) {
            // Every command and request head goes out in one write, but a
            // submission's body follows its head; without this it would
            // wait for the server's delayed acknowledgement.
            const int on = 1;
            ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The link is touched only after a successful connect. Bytes left from an earlier
            // connection are dropped, or they would be read as the start of the new reply.
            link.socket = std::move(socket);
            link.read_ahead.clear();
            link.is_backlogged = false;
            outcome.status = LinkOpened::kOpen;
            outcome.error = 0;
            return outcome;
        }
        outcome.error = errno;
        // With the time used up, further addresses could not be waited for. The error reported is
        // that of the last address tried.
        if (deadline.remaining_ms() <= 0) break;
    }
    return outcome;
}

}  // namespace lumo
