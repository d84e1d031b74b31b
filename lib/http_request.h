// The HTTP form of the protocol's requests: a GET to the query script
// carrying the command and the greeting, and the head of a submission's
// POST. Each is built whole in memory so that it leaves in one write.
#ifndef LUMO_HTTP_REQUEST_H
#define LUMO_HTTP_REQUEST_H

#include <cstdint>
#include <string>
#include <string_view>

#include "conn_core.h"

namespace lumo {

// Form-encoding of a query value: a space becomes "+"; "&", "+", "%", "=",
// "#", control bytes and bytes above 127 become %XX; the rest stays.
std::string form_encode(std::string_view value);

// "cmd=TEXT&hello=USER+HOST+CLIENT+VERSION&proto=6": command_text is the
// form value of the command (format_command()), the greeting values are
// form-encoded here.
std::string command_query(const Connection* conn, std::string_view command_text);

// The GET request for a query: its request line (through a proxy the
// absolute URL), the Host header in every request so that a server of
// several names can route it, through a proxy with credentials the
// Proxy-Authorization header (never inside the tunnel of an HTTPS link),
// then the empty line.
std::string get_request(const Connection* conn, std::string_view query);

// "CONNECT host:port HTTP/1.0" with the Host header and (when set)
// Proxy-Authorization: asks the proxy for a tunnel to the server, inside
// which the requests go as to the server itself.
std::string connect_request(const Connection* conn);

// The POST head of a submission of body_length bytes, up to its empty line.
std::string post_request_head(const Connection* conn, std::string_view category, uint32_t discid,
                              int body_length);

// Whether name can be dialled and stand as the host of a URL: letters,
// digits, "-" and "."; or an IPv6 literal (hex digits and ":"), bare or
// in brackets. Anything else ("/", "?", "@", a space) would rewrite the
// URL sent to a proxy.
bool is_host_name(std::string_view name) noexcept;

// Whether the server name is a host name and the paths and the client
// identity hold no space or control byte, which would end or split the
// request line or a header, or shift the greeting's values.
bool request_values_are_safe(const Connection* conn) noexcept;

}  // namespace lumo

#endif
