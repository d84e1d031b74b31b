// What each reply code means to the command that reads it: one table per
// command (or step of one), looked up in one place, so that the codes
// that end a session end it alike everywhere.
#ifndef LUMO_PROTO_REPLY_H
#define LUMO_PROTO_REPLY_H

#include <cstddef>
#include <string_view>

#include "conn_core.h"

namespace lumo {

struct ReplyRow {
    int code;
    lumo_error_t error;  // LUMO_ERR_OK: an answer the command goes on with
    bool is_complete;    // the status line was the whole reply
    bool closes_link;    // the server ended the session
};

// Every code a table does not name: data lines may follow it, so only a
// new link is sure to be in step.
constexpr ReplyRow kUnknownReply{0, LUMO_ERR_UNKNOWN, false, false};

// The server ended the session: no handshake, or its own error or
// time-out.
constexpr ReplyRow kNoHandshake{409, LUMO_ERR_NOT_CONNECTED, true, true};
constexpr ReplyRow kServerClosed{530, LUMO_ERR_NOT_CONNECTED, true, true};

struct ReplyTable {
    const ReplyRow* rows;
    std::size_t count;
    ReplyRow other;  // for every code not in rows; its own code is unused
};

template <std::size_t N>
constexpr ReplyTable reply_table(const ReplyRow (&rows)[N],
                                 const ReplyRow& other = kUnknownReply) noexcept {
    return {rows, N, other};
}

// The row of code. A code the table does not name gets the table's other
// row under its own code, never complete when the code has the form x1x,
// which data lines follow.
ReplyRow lookup_reply(const ReplyTable& table, int code) noexcept;

// The row's outcome on the connection: the link closed when the server
// ended the session, the row's error stored with the server's status line
// as its detail. It is logged unless it is LUMO_ERR_OK or
// LUMO_ERR_DISC_NOT_FOUND, which is an answer, not a fault.
void apply_reply(Connection* conn, const ReplyRow& row, std::string_view line) noexcept;

}  // namespace lumo

#endif
