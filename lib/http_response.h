// The HTTP side of a reply: its status line and its head, read up to the
// CDDB response in the body.
#ifndef LUMO_HTTP_RESPONSE_H
#define LUMO_HTTP_RESPONSE_H

#include <cstddef>
#include <optional>

#include "conn_core.h"
#include "net_socket.h"

namespace lumo {

// A head is rarely above a kilobyte; one that is far longer (or never
// ends) is abandoned and its link closed.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// The status code of an HTTP status line: the number after its first word
// (an HTTP/1.1 line without reason phrase included); none without one.
std::optional<int> parse_http_status(const char* line) noexcept;

// lumo_http_parse_response() within deadline: true for status 200; else
// the error recorded (LUMO_ERR_UNEXPECTED_EOF without a line,
// LUMO_ERR_INVALID_RESPONSE without a code, LUMO_ERR_PROXY_AUTH for 407
// and for a 401 to a request that carried proxy credentials,
// LUMO_ERR_SERVER_ERROR for any other status).
bool http_parse_response(Connection* conn, Deadline& deadline);

// The proxy's answer to a CONNECT (connect_request()), within deadline:
// true for 200 with its head read and nothing after it; else the error
// recorded (LUMO_ERR_UNEXPECTED_EOF without an answer, LUMO_ERR_PROXY_AUTH
// for 407 and for a 401 to credentials sent, LUMO_ERR_CONNECT for any
// other refusal or a head that does not end, with the status in the
// detail).
bool http_read_tunnel_reply(Connection* conn, Deadline& deadline);

// lumo_http_parse_headers() within deadline: drops lines up to and
// including the first empty one. A head longer than kMaxHeadBytes, or one
// cut by the deadline, closes the link, so the read that follows fails at
// once instead of taking a header for the reply.
void http_skip_head(Connection* conn, Deadline& deadline);

}  // namespace lumo

#endif
