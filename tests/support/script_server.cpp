/*
 * Plays a scripted peer for network tests: it listens on a loopback port and, on one server
 * thread, answers each accepted connection with the steps of the script of the same index. The
 * test adds steps and reads results while that thread runs, so scripts, received bytes and
 * failures are shared under one mutex, while a Link belongs to the thread alone. Waits on a client
 * go through poll_link, which also watches an eventfd that the destructor writes to end them. TLS
 * runs over memory buffers between the steps and the socket. Further helpers supply ports that
 * refuse or never complete a connection.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace lumo_test {
namespace {

using Clock = std::chrono::steady_clock;

// After the server's FIN, late client bytes are still read for this long,
// so that they are recorded and closing does not turn into a reset that
// could destroy a reply the client has not read yet.
constexpr std::chrono::milliseconds kLinger{100};

std::string errno_text(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

[[noreturn]] void fail(const char* what, int error) {
    throw std::runtime_error(errno_text(what, error));
}

// Rounds up so that poll does not wake just short of the deadline: 2.4 ms left counts as 2 and
// gives 3. Less than 1 ms gives 0, and poll_link then polls again until the clock has passed the
// deadline.
int milliseconds_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

std::string strip_line_end(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Makes bytes readable in a failure message: a tab becomes \x09 and the byte 0xe9 becomes \xe9.
// The loop takes unsigned characters because a negative one would make the index into kHex
// negative.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (unsigned char c : text) {
        if (c == '\r') {
            result += "\\r";
        } else if (c == '\n') {
            result += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            result += "\\x";
            result += kHex[c >> 4];
            result += kHex[c & 0xf];
        } else {
            result += static_cast<char>(c);
        }
    }
    return result + "'";
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The value of a Content-Length header line, or -1 for any other line.
long content_length(const std::string& line) {
    // Header names are compared without regard to case, and only A to Z are folded, so the locale
    // plays no part.
    static const char kName[] = "content-length:";
    const std::size_t name_size = sizeof kName - 1;
    if (line.size() < name_size) return -1;
    for (std::size_t i = 0; i < name_size; ++i) {
        const char c = line[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kName[i]) return -1;
    }
    // strtol skips the blank after the colon, so "Content-Length: 12" gives 12. A value without
    // digits gives 0.
    return std::strtol(line.c_str() + name_size, nullptr, 10);
}

// The index is the numeric value of Script::Kind, so the names must stand in the order of that
// enumeration; a new kind needs its name at the same place.
const char* step_name(int kind) {
    static const char* const kNames[] = {
        "send",  "expect_line",    "expect_prefix", "read_line", "read_bytes", "read_http_request",
        "stall", "wait_for_close", "close",         "reset"};
    return kNames[kind];
}

// Returns a bound socket that does not listen yet and that the caller must close. With port_wanted
// 0 the kernel picks a free port, which is why the number is read back with getsockname instead of
// being taken from the argument.
int loopback_socket(Family family, uint16_t port_wanted, uint16_t* port_bound) {
    const int domain = family == Family::kIPv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket", errno);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == Family::kIPv6) {
        // Keeps the IPv6 socket from taking IPv4 connections too, so a test of one family cannot
        // be served by the other.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port_wanted);
        size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port_wanted);
        size = sizeof *v4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        // close() may overwrite errno, so the reason is saved before it.
        const int error = errno;
        ::close(fd);
        fail(family == Family::kIPv6 ? "bind [::1]" : "bind 127.0.0.1", error);
    }
    // getsockname reads size as the room available and then overwrites it, so it is set back to
    // the full storage first.
    size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    *port_bound =
        ntohs(family == Family::kIPv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

}  // namespace

// A script made by connection() carries the server's mutex, since its steps may be added while the
// server thread plays it. Without a mutex nothing is locked and the guard stays empty.
Script& Script::add(Step step) {
    std::unique_lock<std::mutex> guard;
    if (lock_ != nullptr) guard = std::unique_lock<std::mutex>(*lock_);
    steps_.push_back(std::move(step));
    return *this;
}

Script& Script::send_line(std::string text) { return send_raw(std::move(text) + "\r\n"); }

Script& Script::send_line(std::string text, std::string end) {
    return send_raw(std::move(text) + end);
}

Script& Script::send_lines(std::vector<std::string> lines) {
    std::string bytes;
    for (const auto& line : lines) bytes += line + "\r\n";
    return send_raw(std::move(bytes));
}

Script& Script::send_raw(std::string bytes) { return add({Kind::kSend, std::move(bytes)}); }

Script& Script::expect_line(std::string line) { return add({Kind::kExpectLine, std::move(line)}); }

Script& Script::expect_prefix(std::string prefix) {
    return add({Kind::kExpectPrefix, std::move(prefix)});
}

Script& Script::read_line() { return add({Kind::kReadLine, {}}); }

Script& Script::read_bytes(std::size_t count) { return add({Kind::kReadBytes, {}, count}); }

Script& Script::read_http_request() { return add({Kind::kReadHttpRequest, {}}); }

// The server's side of a CDDB opening, in five steps. A client that sends another line than
// expected is recorded as a failure but still gets the next reply.
Script& Script::greet() {
    return send_line("201 test CDDBP server v1.5 ready at Mon Jan 01 00:00:00 2024")
        .expect_prefix("cddb hello ")
        .send_line("200 Hello and welcome")
        .expect_line("proto 6")
        .send_line("201 OK, CDDB protocol level now: 6");
}

// The reply has no Content-Length, so the closing of the connection marks the end of the body.
// That close also ends the script: steps added after it are not played.
Script& Script::http_reply(std::vector<std::string> body_lines, int status) {
    std::string reply = "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase(status) +
                        "\r\nContent-Type: text/plain\r\n\r\n";
    for (const auto& line : body_lines) reply += line + "\r\n";
    return read_http_request().send_raw(std::move(reply)).close();
}

Script& Script::stall(std::chrono::milliseconds ms) { return add({Kind::kStall, {}, 0, ms}); }

Script& Script::wait_for_close() { return add({Kind::kWaitForClose, {}}); }

Script& Script::close() { return add({Kind::kClose, {}}); }

Script& Script::reset() { return add({Kind::kReset, {}}); }

// The state of one connection, living on the stack of run() and touched by the server thread only,
// so it needs no lock. The index also selects the connection's entries in received_ and
// server_names_. The script pointer is borrowed from scripts_.
struct ScriptServer::Link {
    int fd = -1;
    std::size_t index = 0;
    Script* script = nullptr;
    std::string pending;  // received but not yet consumed by a step
    bool is_eof = false;
    int error = 0;
    // TLS mode: the session, fed from and draining to memory, so that the
    // steps keep their own polls and time-outs.
    SSL* ssl = nullptr;
    // Client bytes are written to "in" and encrypted ones are read from "out". After SSL_set_bio
    // both belong to the session, and SSL_free releases them.
    BIO* in = nullptr;
    BIO* out = nullptr;
    bool is_secure = false;  // the handshake completed
    bool is_broken = false;  // a TLS error: no close_notify
};

namespace {

// Takes the oldest queued error, usually the cause, and drops the rest. OpenSSL keeps this queue
// per thread, and entries left in it could mislead a later SSL_get_error.
std::string tls_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

ScriptServer::ScriptServer(Family family) : ScriptServer(family, nullptr) {}

// tls_ is set before the thread starts, which only reads it.
ScriptServer::ScriptServer(Family family, ServerContext tls) : tls_(std::move(tls)) {
    // When a constructor throws, its destructor does not run, so each failure below closes by hand
    // what was opened before it.
    listen_fd_ = loopback_socket(family, 0, &port_);
    if (::listen(listen_fd_, 128) != 0) {
        const int error = errno;
        ::close(listen_fd_);
        fail("listen", error);
    }
    // Nothing reads this counter, so a single write keeps it readable for good, and each later
    // poll on the server thread sees the stop as well.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        const int error = errno;
        ::close(listen_fd_);
        fail("eventfd", error);
    }
    // Started last, because run() uses the descriptors and members at once.
    thread_ = std::thread([this] { run(); });
}

// The flag and the eventfd together end the thread: the flag is seen between connections, the
// eventfd wakes a poll in progress. The descriptors are closed after the join, when nobody polls
// them any more.
ScriptServer::~ScriptServer() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        is_stopping_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
}

// The n-th call scripts the n-th accepted connection. Call it before the client connects, since
// run() looks the script up right after accepting and closes a connection that has none. The
// reference survives later calls: the vector may move its pointers, but not the scripts they own.
Script& ScriptServer::connection() {
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.push_back(std::unique_ptr<Script>(new Script(&lock_)));
    return *scripts_.back();
}

// True once as many scripted connections have finished as there are scripts, so it is true at once
// when there are none. The count is compared under the lock, and a script added during the wait is
// waited for too.
bool ScriptServer::wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [this] { return played_ >= scripts_.size(); });
}

// Counts connections without a script as well, since run() makes an entry for each one before it
// looks for the script.
std::size_t ScriptServer::accepted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_.size();
}

std::string ScriptServer::received(std::size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < received_.size() ? received_[index] : std::string();
}

// Splits at "\n" and drops one "\r" before it: "a\r\n\r\nb" gives "a", "" and "b". A last line
// without an end is kept, while a final line end adds no empty entry.
std::vector<std::string> ScriptServer::received_lines(std::size_t index) const {
    const std::string bytes = received(index);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        std::size_t stop = end;
        if (stop > start && bytes[stop - 1] == '\r') --stop;
        lines.push_back(bytes.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

std::string ScriptServer::tls_server_name(std::size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < server_names_.size() ? server_names_[index] : std::string();
}

std::vector<std::string> ScriptServer::failures() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failures_;
}

void ScriptServer::stop_listening() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!is_listening_) return;
    is_listening_ = false;
    // Shutting down a listening socket stops it at once and wakes the poll
    // that watches it; the descriptor itself is closed only after the join,
    // so the server thread never polls a number that was reused.
    ::shutdown(listen_fd_, SHUT_RDWR);
}

// Applies from the next deadline that is computed; a wait in progress keeps the one it has.
void ScriptServer::set_step_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> guard(lock_);
    step_timeout_ = timeout;
}

bool ScriptServer::is_stopping() const {
    std::lock_guard<std::mutex> guard(lock_);
    return is_stopping_;
}

Clock::time_point ScriptServer::step_deadline() const {
    std::lock_guard<std::mutex> guard(lock_);
    return Clock::now() + step_timeout_;
}

// Script steps count from 1; step 0 stands for the time before the script, the TLS set-up, and is
// left out of the text. The caller must not hold lock_, which is taken here.
void ScriptServer::add_failure(const Link& link, std::size_t step, const std::string& what) {
    std::string text = "connection " + std::to_string(link.index);
    if (step != 0) text += ", step " + std::to_string(step);
    std::lock_guard<std::mutex> guard(lock_);
    failures_.push_back(text + ": " + what);
}

// Serves one connection at a time, so a second client waits in the listen queue until the first
// script has finished. Each round reads the flags afresh, which is how a stop or the end of
// listening takes effect.
void ScriptServer::run() {
    for (;;) {
        bool is_listening = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (is_stopping_) return;
            is_listening = is_listening_;
        }
        // After stop_listening the second entry is -1, which poll skips. The shut-down socket
        // would otherwise report an event each time and keep this loop spinning.
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {is_listening ? listen_fd_ : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) return;
        if (fds[1].revents == 0) continue;
        // The connection is non-blocking so that a recv() finding nothing returns to poll_link,
        // where the deadline and the stop are watched.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without it a script's separate sends wait for the client's delayed
        // acknowledgement, about 40 ms each.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Link link;
        link.fd = fd;
        {
            // Index and entries are made under one lock, so a reader that sees the new count from
            // accepted() also finds the entries for it.
            std::lock_guard<std::mutex> guard(lock_);
            link.index = received_.size();
            received_.emplace_back();
            server_names_.emplace_back();
            if (link.index < scripts_.size()) link.script = scripts_[link.index].get();
        }
        if (link.script == nullptr) {
            ::close(fd);
            continue;
        }
        // finish() runs even when the handshake fails, because it frees the session and closes the
        // socket.
        if (start_tls(link)) play(link);
        finish(link);
        {
            // Counted only after finish(), so when wait_done() returns true the late bytes of the
            // scripted connections are already recorded.
            std::lock_guard<std::mutex> guard(lock_);
            ++played_;
        }
        changed_.notify_all();
    }
}

void ScriptServer::play(Link& link) {
    for (std::size_t number = 1;; ++number) {
        // The step is copied because adding another one may move the vector's contents. The lock
        // is released before playing: a step may last seconds, and its helpers take the same lock.
        Script::Step step;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (number > link.script->steps_.size()) return;
            step = link.script->steps_[number - 1];
        }
        if (!play_step(link, step, number)) return;
    }
}

// Plays one step; false ends the script (a close, a failure that leaves the
// client out of step, or the server going away).
bool ScriptServer::play_step(Link& link, const Script::Step& step, std::size_t number) {
    using Kind = Script::Kind;
    const std::string name = step_name(static_cast<int>(step.kind));
    // Gives false in each case, so a step can write "ready or report". A stop of the server is no
    // fault of the client and is not recorded.
    auto report = [&](Wait result, const std::string& what) {
        if (result == Wait::kStopping) return false;
        std::string reason = result == Wait::kTimeout ? "time-out"
                             : result == Wait::kEof   ? "end of stream"
                                                      : errno_text("socket error", link.error);
        // Bytes that no step has consumed often show what the client sent instead, such as a line
        // without its end.
        if (!link.pending.empty()) reason += " after " + quoted(link.pending);
        add_failure(link, number, name + ": " + what + ": " + reason);
        return false;
    };
    switch (step.kind) {
        case Kind::kSend: {
            const Wait result = send_all(link, step.text);
            return result == Wait::kReady || report(result, "sending " + quoted(step.text));
        }
        case Kind::kExpectLine:
        case Kind::kExpectPrefix:
        case Kind::kReadLine: {
            std::string line;
            const Wait result = read_line_from(link, line);
            if (result != Wait::kReady) {
                return report(result, step.kind == Kind::kReadLine
                                          ? "no line"
                                          : "expected " + quoted(step.text) + ", no line");
            }
            // Line ends are removed before comparing, so a client may end its lines with "\n" or
            // "\r\n". A failure message quotes the line as it came, ends included.
            const std::string text = strip_line_end(line);
            const bool is_match = step.kind == Kind::kReadLine ||
                                  (step.kind == Kind::kExpectLine
                                       ? text == step.text
                                       : text.compare(0, step.text.size(), step.text) == 0);
            // A wrong line was still one whole line, so client and script remain in step; the
            // failure is recorded and the script goes on.
            if (!is_match) {
                add_failure(link, number,
                            name + ": expected " + quoted(step.text) + ", got " + quoted(line));
            }
            return true;
        }
        case Kind::kReadBytes: {
            std::string bytes;
            const Wait result = read_exactly(link, step.count, bytes);
            return result == Wait::kReady ||
                   report(result, "expected " + std::to_string(step.count) + " bytes");
        }
        case Kind::kReadHttpRequest: {
            // Without a Content-Length line the request has no body, and read_exactly succeeds at
            // once for 0 bytes. If the header comes twice, the later value counts.
            long body_size = 0;
            for (;;) {
                std::string line;
                const Wait result = read_line_from(link, line);
                if (result != Wait::kReady) return report(result, "request head not ended");
                const std::string text = strip_line_end(line);
                if (text.empty()) break;
                const long length = content_length(text);
                if (length >= 0) body_size = length;
            }
            std::string body;
            const Wait result = read_exactly(link, static_cast<std::size_t>(body_size), body);
            return result == Wait::kReady ||
                   report(result, "expected a body of " + std::to_string(body_size) + " bytes");
        }
        case Kind::kStall: {
            const auto deadline = Clock::now() + step.duration;
            for (;;) {
                // Reading goes on during the stall, so what the client sends is recorded and left
                // for later steps. The time-out is this step's success.
                const Wait result = receive_some(link, deadline);
                if (result == Wait::kStopping) return false;
                if (result == Wait::kTimeout) return true;
            }
        }
        case Kind::kWaitForClose: {
            const auto deadline = step_deadline();
            for (;;) {
                const Wait result = receive_some(link, deadline);
                // A reset counts as closing just as an orderly end does. The false ends the script
                // without a failure, as nothing can follow.
                if (result == Wait::kEof || result == Wait::kError) return false;
                if (result != Wait::kReady) return report(result, "the client did not close");
            }
        }
        case Kind::kClose:
            return false;
        case Kind::kReset: {
            // A zero linger time makes close() send RST instead of FIN.
            const linger no_linger{1, 0};
            ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
            ::close(link.fd);
            // finish() returns at once for -1. Otherwise it would close the same number again,
            // which may by then belong to another file.
            link.fd = -1;
            return false;
        }
    }
    return false;
}

// Ends the connection in order: the TLS close_notify, then the FIN, then late reading, then close.
// When the client has already ended its side or the server is stopping, only the release of
// session and socket is left.
void ScriptServer::finish(Link& link) {
    if (link.fd < 0) return;
    if (!link.is_eof && !is_stopping()) {
        if (link.is_secure && !link.is_broken) {
            // SSL_shutdown writes its record to memory only, so it must be flushed before the
            // socket's sending side is shut.
            SSL_shutdown(link.ssl);
            flush_tls(link);
        }
        ::shutdown(link.fd, SHUT_WR);
        const auto deadline = Clock::now() + kLinger;
        while (receive_some(link, deadline) == Wait::kReady) {
        }
    }
    if (link.ssl != nullptr) SSL_free(link.ssl);
    ERR_clear_error();
    ::close(link.fd);
}

// Waits for the connection, the stop or the deadline, and sets revents only for kReady. Zero
// events means waiting without the connection; its descriptor is then replaced by -1, because poll
// reports errors and hang-ups even when they were not asked for.
ScriptServer::Wait ScriptServer::poll_link(Link& link, short events, Clock::time_point deadline,
                                           short& revents) {
    for (;;) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {events == 0 ? -1 : link.fd, events, 0}};
        if (::poll(fds, 2, milliseconds_until(deadline)) < 0) {
            if (errno == EINTR) continue;
            link.error = errno;
            return Wait::kError;
        }
        // Checked before the connection, so a client that keeps sending cannot delay the stop.
        if (fds[0].revents != 0) return Wait::kStopping;
        if (fds[1].revents != 0) {
            revents = fds[1].revents;
            return Wait::kReady;
        }
        // Checked after the poll, so a deadline that has already passed still allows one look at
        // the socket. send_raw relies on this when it passes the current time.
        if (Clock::now() >= deadline) return Wait::kTimeout;
    }
}

// Delivers what one recv() returns, replacing the former contents of bytes. These may be
// encrypted; receive_some decides whether they are recorded or handed to TLS.
ScriptServer::Wait ScriptServer::receive_raw(Link& link, Clock::time_point deadline,
                                             std::string& bytes) {
    for (;;) {
        short revents = 0;
        // A socket at its end stays readable and would make poll return at once, so after the end
        // only the stop and the deadline are waited for.
        const Wait ready = poll_link(link, link.is_eof ? 0 : POLLIN, deadline, revents);
        if (ready != Wait::kReady) return ready;
        char buffer[65536];
        const ssize_t got = ::recv(link.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            bytes.assign(buffer, static_cast<std::size_t>(got));
            return Wait::kReady;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Set for an error as well as for an orderly end, so that later calls do not read a dead
        // connection again.
        link.is_eof = true;
        if (got == 0) return Wait::kEof;
        link.error = errno;
        return Wait::kError;
    }
}

// The pending bytes belong to the server thread and need no lock; the record in received_ is read
// by the test and does.
void ScriptServer::take_plain(Link& link, const char* data, std::size_t size) {
    link.pending.append(data, size);
    std::lock_guard<std::mutex> guard(lock_);
    received_[link.index].append(data, size);
}

// Adds newly arrived plain text to link.pending and the record. Without TLS one receive is enough.
// With TLS it repeats, because a segment may hold only part of a record and then yields no plain
// text yet.
ScriptServer::Wait ScriptServer::receive_some(Link& link, Clock::time_point deadline) {
    if (link.ssl == nullptr) {
        std::string raw;
        const Wait result = receive_raw(link, deadline, raw);
        if (result == Wait::kReady) take_plain(link, raw.data(), raw.size());
        return result;
    }
    for (;;) {
        // What arrived with the handshake's last message, or in one
        // segment with an earlier record, is decrypted before any wait.
        bool has_plain = false;
        for (;;) {
            char buffer[16384];
            const int got = SSL_read(link.ssl, buffer, sizeof buffer);
            if (got > 0) {
                take_plain(link, buffer, static_cast<std::size_t>(got));
                has_plain = true;
                continue;
            }
            const int error = SSL_get_error(link.ssl, got);
            if (error == SSL_ERROR_WANT_READ) break;
            link.is_eof = true;
            // SSL_ERROR_ZERO_RETURN is the client's close_notify, an orderly end. For other
            // errors, text decrypted earlier in this call is delivered as kReady first, and kError
            // is returned only when there is none.
            if (error != SSL_ERROR_ZERO_RETURN) {
                link.is_broken = true;
                link.error = EPROTO;
                if (!has_plain) return Wait::kError;
            }
            break;
        }
        // Reading may have produced records to answer (a key update).
        if (!link.is_broken) flush_tls(link);
        if (has_plain) return Wait::kReady;
        if (link.is_eof) return Wait::kEof;
        std::string raw;
        const Wait result = receive_raw(link, deadline, raw);
        if (result != Wait::kReady) return result;
        BIO_write(link.in, raw.data(), static_cast<int>(raw.size()));
    }
}

// Returns one line with its end and leaves the rest for the next step: pending "a\r\nb" gives
// "a\r\n" and keeps "b". The deadline is set once, so a client sending byte by byte cannot prolong
// the step.
ScriptServer::Wait ScriptServer::read_line_from(Link& link, std::string& line) {
    const auto deadline = step_deadline();
    for (;;) {
        const std::size_t end = link.pending.find('\n');
        if (end != std::string::npos) {
            line = link.pending.substr(0, end + 1);
            link.pending.erase(0, end + 1);
            return Wait::kReady;
        }
        // Tested after the search, so complete lines received before the client closed are still
        // returned one by one.
        if (link.is_eof) return Wait::kEof;
        const Wait result = receive_some(link, deadline);
        // The end of the stream is not returned here, so the loop searches the pending bytes once
        // more before it gives up.
        if (result != Wait::kReady && result != Wait::kEof) return result;
    }
}

// On failure the bytes that did arrive stay in link.pending, where the failure message picks them
// up. On success bytes beyond count stay there for the next step.
ScriptServer::Wait ScriptServer::read_exactly(Link& link, std::size_t count, std::string& bytes) {
    const auto deadline = step_deadline();
    while (link.pending.size() < count) {
        if (link.is_eof) return Wait::kEof;
        const Wait result = receive_some(link, deadline);
        if (result != Wait::kReady && result != Wait::kEof) return result;
    }
    bytes = link.pending.substr(0, count);
    link.pending.erase(0, count);
    return Wait::kReady;
}

ScriptServer::Wait ScriptServer::send_all(Link& link, const std::string& bytes) {
    if (link.ssl == nullptr) return send_raw(link, bytes);
    // Empty text skips SSL_write, as a result of 0 would be taken for an error here. The memory
    // buffer takes the records whole, so there is no partial write to continue.
    if (!bytes.empty() && SSL_write(link.ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
        link.is_broken = true;
        link.error = EPROTO;
        return Wait::kError;
    }
    return flush_tls(link);
}

// What TLS has written to memory goes out on the socket.
ScriptServer::Wait ScriptServer::flush_tls(Link& link) {
    std::string bytes;
    char buffer[16384];
    int got = 0;
    while ((got = BIO_read(link.out, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes.empty() ? Wait::kReady : send_raw(link, bytes);
}

// The handshake, bounded like any step; a failure is recorded.
bool ScriptServer::start_tls(Link& link) {
    // Without a TLS context there is no session, and the null link.ssl makes the other methods use
    // the socket's bytes directly.
    if (!tls_) return true;
    link.ssl = SSL_new(tls_.get());
    link.in = BIO_new(BIO_s_mem());
    link.out = BIO_new(BIO_s_mem());
    if (link.ssl == nullptr || link.in == nullptr || link.out == nullptr) {
        // Until SSL_set_bio hands them over, the two buffers belong to this method. A session that
        // was made is left to finish().
        BIO_free(link.in);
        BIO_free(link.out);
        link.in = link.out = nullptr;
        add_failure(link, 0, "TLS set-up: " + tls_reason());
        return false;
    }
    SSL_set_bio(link.ssl, link.in, link.out);
    SSL_set_accept_state(link.ssl);
    const auto deadline = step_deadline();
    for (;;) {
        const int done = SSL_do_handshake(link.ssl);
        const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(link.ssl, done);
        // Read before the calls below, which could add to the error queue or change it. Waiting
        // for more input is no error and has no reason to fetch.
        const std::string reason = error == SSL_ERROR_WANT_READ ? "" : tls_reason();
        // The name is stored as soon as the client's first message was read, so a test can check
        // it even when the handshake fails later.
        if (const char* name = SSL_get_servername(link.ssl, TLSEXT_NAMETYPE_host_name)) {
            std::lock_guard<std::mutex> guard(lock_);
            server_names_[link.index] = name;
        }
        // The alert of a failed handshake goes out too.
        const Wait flushed = flush_tls(link);
        // The handshake is complete only when its last records have also gone out; until then the
        // client may still be waiting.
        if (done == 1 && flushed == Wait::kReady) {
            link.is_secure = true;
            return true;
        }
        if (error != SSL_ERROR_WANT_READ) {
            link.is_broken = true;
            add_failure(link, 0, "TLS handshake: " + reason);
            return false;
        }
        std::string raw;
        const Wait got = receive_raw(link, deadline, raw);
        if (got != Wait::kReady) {
            link.is_broken = true;
            // When the server is stopping, the unfinished handshake is not held against the
            // client.
            if (got != Wait::kStopping) {
                add_failure(link, 0,
                            std::string("TLS handshake: ") +
                                (got == Wait::kTimeout ? "time-out" : "the client closed"));
            }
            return false;
        }
        BIO_write(link.in, raw.data(), static_cast<int>(raw.size()));
    }
}

// Reads while it writes, so that a client sending a large request while we
// send a large reply cannot deadlock the two.
ScriptServer::Wait ScriptServer::send_raw(Link& link, const std::string& bytes) {
    std::size_t sent = 0;
    auto deadline = step_deadline();
    while (sent < bytes.size()) {
        short revents = 0;
        const Wait ready = poll_link(link, static_cast<short>(POLLOUT | (link.is_eof ? 0 : POLLIN)),
                                     deadline, revents);
        if (ready != Wait::kReady) return ready;
        if ((revents & POLLIN) != 0) {
            // Raw bytes only: decrypting here could write records into
            // the middle of these.
            std::string raw;
            // poll has just reported input, so the current time as deadline takes it without
            // waiting. An end or error found here does not stop the sending: a client that closed
            // only its sending side can still read the reply.
            const Wait result = receive_raw(link, Clock::now(), raw);
            if (result == Wait::kStopping) return result;
            if (result == Wait::kReady) {
                if (link.ssl == nullptr) {
                    take_plain(link, raw.data(), raw.size());
                } else {
                    BIO_write(link.in, raw.data(), static_cast<int>(raw.size()));
                }
            }
        }
        // Errors and hang-ups go on to send(), which then fails with the actual reason in errno.
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
        const ssize_t put =
            ::send(link.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            link.error = errno;
            return Wait::kError;
        }
        sent += static_cast<std::size_t>(put);
        // Progress renews the time allowed, so the limit applies to a client that stops reading,
        // not to the length of the reply.
        deadline = step_deadline();
    }
    return Wait::kReady;
}

// Fills the listen queue with its own connections until one stays unfinished; a client connecting
// after that waits until its own time-out. Throws when no connection stays pending.
NonAcceptingPort::NonAcceptingPort() {
    listen_fd_ = loopback_socket(Family::kIPv4, 0, &port_);
    // Linux queues backlog + 1 connections and then drops further SYNs, so
    // backlog 0 needs one completed filler; the next connect stays pending.
    if (::listen(listen_fd_, 0) != 0) {
        const int error = errno;
        ::close(listen_fd_);
        fail("listen", error);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
        if (errno != EINPROGRESS) break;
        pollfd pending{fd, POLLOUT, 0};
        // A result of 0 means the connect was still pending after 200 ms, so the queue is full and
        // the port is ready. Any other result leads to a further filler, up to 16 in all.
        if (::poll(&pending, 1, 200) == 0) return;
    }
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
    throw std::runtime_error("NonAcceptingPort: every connect completed; SYNs are not dropped");
}

NonAcceptingPort::~NonAcceptingPort() {
    // The fillers stay open for the life of the object, since they are what keeps the queue full.
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
}

uint16_t refused_port() {
    // Bound and never listening: a SYN gets a reset, and the port cannot be
    // taken by anyone else while the process runs. The descriptors are left
    // open on purpose until exit.
    static std::mutex lock;
    static std::vector<int> held;
    uint16_t port = 0;
    const int fd = loopback_socket(Family::kIPv4, 0, &port);
    // Guards the static list, as tests may ask for ports from several threads.
    std::lock_guard<std::mutex> guard(lock);
    held.push_back(fd);
    return port;
}

// Tries the real thing: binding to ::1 fails where the system has no IPv6 loopback, and
// loopback_socket reports that by throwing. The trial socket is closed at once.
bool has_ipv6_loopback() {
    try {
        uint16_t port = 0;
        ::close(loopback_socket(Family::kIPv6, 0, &port));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace lumo_test
