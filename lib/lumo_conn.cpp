#include "lumo/lumo_conn.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pwd.h>
#include <unistd.h>

#include "guard.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_site.h"
#include "lumo_conn_internal.h"
#include "lumo_lib_internal.h"
#include "lumo_log_internal.h"
#include "proto_session.h"

extern "C" {

// The lists take untyped destroy callbacks.
static void destroy_disc(void* data) { lumo_disc_destroy(static_cast<lumo_disc_t*>(data)); }

static void destroy_site(void* data) { lumo_site_destroy(static_cast<lumo_site_t*>(data)); }

}  // extern "C"

namespace {

constexpr uint32_t kDefaultBufSize = 1024;
constexpr const char* kDefaultServerName = "gnudb.gnudb.org";
constexpr int32_t kDefaultServerPort = 888;
constexpr int32_t kDefaultTimeoutSeconds = 10;
constexpr const char* kDefaultPathQuery = "/~cddb/cddb.cgi";
constexpr const char* kDefaultPathSubmit = "/~cddb/submit.cgi";
constexpr int32_t kDefaultProxyPort = 8080;
constexpr const char* kDefaultClientName = "liblumo";
constexpr const char* kDefaultClientVersion = "1.3.2";
constexpr const char* kCacheDirName = ".ridazuviz";
constexpr uint32_t kDefaultSearchFields = SEARCH_ARTIST | SEARCH_TITLE;
constexpr uint32_t kAllCategories = 0xffffffffu;
// A line needs room for at least one byte and its terminator.
constexpr unsigned kMinBufSize = 2;
constexpr const char* kUtf8 = "UTF8";

// Runs a setter body on a valid handle. An allocation failure leaves the
// connection as it was and is recorded on it.
template <class F>
void guarded_setter(lumo_conn_t* conn, F&& body) noexcept {
    lumo::guarded_void([&] {
        if (!conn) return;
        try {
            body(*conn);
        } catch (const std::bad_alloc&) {
            lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
        }
    });
}

// As guarded_setter(), for operations with a result: on_error for a null
// handle or any failure, on_out_of_memory after an allocation failure.
template <class R, class F>
R guarded_on(lumo_conn_t* conn, R on_error, R on_out_of_memory, F&& body) noexcept {
    return lumo::guarded<R>(on_error, [&]() -> R {
        if (!conn) return on_error;
        try {
            return body(*conn);
        } catch (const std::bad_alloc&) {
            lumo::record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
            return on_out_of_memory;
        }
    });
}

const char* text_or_empty(const char* text) noexcept { return text ? text : ""; }

std::string encode_proxy_auth(const char* username, const char* password) {
    std::string pair = text_or_empty(username);
    pair += ':';
    pair += text_or_empty(password);
    std::vector<char> encoded(4 * ((pair.size() + 2) / 3) + 1);
    lumo_b64_encode(encoded.data(), pair.c_str());
    return std::string(encoded.data());
}

// The home directory of the running user from the password database, for
// processes started without HOME.
std::optional<std::string> home_from_passwd() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    constexpr std::size_t kScratchLimit = 1 << 20;
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int status = getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found);
        if (status == ERANGE && scratch.size() < kScratchLimit) {
            scratch.resize(scratch.size() * 2);
            continue;
        }
        if (status != 0 || !found || !found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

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

lumo_conn_t* new_connection() {
    liblumo_init();
    std::unique_ptr<lumo_conn_s> conn(new (std::nothrow) lumo_conn_s());
    if (!conn) {
        lumo::log_error_message(LUMO_LOG_CRITICAL, LUMO_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    try {
        conn->link.buf_size = kDefaultBufSize;
        conn->link.line.resize(kDefaultBufSize);
        conn->client.cname = kDefaultClientName;
        conn->client.cversion = kDefaultClientVersion;
        conn->is_connected = 0;
        conn->server.name = kDefaultServerName;
        conn->server.port = kDefaultServerPort;
        conn->server.timeout = kDefaultTimeoutSeconds;
        conn->server.path_query = kDefaultPathQuery;
        conn->server.path_submit = kDefaultPathSubmit;
        conn->server.is_http_enabled = 0;
        conn->proxy.is_enabled = 0;
        conn->proxy.port = kDefaultProxyPort;
        conn->cache.mode = CACHE_ON;
        conn->cache.dir = default_cache_dir();
        conn->cache.is_reading = 0;
        conn->client.user = lumo::kDefaultUser;
        conn->client.hostname = lumo::kDefaultHostname;
        conn->errnum = LUMO_ERR_OK;
        conn->query_data.reset(list_new(destroy_disc));
        conn->sites_data.reset(list_new(destroy_site));
        if (!conn->query_data || !conn->sites_data) throw std::bad_alloc();
        conn->charset = std::make_unique<lumo_iconv_s>();
        conn->srch.fields = kDefaultSearchFields;
        conn->srch.cats = kAllCategories;
    } catch (const std::bad_alloc&) {
        lumo::log_error_message(LUMO_LOG_CRITICAL, LUMO_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return conn.release();
}

// Splits at the first "@"; rejects a missing address, a missing "@" and an
// empty part on either side of it.
bool set_email_address(lumo_conn_s& conn, const char* address) {
    lumo_log(LUMO_LOG_DEBUG, "lumo_set_email_address()");
    const char* at = address ? std::strchr(address, '@') : nullptr;
    if (!at || at == address || at[1] == '\0') {
        lumo::record_error(&conn, LUMO_ERR_EMAIL_INVALID);
        return false;
    }
    std::string user(address, static_cast<std::size_t>(at - address));
    std::string hostname(at + 1);
    conn.client.user = std::move(user);
    conn.client.hostname = std::move(hostname);
    lumo_log(LUMO_LOG_DEBUG, "...user name = '%s'", conn.client.user.c_str());
    lumo_log(LUMO_LOG_DEBUG, "...host name = '%s'", conn.client.hostname.c_str());
    return true;
}

void set_cache_dir(lumo_conn_s& conn, const char* dir) {
    std::optional<std::string> new_dir;
    if (dir[0] == '~') {
        // "~user" is not looked up: the tilde stands for HOME alone.
        if (const char* home = std::getenv("HOME")) new_dir = std::string(home) + (dir + 1);
    } else {
        new_dir = dir;
    }
    conn.cache.dir = std::move(new_dir);
}

int set_charset(lumo_conn_s& conn, const char* charset) noexcept {
    lumo::lumo_close_iconv(&conn);
    // A null name cannot be opened; it fails like an unknown one.
    lumo::Converter to_freedb = charset ? lumo::open_converter(kUtf8, charset) : nullptr;
    if (!to_freedb) {
        conn.errnum = LUMO_ERR_INVALID_CHARSET;
        return 0;
    }
    lumo::Converter from_freedb = lumo::open_converter(charset, kUtf8);
    if (!from_freedb) {
        conn.errnum = LUMO_ERR_INVALID_CHARSET;
        return 0;
    }
    conn.charset->cd_to_freedb = std::move(to_freedb);
    conn.charset->cd_from_freedb = std::move(from_freedb);
    conn.errnum = LUMO_ERR_OK;
    return 1;
}

lumo_error_t set_site(lumo_conn_s& conn, const lumo_site_t* site) {
    const char* address = nullptr;
    uint32_t port = 0;
    lumo_error_t code = lumo_site_get_address(site, &address, &port);
    if (code == LUMO_ERR_OK && !address) code = LUMO_ERR_INVALID;
    if (code != LUMO_ERR_OK) {
        conn.errnum = code;
        return code;
    }
    const int32_t protocol = lumo_site_get_protocol(site);
    if (protocol == PROTO_UNKNOWN) {
        conn.errnum = LUMO_ERR_INVALID;
        return LUMO_ERR_INVALID;
    }
    const char* query_path = nullptr;
    code = lumo_site_get_query_path(site, &query_path);
    if (code == LUMO_ERR_OK && protocol != PROTO_LUMOP && !query_path) code = LUMO_ERR_INVALID;
    if (code != LUMO_ERR_OK) {
        conn.errnum = code;
        return code;
    }
    // Copy everything first so that a failed copy changes nothing.
    std::string server_name(address);
    std::string path = protocol == PROTO_LUMOP ? std::string() : std::string(query_path);
    conn.server.name = std::move(server_name);
    conn.server.port = static_cast<int32_t>(port);
    if (protocol == PROTO_LUMOP) {
        lumo_http_disable(&conn);
    } else {
        lumo_http_enable(&conn);
        conn.server.path_query = std::move(path);
    }
    conn.errnum = LUMO_ERR_OK;
    return LUMO_ERR_OK;
}

void clone_proxy(lumo_conn_s& dst, const lumo_conn_s& src) {
    if (!src.proxy.is_enabled) return;
    std::optional<std::string> server = src.proxy.server;
    std::optional<std::string> auth = src.proxy.auth;
    dst.proxy.server = std::move(server);
    dst.proxy.port = src.proxy.port;
    dst.proxy.auth = std::move(auth);
    lumo_http_proxy_enable(&dst);
}

const lumo_site_t* site_of(const elem_t* elem) noexcept {
    return static_cast<const lumo_site_t*>(element_data(elem));
}

}  // namespace

namespace lumo {

void record_error(lumo_conn_t* conn, lumo_error_t code, lumo_log_level_t level) noexcept {
    conn->errnum = code;
    log_error_message(level, code);
}

void close_link(lumo_conn_t* conn) noexcept {
    conn->link.socket.reset();
    conn->link.read_ahead.clear();
}

void lumo_set_http_proxy_auth(lumo_conn_t* conn, const char* username, const char* password) {
    conn->proxy.auth = encode_proxy_auth(username, password);
}

void lumo_close_iconv(lumo_conn_t* conn) noexcept {
    conn->charset->cd_to_freedb.reset();
    conn->charset->cd_from_freedb.reset();
}

}  // namespace lumo

extern "C" {

lumo_conn_t* lumo_new(void) { return lumo::guarded<lumo_conn_t*>(nullptr, new_connection); }

void lumo_destroy(lumo_conn_t* conn) {
    lumo::guarded_void([&] {
        if (!conn) return;
        lumo::disconnect(conn);
        delete conn;
    });
}

lumo_error_t lumo_errno(const lumo_conn_t* conn) {
    return lumo::guarded(LUMO_ERR_INVALID, [&] { return conn ? conn->errnum : LUMO_ERR_INVALID; });
}

const char* lumo_get_server_name(const lumo_conn_t* conn) {
    return lumo::guarded<const char*>(
        nullptr, [&] { return lumo::getter_text(conn ? conn->server.name.c_str() : nullptr); });
}

void lumo_set_server_name(lumo_conn_t* conn, const char* name) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        if (name) c.server.name = name;
    });
}

unsigned int lumo_get_server_port(const lumo_conn_t* conn) {
    return lumo::guarded(0u, [&] { return conn ? static_cast<unsigned>(conn->server.port) : 0u; });
}

void lumo_set_server_port(lumo_conn_t* conn, int port) {
    guarded_setter(conn, [&](lumo_conn_s& c) { c.server.port = port; });
}

unsigned int lumo_get_timeout(const lumo_conn_t* conn) {
    return lumo::guarded(0u,
                         [&] { return conn ? static_cast<unsigned>(conn->server.timeout) : 0u; });
}

void lumo_set_timeout(lumo_conn_t* conn, unsigned int seconds) {
    // Beyond INT32_MAX the stored value would turn negative: no wait at all.
    constexpr unsigned int kLongest = INT32_MAX;
    guarded_setter(conn, [&](lumo_conn_s& c) {
        c.server.timeout = static_cast<int32_t>(seconds > kLongest ? kLongest : seconds);
    });
}

void lumo_set_buf_size(lumo_conn_t* conn, unsigned int size) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        if (size < kMinBufSize) return;
        std::vector<char> line(size);
        c.link.line.swap(line);
        c.link.buf_size = size;
    });
}

