// TLS on a link: the handshake that makes an open link a secure one, and
// the link's reads and writes, which go through TLS when it is on and
// straight to the socket layer when not. Decrypted bytes fill the link's
// read-ahead buffer through the one line rule (text_lines.h), against the
// same deadlines. Like the socket layer it sees the link alone: the
// caller names the peer, and failures come back in words.
#ifndef LUMO_TLS_LINK_H
#define LUMO_TLS_LINK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conn_link.h"
#include "net_socket.h"
#include "text_lines.h"

namespace lumo {

// Who the link must be talking to.
struct TlsPeer {
    // The server's name as dialled or tunnelled to: checked against its
    // certificate (an IP literal against its addresses) and sent as SNI
    // unless it is an IP literal. An IPv6 literal may be in brackets.
    std::string_view host;
    int32_t port = 0;
    // A PEM file of the CAs to trust instead of the system's store; null
    // for the system's store.
    const std::string* ca_file = nullptr;
};

struct TlsStarted {
    bool is_secure = false;
    // Why not, in words ("certificate verify failed: hostname mismatch").
    std::string detail;
};

// Starts TLS on the open plain link, within deadline: TLS 1.2 at least,
// the peer's chain verified against the trust and its name checked; the
// session kept from the link before is resumed when it was made with the
// same peer. Nothing but the handshake goes out before the certificate is
// verified. On failure the link is left plain, for the caller to close.
TlsStarted start_tls(Link& link, const TlsPeer& peer, Deadline& deadline);

// read_line(), read_piece() and write_all() of the socket layer, through
// TLS when the link is secure.
Line link_read_line(Link& link, std::size_t cap, Deadline& deadline);
long link_read_piece(Link& link, char* dest, std::size_t size, Deadline& deadline);
std::size_t link_write(Link& link, const void* data, std::size_t size, Deadline& deadline);

// Handshakes completed by the calling thread, for tests and the benchmark.
struct TlsHandshakes {
    std::uint64_t full = 0;
    std::uint64_t resumed = 0;
};
TlsHandshakes tls_handshake_counts() noexcept;

}  // namespace lumo

#endif
