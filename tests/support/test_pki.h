// Certificates for the TLS tests, made when the test runs with the
// OpenSSL API: a test CA and the server certificates signed by it (or not
// at all). No key or certificate is ever stored in the repository.
#ifndef LUMO_TESTS_SUPPORT_TEST_PKI_H
#define LUMO_TESTS_SUPPORT_TEST_PKI_H

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace lumo_test {

using ServerContext = std::shared_ptr<ssl_ctx_st>;

// Which certificate a server shows.
enum class ServerCert {
    kGood,        // by the CA, for 127.0.0.1, ::1 and localhost
    kOtherName,   // by the CA, for other.example alone
    kExpired,     // by the CA, for 127.0.0.1, expired yesterday
    kSelfSigned,  // by itself, for 127.0.0.1, ::1 and localhost
};

// The highest TLS version a server speaks.
enum class ServerTls { kAny, kUpTo12, kUpTo11 };

class TestPki {
  public:
    // Makes the CA and writes its certificate to a temporary file. Throws
    // std::runtime_error when OpenSSL fails.
    TestPki();
    ~TestPki();  // removes the file
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // A PEM file of the CA's certificate, for lumo_set_ca_file().
    const std::string& ca_file() const { return ca_file_; }
    // A server context with the certificate and its key; one context
    // serves every connection of a server, so sessions can be resumed.
    ServerContext server_context(ServerCert cert, ServerTls tls = ServerTls::kAny) const;

  private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string ca_file_;
};

// One TestPki for the process: making keys costs a little each time.
const TestPki& test_pki();

}  // namespace lumo_test

#endif  // LUMO_TESTS_SUPPORT_TEST_PKI_H