const char* lumo_get_http_path_query(const lumo_conn_t* conn) {
    return lumo::guarded<const char*>(nullptr, [&] {
        return lumo::getter_text(conn ? conn->server.path_query.c_str() : nullptr);
    });
}

void lumo_set_http_path_query(lumo_conn_t* conn, const char* path) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        if (path) c.server.path_query = path;
    });
}

const char* lumo_get_http_path_submit(const lumo_conn_t* conn) {
    return lumo::guarded<const char*>(nullptr, [&] {
        return lumo::getter_text(conn ? conn->server.path_submit.c_str() : nullptr);
    });
}

void lumo_set_http_path_submit(lumo_conn_t* conn, const char* path) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        if (path) c.server.path_submit = path;
    });
}

unsigned int lumo_is_http_enabled(const lumo_conn_t* conn) {
    return lumo::guarded(
        0u, [&] { return conn ? static_cast<unsigned>(conn->server.is_http_enabled) : 0u; });
}

void lumo_http_enable(lumo_conn_t* conn) {
    guarded_setter(conn, [](lumo_conn_s& c) {
        c.server.is_http_enabled = 1;
        c.errnum = LUMO_ERR_OK;
    });
}

void lumo_http_disable(lumo_conn_t* conn) {
    guarded_setter(conn, [](lumo_conn_s& c) {
        c.server.is_http_enabled = 0;
        c.errnum = LUMO_ERR_OK;
    });
}

