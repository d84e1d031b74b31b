#include "http_request.h"

#include <cstdio>

#include "text_lines.h"

namespace lumo {
namespace {

// An IPv6 literal needs brackets in a URL and a Host header, or its colons
// would be read as the start of the port.
std::string host_for_url(const std::string& name) {
    if (name.find(':') == std::string::npos || (!name.empty() && name[0] == '[')) return name;
    return "[" + name + "]";
}

std::string host_and_port(const Connection* conn) {
    return host_for_url(conn->server.name) + ":" + std::to_string(conn->server.port);
}

// Through an HTTPS tunnel the proxy sees nothing of the request, which
// must not carry the proxy's credentials to the server either.
bool goes_through_proxy(const Connection* conn) noexcept {
    return conn->proxy.is_enabled && !conn->server.is_https_enabled;
}

// The Host header and, for the proxy, its credentials.
void append_proxy_headers(std::string& head, const Connection* conn) {
    head += "Host: " + host_and_port(conn) + "\r\n";
    if (conn->proxy.auth) head += "Proxy-Authorization: Basic " + *conn->proxy.auth + "\r\n";
}

// Host in every request, so that a server of several names can route it;
// the credentials only to a proxy that reads the request.
void append_headers(std::string& head, const Connection* conn) {
    if (goes_through_proxy(conn)) {
        append_proxy_headers(head, conn);
    } else {
        head += "Host: " + host_and_port(conn) + "\r\n";
    }
}

bool is_ascii_alnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hex digits and colons, with dots for an IPv4 tail ("::ffff:1.2.3.4").
bool is_ipv6_literal(std::string_view text) noexcept {
    if (text.find(':') == std::string_view::npos) return false;
    for (char c : text) {
        if (!is_hex_digit(c) && c != ':' && c != '.') return false;
    }
    return true;
}

// A greeting value goes between spaces on the line and between "+" signs
// in HTTP; a path stands in the request line, which spaces split.
bool is_word(std::string_view text) noexcept {
    return !has_control_byte(text) && text.find(' ') == std::string_view::npos;
}

bool needs_escape(unsigned char c) noexcept {
    return c < 0x20 || c >= 0x7f || c == '&' || c == '+' || c == '%' || c == '=' || c == '#';
}

}  // namespace

std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ') {
            encoded += '+';
        } else if (needs_escape(byte)) {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xf];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::string command_query(const Connection* conn, std::string_view command_text) {
    const ClientIdentity& client = conn->client;
    std::string query = "cmd=";
    query += command_text;
    query += "&hello=" + form_encode(client.user) + "+" + form_encode(client.hostname) + "+" +
             form_encode(client.cname) + "+" + form_encode(client.cversion);
    query += "&proto=" + std::to_string(kProtocolLevel);
    return query;
}

std::string get_request(const Connection* conn, std::string_view query) {
    const bool is_proxied = goes_through_proxy(conn);
    std::string head = "GET ";
    if (is_proxied) head += "http://" + host_and_port(conn);
    head += conn->server.path_query;
    head += '?';
    head += query;
    head += " HTTP/1.0\r\n";
    append_headers(head, conn);
    head += "\r\n";
    return head;
}

std::string connect_request(const Connection* conn) {
    std::string head = "CONNECT " + host_and_port(conn) + " HTTP/1.0\r\n";
    append_proxy_headers(head, conn);
    head += "\r\n";
    return head;
}

std::string post_request_head(const Connection* conn, std::string_view category, uint32_t discid,
                              int body_length) {
    const bool is_proxied = goes_through_proxy(conn);
    std::string head = "POST ";
    if (is_proxied) head += "http://" + host_and_port(conn);
    head += conn->server.path_submit + " HTTP/1.0\r\n";
    append_headers(head, conn);
    char discid_text[9];
    std::snprintf(discid_text, sizeof discid_text, "%08x", discid);
    head += "Category: ";
    head += category;
    head += "\r\nDiscid: ";
    head += discid_text;
    head += "\r\nUser-Email: " + conn->client.user + "@" + conn->client.hostname + "\r\n";
    head += "Submit-Mode: submit\r\n";
    head += "Content-Length: " + std::to_string(body_length) + "\r\n";
    head += "Charset: UTF-8\r\n\r\n";
    return head;
}

bool is_host_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    if (name.front() == '[') {
        return name.size() > 2 && name.back() == ']' &&
               is_ipv6_literal(name.substr(1, name.size() - 2));
    }
    if (is_ipv6_literal(name)) return true;
    for (char c : name) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
    }
    return true;
}

bool request_values_are_safe(const Connection* conn) noexcept {
    if (!is_host_name(conn->server.name)) return false;
    const ClientIdentity& client = conn->client;
    for (const std::string* value :
         {&conn->server.path_query, &conn->server.path_submit, &client.user, &client.hostname,
          &client.cname, &client.cversion}) {
        if (!is_word(*value)) return false;
    }
    return true;
}

}  // namespace lumo
