// The C++ side of the connection, shared by the socket, session, HTTP,
// cache and command layers.
#ifndef LUMO_CONN_INTERNAL_H
#define LUMO_CONN_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <iconv.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ll_internal.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_error.h"
#include "net_linebuf.h"

namespace lumo {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct IconvCloser {
    void operator()(iconv_t cd) const noexcept { iconv_close(cd); }
};
// iconv_t is an opaque pointer; a null Converter means "no conversion",
// which is also what the record and site converters expect as iconv_t 0.
using Converter = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// Opens a conversion, or gives a null Converter when the platform cannot
// convert between the two sets.
inline Converter open_converter(const char* to, const char* from) noexcept {
    iconv_t cd = iconv_open(to, from);
    // Failure is (iconv_t)-1, not null, so test it before Converter owns it.
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return Converter(cd);
}

// An owned socket descriptor; -1 while no link is open.
class SocketFd {
  public:
    SocketFd() = default;
    explicit SocketFd(int fd) noexcept : fd_(fd) {}
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~SocketFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ != -1; }
    // Closes the held descriptor, if any, and takes fd.
    void reset(int fd = -1) noexcept {
        if (fd_ != -1) ::close(fd_);
        fd_ = fd;
    }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

}  // namespace lumo

struct lumo_iconv_s {
    lumo::Converter cd_to_freedb;    // user's set -> UTF-8, for submissions
    lumo::Converter cd_from_freedb;  // UTF-8 -> user's set, for records read
};

namespace lumo {

// Where the server is and how commands reach it.
struct ServerSettings {
    std::string name;
    int32_t port = 0;
    int32_t timeout = 0;  // seconds, for resolving, connecting and each read or write
    std::string path_query;
    std::string path_submit;
    int32_t is_http_enabled = 0;
};

struct ProxySettings {
    int32_t is_enabled = 0;
    std::optional<std::string> server;
    int32_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> auth;  // Base64 of "user:password"
};

// The e-mail address a new connection sends until the user sets one;
// submissions are refused while it is still in place.
constexpr const char* kDefaultUser = "anonymous";
constexpr const char* kDefaultHostname = "localhost";

// The most matches query_data holds (query, album and text search): more
// than any real disc has, and a bound on what a server can make us hold.
constexpr int kMaxMatches = 10000;

// Who the client says it is, in the greeting and in submissions.
struct ClientIdentity {
    std::string cname;
    std::string cversion;
    std::string user;
    std::string hostname;
};

// The open link to the server and the buffers that read from it.
struct Link {
    uint32_t buf_size = 0;
    std::vector<char> line;  // always buf_size bytes; holds the last line read
    SocketFd socket;
    sockaddr_storage peer{};  // the peer last dialled, of any address family
    socklen_t peer_size = 0;
    // Bytes received beyond the last line handed out. They belong to the
    // open link only, so close_link() drops them.
    LineBuffer read_ahead;

    bool is_open() const noexcept { return socket.is_open(); }
};

struct CacheSettings {
    FilePtr fp;  // the cache file being read
    lumo_cache_mode_t mode = CACHE_OFF;
    std::optional<std::string> dir;  // unset: cache operations must fail
    int32_t is_reading = 0;          // lines come from fp instead of the socket
};

}  // namespace lumo

// Every member starts neutral; lumo_new() sets the defaults. Lines come
// from one of two sources: the socket (through the link's read-ahead) or,
// while cache.is_reading is set, cache.fp. Either way the last line lands
// in link.line, so the record reader never needs to know which one fed it.
struct lumo_conn_s {
    lumo_conn_s() = default;
    lumo_conn_s(const lumo_conn_s&) = delete;
    lumo_conn_s& operator=(const lumo_conn_s&) = delete;

    lumo::ServerSettings server;
    lumo::ProxySettings proxy;
    lumo::ClientIdentity client;
    lumo::Link link;
    lumo::CacheSettings cache;
    std::unique_ptr<lumo_iconv_s> charset;
    int32_t is_connected = 0;  // never consulted: the link's socket tells
    lumo_error_t errnum = LUMO_ERR_OK;
    lumo::ListPtr query_data;  // of lumo_disc_t
    lumo::ListPtr sites_data;  // of lumo_site_t
    lumo_search_params_t srch{};
};

namespace lumo {

// Stores the code in errnum and logs its message at the given level.
void record_error(lumo_conn_t* conn, lumo_error_t code,
                  lumo_log_level_t level = LUMO_LOG_ERROR) noexcept;

// Closes the socket if one is open and forgets what was read ahead on it.
// Unlike lumo_disconnect() it neither logs nor touches errnum.
void close_link(lumo_conn_t* conn) noexcept;

// Rebuilds http_proxy_auth as the Base64 of "user:password", a null part
// counting as empty. Throws std::bad_alloc with the old text kept.
void lumo_set_http_proxy_auth(lumo_conn_t* conn, const char* username, const char* password);

// Closes both conversion directions and leaves them unset.
void lumo_close_iconv(lumo_conn_t* conn) noexcept;

}  // namespace lumo

#endif
