/*
 * Fills a Connection with its defaults, changes its settings and keeps its last failure as a code
 * plus a short text. Setters that copy strings build the copies in locals first and move them in
 * afterwards, so running out of memory leaves the old settings standing. Failures pass through
 * store_error(), which fills errnum and error_detail together; the record_ functions add a log
 * message on top. Several setters report success by resetting errnum alone, and error_detail()
 * then hides the text left behind. No socket is opened here: the server, proxy and timeout values
 * are stored for the code that connects.
 */
#include "conn_core.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "text_base64.h"
#include "text_flags.h"
#include "text_lines.h"

namespace lumo {
namespace {

constexpr const char* kDefaultServerName = "gnudb.gnudb.org";
constexpr int32_t kDefaultServerPort = 888;
constexpr int32_t kDefaultTimeoutSeconds = 10;
constexpr uint32_t kDefaultCommandTimeoutSeconds = 60;
constexpr const char* kDefaultPathQuery = "/~cddb/cddb.cgi";
constexpr const char* kDefaultPathSubmit = "/~cddb/submit.cgi";
constexpr int32_t kDefaultProxyPort = 8080;
constexpr const char* kDefaultClientName = "liblumo";
constexpr const char* kDefaultClientVersion = "1.3.2";
constexpr const char* kCacheDirName = ".ridazuviz";
constexpr uint32_t kDefaultSearchFields = SEARCH_ARTIST | SEARCH_TITLE;
// All 32 bits set, so no category bit is left out of a search.
constexpr uint32_t kAllCategories = 0xffffffffu;
// A line needs room for at least one byte and its terminator.
constexpr unsigned kMinBufSize = 2;
constexpr const char* kUtf8 = "UTF8";

const char* text_or_empty(const char* text) noexcept { return text ? text : ""; }

// The home directory of the running user from the password database, for
// processes started without HOME.
std::optional<std::string> home_from_passwd() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system names no size, hence the fallback to 1024 bytes.
    std::vector<char> scratch(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    constexpr std::size_t kScratchLimit = 1 << 20;
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int status = getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup runs again.
        // From 1024 bytes that makes at most ten doublings, up to 1048576; an ERANGE at that size
        // falls through to the failure return below, which keeps the loop finite.
        if (status == ERANGE && scratch.size() < kScratchLimit) {
            scratch.resize(scratch.size() * 2);
            continue;
        }
        // A user without an entry gives status 0 with found null, so both need testing.
        if (status != 0 || !found || !found->pw_dir) return std::nullopt;
        // pw_dir points into scratch, which dies on return, so the text is copied out.
        return std::string(found->pw_dir);
    }
}

// HOME wins whenever it is set, even if empty; the password database is asked only when it is
// missing. HOME=/home/u gives "/home/u/.ridazuviz". The directory is neither created nor checked
// here.
std::optional<std::string> default_cache_dir() {
    std::optional<std::string> home;
    if (const char* env = std::getenv("HOME")) {
        home = env;
    } else {
        home = home_from_passwd();
    }
    if (!home) return std::nullopt;
    return *home + "/" + kCacheDirName;
}

}  // namespace

void set_defaults(Connection& conn) {
    conn.buf_size = kDefaultBufSize;
    // Must stay as long as buf_size says; set_buf_size() changes the two together as well.
    conn.line.assign(kDefaultBufSize, '\0');
    conn.client.cname = kDefaultClientName;
    conn.client.cversion = kDefaultClientVersion;
    conn.client.user = kDefaultUser;
    conn.client.hostname = kDefaultHostname;
    conn.server.name = kDefaultServerName;
    conn.server.port = kDefaultServerPort;
    conn.server.timeout = kDefaultTimeoutSeconds;
    conn.server.command_timeout = kDefaultCommandTimeoutSeconds;
    conn.server.path_query = kDefaultPathQuery;
    conn.server.path_submit = kDefaultPathSubmit;
    conn.server.is_http_enabled = false;
    conn.server.is_https_enabled = false;
    conn.proxy.is_enabled = false;
    conn.proxy.port = kDefaultProxyPort;
    conn.cache.mode = CACHE_ON;
    // Stays unset when no home directory is found, although the mode above is on.
    conn.cache.dir = default_cache_dir();
    conn.srch.fields = kDefaultSearchFields;
    conn.srch.cats = kAllCategories;
    conn.errnum = LUMO_ERR_OK;
}

