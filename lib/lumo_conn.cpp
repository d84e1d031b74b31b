// The C boundary of lumo_conn.h: argument checks and forwards.
#include "lumo/lumo_conn.h"

#include "cmd_conn.h"
#include "lumo_guard.h"
#include "record_site.h"

namespace {

// Ports and the timeout are held as signed values but returned unsigned. A stored -1 comes back as
// 4294967295 where unsigned has 32 bits.
unsigned as_unsigned(int32_t value) noexcept { return static_cast<unsigned>(value); }

}  // namespace

extern "C" {

lumo_conn_t* lumo_new(void) {
    return lumo::guarded<lumo_conn_t*>(nullptr, [] {
        // Start-up comes before the connection is made. liblumo_init() itself calls lumo_new() for
        // the search connection; its is_starting flag lets that nested call return at once instead
        // of waiting for its own lock.
        lumo::start_up();
        return lumo::new_connection();
    });
}

void lumo_destroy(lumo_conn_t* conn) {
    // The guard is not given conn, because the connection is being destroyed and can't take an
    // error any more.
    lumo::guarded(lumo::kNoResult, [&] {
        if (conn) lumo::destroy_connection(conn);
    });
}

// A null connection reads as an error, so it can't be mistaken for success.
lumo_error_t lumo_errno(const lumo_conn_t* conn) { return conn ? conn->errnum : LUMO_ERR_INVALID; }

const char* lumo_error_detail(const lumo_conn_t* conn) {
    // Null conn gives "" whatever LUMO_F_EMPTY_STR says; the text getters below give null unless
    // that flag is set.
    return conn ? lumo::error_detail(*conn) : "";
}

const char* lumo_get_server_name(const lumo_conn_t* conn) {
    // The pointer leads into the connection's own string: it holds until the name is set again or
    // the connection is destroyed, and callers must not free it.
    return lumo::getter_text(conn ? conn->server.name.c_str() : nullptr);
}

void lumo_set_server_name(lumo_conn_t* conn, const char* name) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        // A null name keeps the current one. The assignment may allocate and throw, which is why
        // this setter is guarded while those storing plain numbers are not.
        if (conn && name) conn->server.name = name;
    });
}

unsigned int lumo_get_server_port(const lumo_conn_t* conn) {
    return conn ? as_unsigned(conn->server.port) : 0u;
}

void lumo_set_server_port(lumo_conn_t* conn, int port) {
    // Stores the number alone: errnum and an open link are left as they are.
    if (conn) conn->server.port = port;
}

unsigned int lumo_get_timeout(const lumo_conn_t* conn) {
    return conn ? as_unsigned(conn->server.timeout) : 0u;
}

void lumo_set_timeout(lumo_conn_t* conn, unsigned int seconds) {
    if (conn) lumo::set_timeout(*conn, seconds);
}

unsigned int lumo_get_command_timeout(const lumo_conn_t* conn) {
    // Already held as unsigned, so it needs no conversion.
    return conn ? conn->server.command_timeout : 0u;
}

void lumo_set_command_timeout(lumo_conn_t* conn, unsigned int seconds) {
    if (conn) conn->server.command_timeout = seconds;
}

void lumo_set_buf_size(lumo_conn_t* conn, unsigned int size) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        if (conn) lumo::set_buf_size(*conn, size);
    });
}

const char* lumo_get_http_path_query(const lumo_conn_t* conn) {
    return lumo::getter_text(conn ? conn->server.path_query.c_str() : nullptr);
}

void lumo_set_http_path_query(lumo_conn_t* conn, const char* path) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        if (conn && path) conn->server.path_query = path;
    });
}

const char* lumo_get_http_path_submit(const lumo_conn_t* conn) {
    return lumo::getter_text(conn ? conn->server.path_submit.c_str() : nullptr);
}

void lumo_set_http_path_submit(lumo_conn_t* conn, const char* path) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        if (conn && path) conn->server.path_submit = path;
    });
}

unsigned int lumo_is_http_enabled(const lumo_conn_t* conn) {
    return conn && conn->server.is_http_enabled ? 1u : 0u;
}

void lumo_http_enable(lumo_conn_t* conn) {
    if (!conn) return;
    // Switches the mode only; port and paths stay as they were. That is why liblumo_init() sets
    // port 80 and the query path itself after this call.
    conn->server.is_http_enabled = true;
    conn->errnum = LUMO_ERR_OK;
}

void lumo_http_disable(lumo_conn_t* conn) {
    if (conn) lumo::disable_http(*conn);
}

unsigned int lumo_is_https_enabled(const lumo_conn_t* conn) {
    return conn && conn->server.is_https_enabled ? 1u : 0u;
}

void lumo_https_enable(lumo_conn_t* conn) {
    if (conn) lumo::enable_https(*conn);
}

void lumo_https_disable(lumo_conn_t* conn) {
    if (!conn) return;
    // HTTP mode and the port are not touched, so a port chosen for HTTPS remains until the caller
    // changes it.
    conn->server.is_https_enabled = false;
    conn->errnum = LUMO_ERR_OK;
}

void lumo_set_ca_file(lumo_conn_t* conn, const char* path) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        // A null path is passed on to set_ca_file(), whereas the setters of names and HTTP paths
        // ignore null.
        if (conn) lumo::set_ca_file(*conn, path);
    });
}

unsigned int lumo_is_http_proxy_enabled(const lumo_conn_t* conn) {
    return conn && conn->proxy.is_enabled ? 1u : 0u;
}

void lumo_http_proxy_enable(lumo_conn_t* conn) {
    if (conn) lumo::enable_proxy(*conn);
}

