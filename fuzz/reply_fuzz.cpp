// Feeds arbitrary bytes as a server's reply through the real paths that
// read one: the read-ahead buffer alone, then the sites command over the
// text protocol and over HTTP (response code, HTTP status line, head,
// site list and its drain) on a socket pair whose far end has sent the
// bytes and closed. The first byte picks the line-buffer size, so that
// lines are cut into pieces too.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_response.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_session.h"
#include "cmd_conn.h"
#include "text_lines.h"
#include "proto_session.h"

namespace {

// More than a socket pair holds without a reader; enough for any reply.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Every line the reader gives is within the cap and terminated in place,
// and the reader takes the whole input.
void feed_line_buffer(const uint8_t* data, std::size_t size, std::size_t cap) {
    if (size == 0) return;
    lumo::LineBuffer buffer(1 + data[0] % 97);
    std::size_t fed = 0;
    for (;;) {
        const lumo::Line line =
            lumo::read_line(buffer, cap, [&](char* space, std::size_t room) -> long {
                // Uneven chunks, so lines end anywhere in a receive.
                const std::size_t chunk =
                    std::min({room, size - fed, 1 + std::size_t{data[fed % size]} % 97});
                std::memcpy(space, data + fed, chunk);
                fed += chunk;
                return static_cast<long>(chunk);
            });
        if (line.kind == lumo::Line::Kind::kEnd) break;
        if (line.kind == lumo::Line::Kind::kFailed) __builtin_trap();
        if (line.is_line() && line.text.size() > cap) __builtin_trap();
        if (line.is_line() && line.text.data()[line.text.size()] != '\0') __builtin_trap();
    }
    if (fed != size) __builtin_trap();
}

bool write_reply(int fd, const uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return ::shutdown(fd, SHUT_WR) == 0;
}

void run_sites(const uint8_t* data, std::size_t size, unsigned buf_size, bool is_http) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    const int room = static_cast<int>(kMaxReplyBytes * 2);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    lumo_conn_t* conn = lumo_new();
    if (conn && write_reply(fds[1], data, size) &&
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0) {
        lumo_set_timeout(conn, 1);
        lumo_set_buf_size(conn, buf_size);
        if (is_http) lumo_http_enable(conn);
        // An open link: lumo_sites() sends its command into the pair and
        // reads the fed reply, without a greeting.
        conn->link.socket.reset(fds[0]);
        fds[0] = -1;
        lumo_sites(conn);
        // Whatever the command left unread goes through the other readers.
        if (conn->link.is_open()) {
            lumo_get_response_code(conn, nullptr);
            lumo_http_parse_response(conn);
            lumo_http_parse_headers(conn);
            lumo::next_line(conn, 300);
            lumo::drain_data(conn);
        }
    }
    lumo_destroy(conn);
    if (fds[0] >= 0) ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        liblumo_init();
        lumo_log_set_level(LUMO_LOG_NONE);
        return true;
    }();
    (void)started;
    if (size == 0 || size > kMaxReplyBytes) return 0;
    const unsigned buf_size = 2 + data[0] % 254 + (data[0] >= 128 ? 1024 : 0);
    const uint8_t* reply = data + 1;
    const std::size_t reply_size = size - 1;
    feed_line_buffer(reply, reply_size, buf_size - 1);
    const std::string line(reinterpret_cast<const char*>(reply), reply_size);
    lumo::parse_http_status(line.c_str());
    run_sites(reply, reply_size, buf_size, false);
    run_sites(reply, reply_size, buf_size, true);
    return 0;
}
