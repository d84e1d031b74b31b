// What the socket, session, HTTP, sites and thread tests share: captured
// log lines and connections aimed at a scripted server.
#ifndef LUMO_TESTS_NET_SUPPORT_H
#define LUMO_TESTS_NET_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumo/lumo_cache.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "log_capture.h"

namespace lumo_test {

// The greeting a fresh connection sends, line by line.
constexpr char kHelloLine[] = "cddb hello anonymous localhost liblumo 1.3.2";
constexpr char kProtoLine[] = "proto 6";

// A connection to 127.0.0.1:port over the text protocol, without cache.
inline ConnPtr conn_to(uint16_t port, unsigned timeout_seconds = 1) {
    ConnPtr conn(lumo_new());
    if (!conn) return conn;
    lumo_set_server_name(conn.get(), "127.0.0.1");
    lumo_set_server_port(conn.get(), port);
    lumo_set_timeout(conn.get(), timeout_seconds);
    lumo_cache_disable(conn.get());
    return conn;
}

// Seconds since start, for bounds on how long an operation took.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace lumo_test

#endif