// The detail goes into the fixed array inside the connection, so an out-of-memory failure can
// itself be recorded.
void store_error(Connection* conn, lumo_error_t code, std::string_view detail) noexcept {
    conn->errnum = code;
    printable_text(detail, conn->error_detail, sizeof conn->error_detail);
}

void record_error(Connection* conn, lumo_error_t code, lumo_log_level_t level) noexcept {
    store_error(conn, code);
    log_error_message(level, code);
}

void record_error(Connection* conn, lumo_error_t code, lumo_log_level_t level,
                  std::string_view detail) noexcept {
    store_error(conn, code, detail);
    // The log gets the message of the code; the detail is kept in the connection alone.
    log_error_message(level, code);
}

void record_error_fmt(Connection* conn, lumo_error_t code, lumo_log_level_t level,
                      const char* format, ...) noexcept {
    // Room for a host name of 255 bytes and more; the detail is cut anyway.
    char detail[512];
    va_list ap;
    va_start(ap, format);
    const int length = std::vsnprintf(detail, sizeof detail, format, ap);
    va_end(ap);
    // A negative length means formatting failed and the buffer cannot be relied on, so an empty
    // detail is stored. Longer text is cut twice: to 511 bytes here, then to kMaxDetailBytes when
    // stored.
    record_error(conn, code, level, length < 0 ? std::string_view() : std::string_view(detail));
}

// Success often resets errnum without clearing the text, so the code decides whether the text
// still counts.
const char* error_detail(const Connection& conn) noexcept {
    return conn.errnum == LUMO_ERR_OK ? "" : conn.error_detail;
}

void copy_error(Connection* to, const Connection& from) noexcept {
    // memcpy() must not be given overlapping memory, which copying onto itself would do.
    if (to == &from) return;
    to->errnum = from.errnum;
    std::memcpy(to->error_detail, from.error_detail, sizeof to->error_detail);
}

// The host pointer is borrowed from conn and goes stale once that name is changed or conn is
// destroyed.
Peer link_peer(const Connection& conn) noexcept {
    if (conn.proxy.is_enabled) {
        return {conn.proxy.server ? conn.proxy.server->c_str() : nullptr, conn.proxy.port};
    }
    return {conn.server.name.c_str(), conn.server.port};
}

void record_read_failure(Connection* conn, lumo_error_t code, const Line& line) noexcept {
    const Peer peer = link_peer(*conn);
    // A proxy without a name gives a null host, which "%s" must not receive.
    const char* host = peer.host ? peer.host : "";
    const int port = static_cast<int>(peer.port);
    // The end of the stream is tested first; line.error is consulted only for the other kinds.
    if (line.kind == Line::Kind::kEnd) {
        record_error_fmt(conn, code, LUMO_LOG_ERROR, "%s port %d closed the connection", host,
                         port);
    } else if (line.error == ETIMEDOUT) {
        record_error_fmt(conn, code, LUMO_LOG_ERROR, "no answer from %s port %d within %d s", host,
                         port, static_cast<int>(conn->server.timeout));
    } else if (line.error == ENOTCONN) {
        // A reader before closed the link: a head too long or cut short.
        record_error_fmt(conn, code, LUMO_LOG_ERROR,
                         "the link to %s port %d closed before the answer", host, port);
    } else {
        char reason[128];
        record_error_fmt(conn, code, LUMO_LOG_ERROR, "read from %s port %d: %s", host, port,
                         system_error_text(line.error, reason, sizeof reason));
    }
}

void close_link(Connection* conn) noexcept { conn->link.close(); }