unsigned int lumo_is_http_proxy_enabled(const lumo_conn_t* conn) {
    return lumo::guarded(0u,
                         [&] { return conn ? static_cast<unsigned>(conn->proxy.is_enabled) : 0u; });
}

void lumo_http_proxy_enable(lumo_conn_t* conn) {
    guarded_setter(conn, [](lumo_conn_s& c) {
        lumo_http_enable(&c);
        c.proxy.is_enabled = 1;
        c.errnum = LUMO_ERR_OK;
    });
}

void lumo_http_proxy_disable(lumo_conn_t* conn) {
    guarded_setter(conn, [](lumo_conn_s& c) {
        c.proxy.is_enabled = 0;
        c.errnum = LUMO_ERR_OK;
    });
}

const char* lumo_get_http_proxy_server_name(const lumo_conn_t* conn) {
    return lumo::guarded<const char*>(nullptr, [&] {
        return conn ? lumo::getter_text(conn->proxy.server)
                    : lumo::getter_text(static_cast<const char*>(nullptr));
    });
}

void lumo_set_http_proxy_server_name(lumo_conn_t* conn, const char* name) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        if (name) c.proxy.server = name;
    });
}

unsigned int lumo_get_http_proxy_server_port(const lumo_conn_t* conn) {
    return lumo::guarded(0u, [&] { return conn ? static_cast<unsigned>(conn->proxy.port) : 0u; });
}

