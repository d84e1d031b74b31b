// The connection core: the settings of a connection, its link and its
// last error, with the defaults of a new one. Every layer above works on
// a Connection; the C handle lumo_conn_s adds what commands answered.
#ifndef LUMO_CONN_CORE_H
#define LUMO_CONN_CORE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "conn_link.h"
#include "log.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_error.h"
#include "text_iconv.h"

struct lumo_iconv_s {
    lumo::Converter cd_to_freedb;    // user's set -> UTF-8, for submissions
    lumo::Converter cd_from_freedb;  // UTF-8 -> user's set, for records read
};

namespace lumo {

// Where the server is and how commands reach it.
struct ServerSettings {
    std::string name;
    int32_t port = 0;
    int32_t timeout = 0;           // seconds, for resolving, connecting and each read or write
    uint32_t command_timeout = 0;  // seconds for a whole command; 0: no limit
    std::string path_query;
    std::string path_submit;
    bool is_http_enabled = false;
    // HTTP over TLS; never on without is_http_enabled.
    bool is_https_enabled = false;
    // A private CA to trust instead of the system's store.
    std::optional<std::string> ca_file;
};

struct ProxySettings {
    bool is_enabled = false;
    std::optional<std::string> server;
    int32_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> auth;  // Base64 of "user:password"
};

// Who the client says it is, in the greeting and in submissions.
struct ClientIdentity {
    std::string cname;
    std::string cversion;
    std::string user;
    std::string hostname;
};

struct CacheSettings {
    lumo_cache_mode_t mode = CACHE_OFF;
    std::optional<std::string> dir;  // unset: cache operations must fail
};

// The e-mail address a new connection sends until the user sets one;
// submissions are refused while it is still in place.
constexpr const char* kDefaultUser = "anonymous";
constexpr const char* kDefaultHostname = "localhost";

// The protocol level asked for in the greeting: records travel in UTF-8.
constexpr int kProtocolLevel = 6;

// The line limit of commands sent, and of the lines lumo_read_line() gives.
constexpr uint32_t kDefaultBufSize = 1024;

// The longest detail of a failure (lumo_error_detail()).
constexpr std::size_t kMaxDetailBytes = 200;

struct Connection {
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ServerSettings server;
    ProxySettings proxy;
    ClientIdentity client;
    CacheSettings cache;
    lumo_iconv_s charset;
    lumo_search_params_t srch{};
    uint32_t buf_size = kDefaultBufSize;
    std::vector<char> line;  // buf_size bytes; the last line lumo_read_line() gave
    Link link;
    lumo_error_t errnum = LUMO_ERR_OK;
    // Why the last failure happened, in words (lumo_error_detail()); held
    // in place, so that recording a failure needs no memory.
    char error_detail[kMaxDetailBytes + 1] = {};
    // While a command with a time limit runs: when that limit ends.
    std::optional<std::chrono::steady_clock::time_point> command_end;
};

// The settings of a new connection. Throws std::bad_alloc.
void set_defaults(Connection& conn);

// Stores the code in errnum and logs its message at the given level; the
// detail of the failure before is dropped.
void record_error(Connection* conn, lumo_error_t code,
                  lumo_log_level_t level = LUMO_LOG_ERROR) noexcept;
// The same with why, in words: the host and port dialled with the system's
// reason, the server's own refusal... Server text in it shows control
// bytes as escapes and is cut at kMaxDetailBytes.
void record_error(Connection* conn, lumo_error_t code, lumo_log_level_t level,
                  std::string_view detail) noexcept;
// The same with a detail formatted by printf rules.
void record_error_fmt(Connection* conn, lumo_error_t code, lumo_log_level_t level,
                      const char* format, ...) noexcept __attribute__((format(printf, 4, 5)));
// Stores code and detail without logging: for an answer that is no fault
// (a disc not found) and for the codes the setters store.
void store_error(Connection* conn, lumo_error_t code, std::string_view detail = {}) noexcept;
// What lumo_error_detail() gives: "" unless the last call failed.
const char* error_detail(const Connection& conn) noexcept;
// The error of from, code and detail, onto to.
void copy_error(Connection* to, const Connection& from) noexcept;

// Where the link of conn goes, as connect() chooses: the proxy when one
// is on (host null when it names none), else the server.
struct Peer {
    const char* host;
    int32_t port;
};
Peer link_peer(const Connection& conn) noexcept;

// Records code for a read of the link that gave no line, saying why and
// naming the peer: "no answer from 127.0.0.1 port 80 within 10 s" for a
// time-out, the peer's close, or the system's reason.
void record_read_failure(Connection* conn, lumo_error_t code, const Line& line) noexcept;

// Closes the socket if one is open and forgets what was read ahead on it.
// Unlike a disconnect it neither logs nor touches errnum.
void close_link(Connection* conn) noexcept;

// The settings whose rules are more than a store; each throws
// std::bad_alloc with the connection as it was.
void set_buf_size(Connection& conn, unsigned size);
void set_timeout(Connection& conn, unsigned seconds) noexcept;
// Rebuilds the proxy's Basic credentials from user and password, a null
// part counting as empty.
void set_proxy_auth(Connection& conn, const char* username, const char* password);
void set_proxy_username(Connection& conn, const char* username);
void set_proxy_password(Connection& conn, const char* password);
void set_proxy_credentials(Connection& conn, const char* username, const char* password);
void enable_proxy(Connection& conn) noexcept;
// lumo_https_enable(): HTTPS, and so HTTP too.
void enable_https(Connection& conn) noexcept;
// lumo_http_disable(): the text protocol, which has no TLS form.
void disable_http(Connection& conn) noexcept;
// The CA file to trust (null: the system's store again). The kept TLS
// session goes with the trust it was verified by.
void set_ca_file(Connection& conn, const char* path);
// The proxy of src (server, port, credentials) onto dst, when src has one.
void clone_proxy(Connection& dst, const Connection& src);
void set_cache_dir(Connection& conn, const char* dir);
// false with LUMO_ERR_INVALID_CHARSET when the set cannot be converted.
bool set_charset(Connection& conn, const char* charset) noexcept;
void set_client(Connection& conn, const char* name, const char* version);
// Splits at the first "@"; false (LUMO_ERR_EMAIL_INVALID) for a missing
// address, a missing "@" and an empty part on either side of it.
bool set_email_address(Connection& conn, const char* address);
// A site's address, port and protocol; LUMO_ERR_INVALID before anything
// changed for a site without address, with an unknown protocol, or an
// HTTP site without query path.
lumo_error_t use_server(Connection& conn, const char* address, uint32_t port, bool is_http,
                        const char* query_path);

}  // namespace lumo

#endif