// Sizes 0 and 1 are ignored without an error, while one above LUMO_MAX_BUF_SIZE is recorded as
// invalid; both keep the old buffer.
void set_buf_size(Connection& conn, unsigned size) {
    if (size < kMinBufSize) return;
    if (size > LUMO_MAX_BUF_SIZE) {
        record_error(&conn, LUMO_ERR_INVALID);
        return;
    }
    // Allocated before anything changes, so a throw leaves buffer and size matching. The new
    // buffer is zeroed: the last line read is not carried over.
    std::vector<char> line(size);
    conn.line.swap(line);
    conn.buf_size = size;
}

void set_timeout(Connection& conn, unsigned seconds) noexcept {
    // Beyond INT32_MAX the stored value would turn negative: no wait at all.
    constexpr unsigned kLongest = INT32_MAX;
    conn.server.timeout = static_cast<int32_t>(seconds > kLongest ? kLongest : seconds);
}

// Changes auth alone; the stored user name and password are the callers' business. "user" and "pw"
// are joined as "user:pw" and become "dXNlcjpwdw==".
void set_proxy_auth(Connection& conn, const char* username, const char* password) {
    std::string pair = text_or_empty(username);
    pair += ':';
    pair += text_or_empty(password);
    std::vector<char> encoded(base64_size(pair.size()));
    base64_encode(encoded.data(), pair);
    conn.proxy.auth = std::string(encoded.data());
}

// Pairs the new name with the password already stored, so name and password may be set in either
// order: after the name alone auth encodes "u:", after the password "u:p".
void set_proxy_username(Connection& conn, const char* username) {
    std::optional<std::string> stored;
    if (username) stored = username;
    const char* password = conn.proxy.password ? conn.proxy.password->c_str() : nullptr;
    set_proxy_auth(conn, username, password);
    // Comes last because a move cannot fail: if building auth throws, name and auth still agree.
    conn.proxy.username = std::move(stored);
}

// The mirror of set_proxy_username(), with the same order of steps.
void set_proxy_password(Connection& conn, const char* password) {
    std::optional<std::string> stored;
    if (password) stored = password;
    const char* username = conn.proxy.username ? conn.proxy.username->c_str() : nullptr;
    set_proxy_auth(conn, username, password);
    conn.proxy.password = std::move(stored);
}

// Leaves the pair in auth alone. With the separate parts cleared, a later set_proxy_username()
// pairs its name with an empty password, not with the one given here.
void set_proxy_credentials(Connection& conn, const char* username, const char* password) {
    set_proxy_auth(conn, username, password);
    conn.proxy.username.reset();
    conn.proxy.password.reset();
}

void enable_proxy(Connection& conn) noexcept {
    // A proxy speaks HTTP, so the commands must too.
    conn.server.is_http_enabled = true;
    conn.proxy.is_enabled = true;
    conn.errnum = LUMO_ERR_OK;
}

void enable_https(Connection& conn) noexcept {
    // HTTPS is kept as an addition to HTTP, so both flags go on here and both go off in
    // disable_http().
    conn.server.is_http_enabled = true;
    conn.server.is_https_enabled = true;
    conn.errnum = LUMO_ERR_OK;
}

void disable_http(Connection& conn) noexcept {
    conn.server.is_http_enabled = false;
    conn.server.is_https_enabled = false;
    conn.errnum = LUMO_ERR_OK;
}

// The path is only stored, so a missing or unreadable file does not show here.
void set_ca_file(Connection& conn, const char* path) {
    std::optional<std::string> file;
    if (path) file = path;
    conn.server.ca_file = std::move(file);
    // The file is read again, whatever was loaded from it before.
    conn.link.tls_resume.session.reset();
    conn.link.tls_resume.trust.reset();
}

void clone_proxy(Connection& dst, const Connection& src) {
    // A source without an active proxy leaves dst as it is, including a proxy dst already uses.
    if (!src.proxy.is_enabled) return;
    std::optional<std::string> server = src.proxy.server;
    // Credentials travel in their encoded form; the separate user name and password of dst are not
    // touched.
    std::optional<std::string> auth = src.proxy.auth;
    dst.proxy.server = std::move(server);
    dst.proxy.port = src.proxy.port;
    dst.proxy.auth = std::move(auth);
    enable_proxy(dst);
}