void lumo_set_http_proxy_server_port(lumo_conn_t* conn, int port) {
    guarded_setter(conn, [&](lumo_conn_s& c) { c.proxy.port = port; });
}

const char* lumo_get_http_proxy_username(const lumo_conn_t* conn) {
    return lumo::guarded<const char*>(nullptr, [&] {
        return conn ? lumo::getter_text(conn->proxy.username)
                    : lumo::getter_text(static_cast<const char*>(nullptr));
    });
}

const char* lumo_get_http_proxy_password(const lumo_conn_t* conn) {
    return lumo::guarded<const char*>(nullptr, [&] {
        return conn ? lumo::getter_text(conn->proxy.password)
                    : lumo::getter_text(static_cast<const char*>(nullptr));
    });
}

void lumo_set_http_proxy_username(lumo_conn_t* conn, const char* username) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        std::optional<std::string> stored;
        if (username) stored = username;
        const char* password = c.proxy.password ? c.proxy.password->c_str() : nullptr;
        lumo::lumo_set_http_proxy_auth(&c, username, password);
        c.proxy.username = std::move(stored);
    });
}

void lumo_set_http_proxy_password(lumo_conn_t* conn, const char* password) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        std::optional<std::string> stored;
        if (password) stored = password;
        const char* username = c.proxy.username ? c.proxy.username->c_str() : nullptr;
        lumo::lumo_set_http_proxy_auth(&c, username, password);
        c.proxy.password = std::move(stored);
    });
}

