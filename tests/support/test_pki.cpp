/*
 * Builds a throwaway certificate authority and four server certificates in memory with OpenSSL,
 * then writes the CA certificate to a temporary PEM file. The constructor makes the CA first,
 * because its key signs three of the server certificates. server_context() later pairs a chosen
 * certificate with the shared server key and a TLS version range. Setup errors end in an
 * exception, and the destructor removes the file.
 */
#include "test_pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace lumo_test {
namespace {

constexpr long kDay = 24 * 60 * 60;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Takes the oldest entry off OpenSSL's error queue; with an empty queue the message ends in "no
// reason".
[[noreturn]] void fail(const std::string& what) {
    char reason[256] = "no reason";
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    throw std::runtime_error("TestPki: " + what + ": " + reason);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("EC key");
    return key;
}

// by is the issuer, which the authority key identifier is read from; cert is the subject, whose
// public key the "hash" identifier is computed from. X509_add_ext stores a copy, so the extension
// is freed here.
void add_extension(X509* cert, X509* by, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, by, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || !X509_add_ext(cert, extension, -1)) fail(std::string("extension ") + value);
    X509_EXTENSION_free(extension);
}

struct CertSpec {
    const char* common_name;
    const char* alt_names = nullptr;  // subjectAltName value
    bool is_ca = false;
    // Both limits are offsets from the time of creation, so a negative value lies in the past.
    long valid_from = -kDay;  // seconds from now
    long valid_to = 30 * kDay;
};

// A certificate for key, signed by ca_key of ca_cert (self-signed without).
CertPtr make_cert(const CertSpec& spec, EVP_PKEY* key, X509* ca_cert, EVP_PKEY* ca_key) {
    // Gives each certificate its own serial: in the first TestPki the CA gets 1 and the server
    // certificates 2 to 5.
    static long serial = 1;
    CertPtr cert(X509_new());
    if (!cert) fail("X509_new");
    X509* x = cert.get();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.valid_from);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.valid_to);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("liblumo tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name), -1, -1, 0);
    // Without a CA the certificate is its own issuer, so the subject name must be complete before
    // it is copied as issuer name.
    X509* signer = ca_cert ? ca_cert : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    add_extension(x, signer, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_extension(x, signer, NID_key_usage,
                  spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(x, signer, NID_subject_key_identifier, "hash");
    // Copies the signer's subject key identifier, so the CA must already carry one.
    if (ca_cert) add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
    if (!spec.is_ca) add_extension(x, signer, NID_ext_key_usage, "serverAuth");
    if (spec.alt_names) add_extension(x, signer, NID_subject_alt_name, spec.alt_names);
    // Signing comes last because the signature covers all fields and extensions set above.
    if (X509_sign(x, ca_key ? ca_key : key, EVP_sha256()) == 0) fail("X509_sign");
    return cert;
}

constexpr const char* kLoopbackNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

}  // namespace

struct TestPki::Keys {
    KeyPtr ca_key;
    CertPtr ca;
    KeyPtr server_key;
    CertPtr good;
    CertPtr other_name;
    CertPtr expired;
    CertPtr self_signed;
};

TestPki::TestPki() : keys_(new Keys) {
    Keys& k = *keys_;
    k.ca_key = make_key();
    k.ca = make_cert({"liblumo test CA", nullptr, true, -kDay, 30 * kDay}, k.ca_key.get(), nullptr,
                     nullptr);
    k.server_key = make_key();
    EVP_PKEY* key = k.server_key.get();
    k.good = make_cert({"127.0.0.1", kLoopbackNames}, key, k.ca.get(), k.ca_key.get());
    k.other_name =
        make_cert({"other.example", "DNS:other.example"}, key, k.ca.get(), k.ca_key.get());
    // Valid from three days ago until one day ago, so only the dates set it apart from the good
    // certificate.
    k.expired = make_cert({"127.0.0.1", kLoopbackNames, false, -3 * kDay, -kDay}, key, k.ca.get(),
                          k.ca_key.get());
    k.self_signed = make_cert({"127.0.0.1", kLoopbackNames}, key, nullptr, nullptr);

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumo-test-ca-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so pattern then holds the real path.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("TestPki: mkstemp failed");
    FILE* out = ::fdopen(fd, "w");
    const bool is_written = out && PEM_write_X509(out, k.ca.get()) == 1;
    if (out) std::fclose(out);
    // The destructor doesn't run when a constructor throws, so the file is removed here.
    if (!is_written) {
        ::unlink(pattern.c_str());
        fail("writing the CA file");
    }
    ca_file_ = pattern;
}

TestPki::~TestPki() { ::unlink(ca_file_.c_str()); }

ServerContext TestPki::server_context(ServerCert which, ServerTls tls) const {
    const Keys& k = *keys_;
    X509* cert = which == ServerCert::kGood        ? k.good.get()
                 : which == ServerCert::kOtherName ? k.other_name.get()
                 : which == ServerCert::kExpired   ? k.expired.get()
                                                   : k.self_signed.get();
    // The context takes its own references to certificate and key, so it may outlive this object.
    ServerContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) fail("SSL_CTX_new");
    SSL_CTX* c = context.get();
    if (SSL_CTX_use_certificate(c, cert) != 1 || SSL_CTX_use_PrivateKey(c, k.server_key.get()) != 1)
        fail("server certificate");
    // Only the upper limit is set; the lower one stays at the library's default.
    if (tls == ServerTls::kUpTo12) SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    if (tls == ServerTls::kUpTo11) {
        // TLS 1.1 needs the lowest security level in OpenSSL 3.
        SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
        SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
    }
    return context;
}

// Built on the first call and kept until the process exits, so callers share one CA and its file.
const TestPki& test_pki() {
    static const TestPki pki;
    return pki;
}

}  // namespace lumo_test