// dir must not be null, as its first byte is read at once. With HOME=/home/u, "~/cd" becomes
// "/home/u/cd"; with HOME unset, a path starting with a tilde leaves the directory unset.
void set_cache_dir(Connection& conn, const char* dir) {
    std::optional<std::string> new_dir;
    if (dir[0] == '~') {
        // "~user" is not looked up: the tilde stands for HOME alone.
        if (const char* home = std::getenv("HOME")) new_dir = std::string(home) + (dir + 1);
    } else {
        new_dir = dir;
    }
    conn.cache.dir = std::move(new_dir);
}

// The old converters go first, so a failure leaves the connection with none rather than with the
// previous set.
bool set_charset(Connection& conn, const char* charset) noexcept {
    conn.charset.cd_to_freedb.reset();
    conn.charset.cd_from_freedb.reset();
    // A null name cannot be opened; it fails like an unknown one.
    Converter to_freedb = charset ? open_converter(kUtf8, charset) : nullptr;
    // Opened only if the first direction worked, and both are stored together, so a connection
    // never holds just one of them.
    Converter from_freedb = to_freedb ? open_converter(charset, kUtf8) : nullptr;
    if (!from_freedb) {
        store_error(&conn, LUMO_ERR_INVALID_CHARSET);
        return false;
    }
    conn.charset.cd_to_freedb = std::move(to_freedb);
    conn.charset.cd_from_freedb = std::move(from_freedb);
    conn.errnum = LUMO_ERR_OK;
    return true;
}

void set_client(Connection& conn, const char* name, const char* version) {
    // One missing value rejects the pair: the old name and version both stay, and errnum is not
    // changed.
    if (!name || !version) return;
    std::string new_name(name);
    std::string new_version(version);
    conn.client.cname = std::move(new_name);
    conn.client.cversion = std::move(new_version);
}

bool set_email_address(Connection& conn, const char* address) {
    log(LUMO_LOG_DEBUG, "lumo_set_email_address()");
    const char* at = address ? std::strchr(address, '@') : nullptr;
    // The greeting sends user and host as two space-separated values.
    if (!at || at == address || at[1] == '\0' || has_control_byte(address) ||
        std::strchr(address, ' ')) {
        record_error(&conn, LUMO_ERR_EMAIL_INVALID);
        return false;
    }
    std::string user(address, static_cast<std::size_t>(at - address));
    std::string hostname(at + 1);
    conn.client.user = std::move(user);
    conn.client.hostname = std::move(hostname);
    log(LUMO_LOG_DEBUG, "...user name = '%s'", conn.client.user.c_str());
    log(LUMO_LOG_DEBUG, "...host name = '%s'", conn.client.hostname.c_str());
    return true;
}

// Rejected arguments are stored as an error but not logged, and the previous server stays in use.
lumo_error_t use_server(Connection& conn, const char* address, uint32_t port, bool is_http,
                        const char* query_path) {
    if (!address || (is_http && !query_path)) {
        store_error(&conn, LUMO_ERR_INVALID);
        return LUMO_ERR_INVALID;
    }
    // Copy everything first so that a failed copy changes nothing.
    std::string server_name(address);
    std::string path = is_http ? std::string(query_path) : std::string();
    conn.server.name = std::move(server_name);
    conn.server.port = static_cast<int32_t>(port);
    conn.server.is_http_enabled = is_http;
    // A text-protocol site has no TLS form; an HTTP site keeps HTTPS as
    // set, so that choosing one never falls back to plain HTTP.
    if (!is_http) conn.server.is_https_enabled = false;
    // A text-protocol server keeps the query path set before; path_submit is left alone in both
    // cases.
    if (is_http) conn.server.path_query = std::move(path);
    conn.errnum = LUMO_ERR_OK;
    return LUMO_ERR_OK;
}

}  // namespace lumo