void lumo_http_proxy_disable(lumo_conn_t* conn) {
    if (!conn) return;
    // Server, port and credentials stay stored while the proxy is off.
    conn->proxy.is_enabled = false;
    conn->errnum = LUMO_ERR_OK;
}

const char* lumo_get_http_proxy_server_name(const lumo_conn_t* conn) {
    // A null conn is answered like an unset text: null, or "" once LUMO_F_EMPTY_STR is set.
    return conn ? lumo::getter_text(conn->proxy.server) : lumo::getter_text(nullptr);
}

void lumo_set_http_proxy_server_name(lumo_conn_t* conn, const char* name) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        if (conn && name) conn->proxy.server = name;
    });
}

unsigned int lumo_get_http_proxy_server_port(const lumo_conn_t* conn) {
    return conn ? as_unsigned(conn->proxy.port) : 0u;
}

void lumo_set_http_proxy_server_port(lumo_conn_t* conn, int port) {
    if (conn) conn->proxy.port = port;
}

const char* lumo_get_http_proxy_username(const lumo_conn_t* conn) {
    return conn ? lumo::getter_text(conn->proxy.username) : lumo::getter_text(nullptr);
}

const char* lumo_get_http_proxy_password(const lumo_conn_t* conn) {
    return conn ? lumo::getter_text(conn->proxy.password) : lumo::getter_text(nullptr);
}

void lumo_set_http_proxy_username(lumo_conn_t* conn, const char* username) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        // Null is not filtered out here; set_proxy_username() decides what it means. The password
        // and the combined setter work the same way.
        if (conn) lumo::set_proxy_username(*conn, username);
    });
}

void lumo_set_http_proxy_password(lumo_conn_t* conn, const char* password) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        if (conn) lumo::set_proxy_password(*conn, password);
    });
}

void lumo_set_http_proxy_credentials(lumo_conn_t* conn, const char* username,
                                     const char* password) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        if (conn) lumo::set_proxy_credentials(*conn, username, password);
    });
}

void lumo_clone_proxy(lumo_conn_t* dst, const lumo_conn_t* src) {
    // Errors go to dst, since src is const and only read.
    lumo::guarded(lumo::kNoResult, dst, [&] {
        if (dst && src) lumo::clone_proxy(*dst, *src);
    });
}

lumo_cache_mode_t lumo_cache_mode(const lumo_conn_t* conn) {
    return conn ? conn->cache.mode : CACHE_OFF;
}

void lumo_cache_enable(lumo_conn_t* conn) {
    // This and the next two setters overwrite one mode, so the last call wins. The cache directory
    // is not changed by any of them.
    if (conn) conn->cache.mode = CACHE_ON;
}

void lumo_cache_only(lumo_conn_t* conn) {
    if (conn) conn->cache.mode = CACHE_ONLY;
}

void lumo_cache_disable(lumo_conn_t* conn) {
    if (conn) conn->cache.mode = CACHE_OFF;
}

const char* lumo_cache_get_dir(const lumo_conn_t* conn) {
    // Bypasses getter_text(), so an unset directory is null even with LUMO_F_EMPTY_STR set.
    return conn && conn->cache.dir ? conn->cache.dir->c_str() : nullptr;
}

int lumo_cache_set_dir(lumo_conn_t* conn, const char* dir) {
    return lumo::guarded(1, conn, [&] {
        lumo::log(LUMO_LOG_DEBUG, "lumo_cache_set_dir()");
        if (conn && dir) lumo::set_cache_dir(*conn, dir);
        // The result is 1 on every path, the guard's fallback and null arguments included, so it
        // doesn't tell whether dir was taken.
        return 1;
    });
}

int lumo_set_charset(lumo_conn_t* conn, const char* charset) {
    // The condition groups as (conn && set_charset()), so a null conn gives 0 without the call.
    return conn && lumo::set_charset(*conn, charset) ? 1 : 0;
}

void lumo_set_client(lumo_conn_t* conn, const char* name, const char* version) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        if (conn) lumo::set_client(*conn, name, version);
    });
}

int lumo_set_email_address(lumo_conn_t* conn, const char* address) {
    return lumo::guarded(0, conn,
                         [&] { return conn && lumo::set_email_address(*conn, address) ? 1 : 0; });
}

void lumo_search_set_fields(lumo_conn_t* conn, unsigned int fields) {
    // Replaces the whole value instead of adding to it; a caller who wants to keep earlier fields
    // must pass them again. The categories below behave alike.
    if (conn) conn->srch.fields = fields;
}

void lumo_search_set_categories(lumo_conn_t* conn, unsigned int cats) {
    if (conn) conn->srch.cats = cats;
}

lumo_error_t lumo_set_site(lumo_conn_t* conn, const lumo_site_t* site) {
    return lumo::guarded(LUMO_ERR_OUT_OF_MEMORY, conn, [&] {
        if (!conn) return LUMO_ERR_INVALID;
        if (!site) {
            // The code is stored as well as returned, so that a later lumo_errno() agrees with the
            // result. With a null conn only the return value can carry it.
            lumo::store_error(conn, LUMO_ERR_INVALID);
            return LUMO_ERR_INVALID;
        }
        return lumo::use_site(*conn, *site);
    });
}

const lumo_site_t* lumo_first_site(lumo_conn_t* conn) {
    // Callers pass no position, so the walk's state belongs to the connection and one connection
    // serves one walk at a time.
    return conn ? lumo::first_site(*conn) : nullptr;
}

const lumo_site_t* lumo_next_site(lumo_conn_t* conn) {
    return conn ? lumo::next_site(*conn) : nullptr;
}

}  // extern "C"
