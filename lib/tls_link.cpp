#include "tls_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "log.h"

namespace lumo {
namespace {

thread_local TlsHandshakes handshakes;

bool debug_wanted() noexcept { return log_wanted(LUMO_LOG_DEBUG); }

int clamp_to_int(std::size_t size) noexcept {
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// The transport under TLS: the link's descriptor through the socket
// layer's single calls, so that sends never raise SIGPIPE and are counted
// like plain ones. The BIO's data is the link's SocketFd, which outlives
// the TLS session (Link::close() frees that first).
int socket_of(BIO* bio) noexcept { return static_cast<SocketFd*>(BIO_get_data(bio))->get(); }

bool is_retry(int error) noexcept {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const long sent = send_once(socket_of(bio), data, static_cast<std::size_t>(size));
    if (sent >= 0) return static_cast<int>(sent);
    if (is_retry(errno)) BIO_set_retry_write(bio);
    return -1;
}

int bio_read(BIO* bio, char* space, int room) {
    BIO_clear_retry_flags(bio);
    const long got = receive_once(socket_of(bio), space, static_cast<std::size_t>(room));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return 0;
    }
    if (is_retry(errno)) BIO_set_retry_read(bio);
    return -1;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

// The server's new session (after a TLS 1.2 handshake, or each TLS 1.3
// ticket) replaces the one kept for the next link; 1 keeps the reference.
int keep_session(SSL* ssl, SSL_SESSION* session) {
    auto* resume = static_cast<TlsResume*>(SSL_get_app_data(ssl));
    if (!resume || !SSL_SESSION_is_resumable(session)) return 0;
    resume->session.reset(session);
    return 1;
}

// One client context and one BIO method for the whole process, made on
// first use under a lock and never changed afterwards; OpenSSL 3 lets
// any number of threads make links from a context that is only read.
// Per connection, every context would parse the system's trust store
// again; a private CA goes into the link's own store instead.
struct Shared {
    SSL_CTX* context = nullptr;
    BIO_METHOD* method = nullptr;
};

bool make_shared(Shared& made) {
    made.method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumo link");
    if (!made.method || !BIO_meth_set_write(made.method, bio_write) ||
        !BIO_meth_set_read(made.method, bio_read) || !BIO_meth_set_ctrl(made.method, bio_ctrl)) {
        return false;
    }
    made.context = SSL_CTX_new(TLS_client_method());
    if (!made.context) return false;
    SSL_CTX* context = made.context;
    if (!SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION)) return false;
    // Without a trust store every certificate fails, which is still safe.
    if (!SSL_CTX_set_default_verify_paths(context)) {
        log(LUMO_LOG_WARN, "the system's trust store cannot be loaded");
        ERR_clear_error();
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // An HTTP/1.0 reply ends when the server closes, and many servers
    // close without close_notify; a list or record still shows a cut by
    // its missing "." line.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Sessions are kept by each link (keep_session), not in the context.
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, keep_session);
    return true;
}

const Shared* shared_tls() {
    static std::mutex lock;
    static Shared made;
    std::lock_guard<std::mutex> hold(lock);
    if (made.context) return &made;
    if (make_shared(made)) return &made;
    // A failed start (out of memory) is tried again by the next link.
    SSL_CTX_free(made.context);
    BIO_meth_free(made.method);
    made = Shared();
    return nullptr;
}

// The reason of the first error OpenSSL queued, or fallback.
std::string openssl_reason(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string bare_host(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
}

bool is_ip_literal(const std::string& host) noexcept {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string peer_key(const std::string& host, const TlsPeer& peer) {
    std::string key = host + " " + std::to_string(peer.port);
    key += peer.ca_file ? " file " + *peer.ca_file : " system";
    return key;
}

using SslPtr = std::unique_ptr<SSL, TlsFree>;

// The store of the CA file, loaded by the first link that needs it.
X509_STORE* private_trust(TlsResume& kept, const std::string& file, std::string& detail) {
    if (kept.trust && kept.trust_file == file) return kept.trust.get();
    kept.trust.reset();
    std::unique_ptr<X509_STORE, TlsFree> store(X509_STORE_new());
    if (!store || !X509_STORE_load_file(store.get(), file.c_str())) {
        detail = "cannot load CA file '" + file + "': " + openssl_reason("out of memory");
        return nullptr;
    }
    kept.trust_file = file;
    kept.trust = std::move(store);
    return kept.trust.get();
}

// The trust and the name the peer's certificate must show.
bool set_trust(SSL* ssl, TlsResume& kept, const std::string& host, const TlsPeer& peer,
               std::string& detail) {
    if (peer.ca_file) {
        X509_STORE* store = private_trust(kept, *peer.ca_file, detail);
        if (!store) return false;
        if (!SSL_set1_verify_cert_store(ssl, store)) {
            detail = "cannot set up TLS: " + openssl_reason("out of memory");
            return false;
        }
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(host)) {
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) {
            detail = "cannot check the address " + host;
            return false;
        }
        return true;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) ||
        !SSL_set_tlsext_host_name(ssl, host.c_str())) {
        detail = "cannot check the name " + host;
        return false;
    }
    return true;
}

// Why SSL_connect() failed with error.
std::string handshake_failure(SSL* ssl, int error) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return "the server closed the link during the TLS handshake";
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return errno != 0 ? std::string("TLS handshake: ") + std::strerror(errno)
                          : "the server closed the link during the TLS handshake";
    }
    return "TLS handshake failed: " + openssl_reason("unknown reason");
}