void lumo_set_http_proxy_credentials(lumo_conn_t* conn, const char* username,
                                     const char* password) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        lumo::lumo_set_http_proxy_auth(&c, username, password);
        c.proxy.username.reset();
        c.proxy.password.reset();
    });
}

void lumo_clone_proxy(lumo_conn_t* dst, const lumo_conn_t* src) {
    guarded_setter(dst, [&](lumo_conn_s& d) {
        if (src) clone_proxy(d, *src);
    });
}

lumo_cache_mode_t lumo_cache_mode(const lumo_conn_t* conn) {
    return lumo::guarded(CACHE_OFF, [&] { return conn ? conn->cache.mode : CACHE_OFF; });
}

void lumo_cache_enable(lumo_conn_t* conn) {
    guarded_setter(conn, [](lumo_conn_s& c) { c.cache.mode = CACHE_ON; });
}

void lumo_cache_only(lumo_conn_t* conn) {
    guarded_setter(conn, [](lumo_conn_s& c) { c.cache.mode = CACHE_ONLY; });
}

void lumo_cache_disable(lumo_conn_t* conn) {
    guarded_setter(conn, [](lumo_conn_s& c) { c.cache.mode = CACHE_OFF; });
}

const char* lumo_cache_get_dir(const lumo_conn_t* conn) {
    return lumo::guarded<const char*>(nullptr, [&]() -> const char* {
        return conn && conn->cache.dir ? conn->cache.dir->c_str() : nullptr;
    });
}

int lumo_cache_set_dir(lumo_conn_t* conn, const char* dir) {
    return guarded_on(conn, 1, 1, [&](lumo_conn_s& c) {
        lumo_log(LUMO_LOG_DEBUG, "lumo_cache_set_dir()");
        if (dir) set_cache_dir(c, dir);
        return 1;
    });
}

int lumo_set_charset(lumo_conn_t* conn, const char* charset) {
    return guarded_on(conn, 0, 0, [&](lumo_conn_s& c) { return set_charset(c, charset); });
}

void lumo_set_client(lumo_conn_t* conn, const char* name, const char* version) {
    guarded_setter(conn, [&](lumo_conn_s& c) {
        if (!name || !version) return;
        std::string new_name(name);
        std::string new_version(version);
        c.client.cname = std::move(new_name);
        c.client.cversion = std::move(new_version);
    });
}

int lumo_set_email_address(lumo_conn_t* conn, const char* address) {
    return guarded_on(conn, 0, 0,
                      [&](lumo_conn_s& c) { return set_email_address(c, address) ? 1 : 0; });
}

void lumo_search_set_fields(lumo_conn_t* conn, unsigned int fields) {
    guarded_setter(conn, [&](lumo_conn_s& c) { c.srch.fields = fields; });
}

void lumo_search_set_categories(lumo_conn_t* conn, unsigned int cats) {
    guarded_setter(conn, [&](lumo_conn_s& c) { c.srch.cats = cats; });
}

lumo_error_t lumo_set_site(lumo_conn_t* conn, const lumo_site_t* site) {
    return guarded_on(conn, LUMO_ERR_INVALID, LUMO_ERR_OUT_OF_MEMORY,
                      [&](lumo_conn_s& c) { return set_site(c, site); });
}

const lumo_site_t* lumo_first_site(lumo_conn_t* conn) {
    return lumo::guarded<const lumo_site_t*>(nullptr, [&]() -> const lumo_site_t* {
        return conn ? site_of(list_first(conn->sites_data.get())) : nullptr;
    });
}

const lumo_site_t* lumo_next_site(lumo_conn_t* conn) {
    return lumo::guarded<const lumo_site_t*>(nullptr, [&]() -> const lumo_site_t* {
        return conn ? site_of(list_next(conn->sites_data.get())) : nullptr;
    });
}

}  // extern "C"
