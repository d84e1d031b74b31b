#include "conn_link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace lumo {

void TlsFree::operator()(ssl_st* ssl) const noexcept { SSL_free(ssl); }

void TlsFree::operator()(ssl_session_st* session) const noexcept { SSL_SESSION_free(session); }

void TlsFree::operator()(x509_store_st* store) const noexcept { X509_STORE_free(store); }

void Link::close() noexcept {
    if (tls.ssl) {
        // OpenSSL takes a session freed without close_notify for a cut
        // one and never resumes it. One try on the non-blocking socket:
        // a peer gone already is no failure here.
        if (!tls.is_broken) SSL_shutdown(tls.ssl.get());
        ERR_clear_error();
        tls.ssl.reset();
    }
    tls.is_broken = false;
    socket.reset();
    read_ahead.clear();
    is_backlogged = false;
}

}  // namespace lumo
