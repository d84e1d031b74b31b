// The open link to a server, as the socket and TLS layers see it: the
// descriptor, the TLS session on it when there is one, and the bytes read
// ahead on it. Nothing of settings, cache or proxy.
#ifndef LUMO_CONN_LINK_H
#define LUMO_CONN_LINK_H

#include <cstdint>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "text_lines.h"

// OpenSSL's types, so that only the files that use TLS include its headers.
struct ssl_st;
struct ssl_session_st;
struct x509_store_st;

namespace lumo {

// Frees what OpenSSL handed out (conn_link.cpp).
struct TlsFree {
    void operator()(ssl_st* ssl) const noexcept;
    void operator()(ssl_session_st* session) const noexcept;
    void operator()(x509_store_st* store) const noexcept;
};

// TLS on the open link: while ssl is set, every read and write of the
// link goes through it.
struct TlsState {
    std::unique_ptr<ssl_st, TlsFree> ssl;
    // After a fatal TLS error no close_notify may be sent, and the
    // session is not resumed.
    bool is_broken = false;
};

// What a TLS link leaves for the next one: the session, to be resumed by
// the next link to the same peer (OpenSSL hands it over once the server
// sent it), and the private CA file's store, which costs more to load
// than a resumed handshake.
struct TlsResume {
    std::unique_ptr<ssl_session_st, TlsFree> session;
    // Host, port and trust the session was verified for.
    std::string peer;
    std::unique_ptr<x509_store_st, TlsFree> trust;
    std::string trust_file;
};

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

struct Link {
    SocketFd socket;
    TlsState tls;
    // Bytes received beyond the last line handed out (decrypted, over
    // TLS). They belong to the open link only, so close() drops them.
    LineBuffer read_ahead;
    // Outlives close(): a later link resumes it.
    TlsResume tls_resume;
    // The last receive filled all the room it had: more bytes are likely
    // waiting, so the next one tries the socket before polling it.
    bool is_backlogged = false;

    bool is_open() const noexcept { return socket.is_open(); }
    bool is_secure() const noexcept { return tls.ssl != nullptr; }
    // Ends TLS (with a close_notify unless it broke, which keeps its
    // session resumable), closes the socket and drops what was read ahead.
    void close() noexcept;
};

}  // namespace lumo

#endif
