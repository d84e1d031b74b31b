// Arbitrary replies to a query or album command, read by lumo_query() or
// lumo_album() from a socket pair whose other end holds the whole reply
// and then ends, so nothing ever waits.
//
// The first byte chooses: bit 0 HTTP (the reply then starts with the HTTP
// status line), bit 1 the album command, bits 2-3 the line size. The rest
// is the reply, byte for byte.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_track.h"
#include "cmd_conn.h"

namespace {

// Far below a socket pair's buffer, so the whole reply is written at once.
constexpr std::size_t kMaxReply = 64 * 1024;
constexpr unsigned kLineSizes[] = {40, 64, 256, 1024};

// Every debug line is formatted, as an application's handler would have
// it, without the cost of printing.
extern "C" void drop_log(lumo_log_level_t, const char*) {}

lumo_conn_t* fuzz_conn() {
    static lumo_conn_t* conn = [] {
        lumo_log_set_handler(drop_log);
        lumo_conn_t* c = lumo_new();
        lumo_cache_disable(c);
        lumo_set_timeout(c, 1);
        return c;
    }();
    return conn;
}

lumo_disc_t* new_disc(bool is_album) {
    lumo_disc_t* disc = lumo_disc_new();
    if (is_album) {
        lumo_disc_set_title(disc, "Once");
        return disc;
    }
    for (int32_t offset : {150, 20000}) {
        lumo_track_t* track = lumo_track_new();
        lumo_track_set_frame_offset(track, offset);
        lumo_disc_add_track(disc, track);
    }
    lumo_disc_set_length(disc, 600);
    return disc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    const std::size_t reply_size = size - 1 < kMaxReply ? size - 1 : kMaxReply;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (reply_size > 0 &&
        ::write(fds[1], data + 1, reply_size) != static_cast<ssize_t>(reply_size)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    // The reply ends here; the command the client sends stays unread.
    ::shutdown(fds[1], SHUT_WR);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    lumo_conn_t* conn = fuzz_conn();
    lumo::close_link(conn);
    if (choice & 1) {
        lumo_http_enable(conn);
    } else {
        lumo_http_disable(conn);
    }
    lumo_set_buf_size(conn, kLineSizes[(choice >> 2) & 3]);
    // An open link is taken as it is, without a greeting.
    conn->link.socket.reset(fds[0]);

    const bool is_album = (choice & 2) != 0;
    lumo_disc_t* disc = new_disc(is_album);
    const int count = is_album ? lumo_album(conn, disc) : lumo_query(conn, disc);
    for (int i = 1; i < count; i++) {
        if (!lumo_query_next(conn, disc)) __builtin_trap();  // the count promised more
    }
    if (count >= 0 && lumo_query_next(conn, disc)) __builtin_trap();
    lumo_disc_destroy(disc);
    lumo::close_link(conn);
    ::close(fds[1]);
    return 0;
}
