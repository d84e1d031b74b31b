// A real HTTP proxy for tests: Debian's tinyproxy, started on a free
// loopback port and stopped with the object.
#ifndef LUMO_TESTS_SUPPORT_TINYPROXY_H
#define LUMO_TESTS_SUPPORT_TINYPROXY_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lumo_test {

class TinyProxy {
  public:
    // Starts /usr/bin/tinyproxy in the foreground (-d -c <generated conf>)
    // on a free 127.0.0.1 port, allowing 127.0.0.1, with "BasicAuth user
    // password" when user is non-empty, logging to a temporary file; waits
    // until the port accepts. user and password are words of letters,
    // digits, "-", "." and "_", which is all tinyproxy's configuration
    // takes (std::invalid_argument otherwise). Throws std::runtime_error
    // with the reason when tinyproxy is missing or does not start: a test
    // must fail, never skip, without the proxy.
    //
    // connect_port: the one port CONNECT may tunnel to (a ConnectPort line;
    // without one tinyproxy tunnels to any port); 0 for none.
    TinyProxy(std::string user, std::string password, uint16_t connect_port = 0);
    ~TinyProxy();  // kills the process and removes the temporary files
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    uint16_t port() const { return port_; }
    std::string log() const;  // tinyproxy's log and error output, for diagnostics

  private:
    bool start(const std::string& user, const std::string& password, uint16_t connect_port,
               std::string& reason);
    void stop();

    std::string directory_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_SUPPORT_TINYPROXY_H
