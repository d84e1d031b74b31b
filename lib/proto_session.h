// The server session: opening and greeting a link, sending commands,
// reading lines and response codes, and the rule every command ends with.
#ifndef LUMO_PROTO_SESSION_H
#define LUMO_PROTO_SESSION_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <utility>

#include "conn_core.h"
#include "lumo/lumo_session.h"
#include "proto_reply.h"
#include "text_lines.h"

namespace lumo {

// lumo_connect(): true when the link is open (and greeted in text mode).
bool connect(Connection* conn);
// lumo_disconnect(): closes the link, clears errnum.
void disconnect(Connection* conn);
// lumo_send_cmd().
bool send_cmd(Connection* conn, int cmd, ...);
bool send_cmdv(Connection* conn, int cmd, va_list ap);

// The longest line of a reply the session reads for itself or for the
// lists: what the line buffer holds.
inline std::size_t reply_line_cap(const Connection* conn) noexcept { return conn->buf_size - 1; }

// The next line of the link, at most cap bytes without its line end,
// within one time-out.
Line next_line(Connection* conn, std::size_t cap);

// lumo_read_line(): the next whole line of the link, copied into the line
// buffer without its line end; null at the end of the input, on a
// failure, or for a line longer than the buffer (LUMO_ERR_LINE_SIZE,
// the line dropped whole).
char* read_line(Connection* conn);
// lumo_get_response_code().
int get_response_code(Connection* conn, char** message);

// Reads a reply's status line and applies the row of its code in table
// (apply_reply()). Without a status line the row has code -1, the
// session's error and is not complete.
ReplyRow read_reply(Connection* conn, const ReplyTable& table, char** message = nullptr);

// Writes bytes to the link within the time-out (sock_fwrite()); returns
// how many went out.
std::size_t write_bytes(Connection* conn, const void* data, std::size_t size);

// Text protocol: reads and drops data lines up to and including the "."
// line; false when the link ended (or timed out) first.
bool drain_data(Connection* conn);

// Every command ends with this, whatever its outcome: an HTTP link
// carries one request, so it is closed; a text-protocol link whose reply
// was not read to its end is closed too, so that the rest of an old reply
// is never taken for the answer to the next command. errnum is kept.
void end_command(Connection* conn, bool reply_complete);

// lumo_http_send_cmd(): the request and the response's head.
bool http_send_cmd(Connection* conn, int cmd, va_list ap);
// lumo_http_parse_response() and lumo_http_parse_headers(), each within
// one time-out.
bool http_parse_response(Connection* conn);
void http_parse_headers(Connection* conn);

// The link as a line source, for the record reader and the lists.
class LinkLines final : public LineSource {
  public:
    explicit LinkLines(Connection* conn) noexcept : conn_(conn) {}
    Line next_line(std::size_t cap) override { return lumo::next_line(conn_, cap); }

  private:
    Connection* conn_;
};

// The time limit of one command on conn (conn->command_end) while it
// runs: every wait of the session ends by then.
class CommandClock {
  public:
    explicit CommandClock(Connection* conn) noexcept;
    ~CommandClock();
    CommandClock(const CommandClock&) = delete;
    CommandClock& operator=(const CommandClock&) = delete;

    bool has_run_out() const noexcept;

  private:
    Connection* conn_;
};

// A command whose time ran out: its link is closed and it fails with
// LUMO_ERR_UNEXPECTED_EOF, whatever its reader made of the cut reply.
void fail_out_of_time(Connection* conn) noexcept;

// Connects conn, runs body(reply_complete) on the open link and ends with
// the session rule on every path, an exception included; on_failure when
// the link cannot be opened (a link whose greeting failed is closed too,
// so the next command never reuses it). body starts with reply_complete
// false and sets it once the reply was read to its end. The whole command
// ends within conn's command time limit. Its error ends on caller, which
// is conn itself unless the command runs on a link of its own.
template <class R, class F>
R run_command(Connection* conn, Connection* caller, R on_failure, F&& body) {
    const CommandClock clock(conn);
    bool reply_complete = false;
    R result = on_failure;
    if (connect(conn)) {
        try {
            result = body(reply_complete);
        } catch (...) {
            end_command(conn, false);
            copy_error(caller, *conn);
            throw;
        }
    }
    if (!reply_complete && clock.has_run_out()) {
        fail_out_of_time(conn);
        result = on_failure;
    }
    end_command(conn, reply_complete);
    copy_error(caller, *conn);
    return result;
}

template <class R, class F>
R run_command(Connection* conn, R on_failure, F&& body) {
    return run_command(conn, conn, on_failure, std::forward<F>(body));
}

}  // namespace lumo

#endif
