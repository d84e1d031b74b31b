/*
 * Searches a table in order for a reply code's row, then applies that row to the connection.
 */
#include "proto_reply.h"

namespace lumo {

ReplyRow lookup_reply(const ReplyTable& table, int code) noexcept {
    for (std::size_t i = 0; i < table.count; ++i) {
        if (table.rows[i].code == code) return table.rows[i];
    }
    ReplyRow row = table.other;
    row.code = code;
    // Code 210 gives 21 % 10 = 1, so even a complete fallback row comes back incomplete.
    if (code / 10 % 10 == 1) row.is_complete = false;
    return row;
}

void apply_reply(Connection* conn, const ReplyRow& row, std::string_view line) noexcept {
    if (row.closes_link) close_link(conn);
    if (row.error == LUMO_ERR_OK) {
        // Success overwrites any error an earlier step left.
        conn->errnum = LUMO_ERR_OK;
    } else if (row.error == LUMO_ERR_DISC_NOT_FOUND) {
        store_error(conn, row.error, line);
    } else {
        record_error(conn, row.error, LUMO_LOG_ERROR, line);
    }
}

}  // namespace lumo
