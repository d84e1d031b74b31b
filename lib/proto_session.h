// The server session for code inside the library: the C++ side of
// lumo_session.h, plus the rule every command ends with.
#ifndef LUMO_PROTO_SESSION_H
#define LUMO_PROTO_SESSION_H

#include <cstdarg>
#include <cstddef>
#include <new>
#include <string>

#include "guard.h"
#include "lumo/lumo_session.h"
#include "lumo_conn_internal.h"

namespace lumo {

// lumo_connect(): true when the link is open (and greeted in text mode).
bool connect(lumo_conn_t* conn);
// lumo_disconnect(): closes the link, clears errnum.
void disconnect(lumo_conn_t* conn);
// lumo_send_cmd().
bool send_cmd(lumo_conn_t* conn, int cmd, ...);
bool send_cmdv(lumo_conn_t* conn, int cmd, va_list ap);
// lumo_read_line(): the next line without its line end, from the cache
// file while conn->cache.is_reading is set, else from the link; null when
// there is none.
char* read_line(lumo_conn_t* conn);
// lumo_get_response_code().
int get_response_code(lumo_conn_t* conn, char** message);

enum class LongLine { kLine, kTooLong, kNone, kFailed };
// Reads one whole line of any length into out (line end removed). A line
// longer than max_bytes is consumed to its end and reported as kTooLong
// (out then empty); kNone at the end of the input; kFailed when the link
// timed out or failed first, so the input did not end where it should.
LongLine read_long_line(lumo_conn_t* conn, std::string& out, std::size_t max_bytes);

// Writes bytes to the link within the time-out (sock_fwrite()); returns
// how many went out.
std::size_t write_bytes(lumo_conn_t* conn, const void* data, std::size_t size);

// Text protocol: reads and drops data lines up to and including the "."
// line; false when the link ended (or timed out) first.
bool drain_data(lumo_conn_t* conn);

// Every command ends with this, whatever its outcome: an HTTP link
// carries one request, so it is closed; a text-protocol link whose reply
// was not read to its end is closed too, so that the rest of an old reply
// is never taken for the answer to the next command. errnum is kept.
void end_command(lumo_conn_t* conn, bool reply_complete);

// lumo_http_parse_headers().
void http_parse_headers(lumo_conn_t* conn);

// Connects, runs body(reply_complete) on the open link and ends with the
// session rule on every path, an exception included; on_no_link when the
// link cannot be opened (a link whose greeting failed is closed too, so
// the next command never reuses it). body starts with reply_complete
// false and sets it once the reply was read to its end.
template <class R, class F>
R run_command(lumo_conn_t* conn, R on_no_link, F&& body) {
    if (!connect(conn)) {
        end_command(conn, false);
        return on_no_link;
    }
    bool reply_complete = false;
    R result = on_no_link;
    try {
        result = body(reply_complete);
    } catch (...) {
        end_command(conn, false);
        throw;
    }
    end_command(conn, reply_complete);
    return result;
}

// Runs the body of an exported operation on a connection: on_error for a
// null handle or any exception, and LUMO_ERR_OUT_OF_MEMORY (critical)
// recorded on the connection when memory ran out.
template <class R, class F>
R guarded_command(lumo_conn_t* conn, R on_error, F&& body) noexcept {
    return guarded<R>(on_error, [&]() -> R {
        if (!conn) return on_error;
        try {
            return body();
        } catch (const std::bad_alloc&) {
            record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
            return on_error;
        }
    });
}

}  // namespace lumo

#endif