// Waits for what OpenSSL asked for; false with errno on time-out.
bool wait_for(const Link& link, int error, Deadline& deadline) noexcept {
    return wait_ready(link.socket.get(), error == SSL_ERROR_WANT_WRITE, deadline);
}

bool is_wait(int error) noexcept {
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// One read through TLS into space: the bytes read, 0 at the end of the
// input, -1 on a time-out or failure.
long tls_receive(Link& link, char* space, std::size_t room, Deadline& deadline) {
    SSL* ssl = link.tls.ssl.get();
    for (;;) {
        ERR_clear_error();
        const int count = SSL_read(ssl, space, clamp_to_int(room));
        if (count > 0) return count;
        const int error = SSL_get_error(ssl, count);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (is_wait(error)) {
            if (!wait_for(link, error, deadline)) return -1;
            continue;
        }
        link.tls.is_broken = true;
        if (debug_wanted()) {
            log(LUMO_LOG_DEBUG, "...TLS read failed: %s", openssl_reason("link error").c_str());
        }
        ERR_clear_error();
        errno = ECONNABORTED;
        return -1;
    }
}

}  // namespace

TlsStarted start_tls(Link& link, const TlsPeer& peer, Deadline& deadline) {
    TlsStarted started;
    const std::string host = bare_host(peer.host);
    const std::string where = " (" + host + " port " + std::to_string(peer.port) + ")";
    auto fail = [&](std::string detail) {
        started.detail = std::move(detail) + where;
        return started;
    };
    if (!link.is_open() || link.is_secure()) return fail("no plain link to start TLS on");
    // Bytes held already would be taken for TLS records, or lost.
    if (!link.read_ahead.empty()) return fail("bytes arrived before the TLS handshake");
    const Shared* shared = shared_tls();
    if (!shared) return fail("cannot set up TLS: " + openssl_reason("out of memory"));
    SslPtr ssl(SSL_new(shared->context));
    BIO* bio = ssl ? BIO_new(shared->method) : nullptr;
    if (!bio) return fail("cannot set up TLS: " + openssl_reason("out of memory"));
    BIO_set_data(bio, &link.socket);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl.get(), bio, bio);
    TlsResume& resume = link.tls_resume;
    std::string detail;
    if (!set_trust(ssl.get(), resume, host, peer, detail)) return fail(std::move(detail));
    std::string key = peer_key(host, peer);
    if (resume.peer != key) {
        resume.session.reset();
        resume.peer = std::move(key);
    }
    if (resume.session) SSL_set_session(ssl.get(), resume.session.get());
    SSL_set_app_data(ssl.get(), &resume);

    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int done = SSL_connect(ssl.get());
        if (done == 1) break;
        const int error = SSL_get_error(ssl.get(), done);
        if (is_wait(error)) {
            if (wait_for(link, error, deadline)) continue;
            detail = errno == ETIMEDOUT ? std::string("TLS handshake timed out")
                                        : std::string("TLS handshake: ") + std::strerror(errno);
        } else {
            detail = handshake_failure(ssl.get(), error);
        }
        // The session may be what the server refused.
        resume.session.reset();
        SSL_set_app_data(ssl.get(), nullptr);
        return fail(std::move(detail));
    }
    // SSL_VERIFY_PEER already ended any handshake whose chain failed; this
    // holds even if a default changes.
    if (SSL_get_verify_result(ssl.get()) != X509_V_OK || !SSL_get0_peer_certificate(ssl.get())) {
        resume.session.reset();
        SSL_set_app_data(ssl.get(), nullptr);
        return fail("certificate verify failed");
    }
    const bool is_resumed = SSL_session_reused(ssl.get()) == 1;
    ++(is_resumed ? handshakes.resumed : handshakes.full);
    if (debug_wanted()) {
        log(LUMO_LOG_DEBUG, "...TLS %s %s, %s", SSL_get_version(ssl.get()),
            SSL_get_cipher_name(ssl.get()), is_resumed ? "session resumed" : "full handshake");
    }
    link.tls.ssl = std::move(ssl);
    link.tls.is_broken = false;
    started.is_secure = true;
    return started;
}

Line link_read_line(Link& link, std::size_t cap, Deadline& deadline) {
    if (!link.is_secure()) return read_line(link, cap, deadline);
    return read_line(link.read_ahead, cap, [&](char* space, std::size_t room) -> long {
        return tls_receive(link, space, room, deadline);
    });
}

long link_read_piece(Link& link, char* dest, std::size_t size, Deadline& deadline) {
    if (!link.is_secure()) return read_piece(link, dest, size, deadline);
    return read_piece_from(link.read_ahead, dest, size, [&](char* space, std::size_t room) {
        return tls_receive(link, space, room, deadline);
    });
}

std::size_t link_write(Link& link, const void* data, std::size_t size, Deadline& deadline) {
    if (!link.is_secure()) return write_all(link, data, size, deadline);
    SSL* ssl = link.tls.ssl.get();
    const char* bytes = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        if (deadline.remaining_ms() <= 0) {
            errno = ETIMEDOUT;
            break;
        }
        // Whole writes only (no partial-write mode): what fits in one
        // record leaves in one send, as over a plain link.
        ERR_clear_error();
        const int count = SSL_write(ssl, bytes + sent, clamp_to_int(size - sent));
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        const int error = SSL_get_error(ssl, count);
        if (is_wait(error)) {
            if (!wait_for(link, error, deadline)) break;
            continue;
        }
        link.tls.is_broken = true;
        ERR_clear_error();
        errno = ECONNABORTED;
        break;
    }
    return sent;
}

TlsHandshakes tls_handshake_counts() noexcept { return handshakes; }

}  // namespace lumo
