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

namespace lumo_test {

// The greeting a fresh connection sends, line by line.
constexpr char kHelloLine[] = "cddb hello anonymous localhost liblumo 1.3.2";
constexpr char kProtoLine[] = "proto 6";

// Every log line of the library while the object lives (one at a time).
class LogCapture {
  public:
    LogCapture() {
        std::lock_guard<std::mutex> guard(lock());
        entries().clear();
        lumo_log_set_handler(capture);
    }
    ~LogCapture() { lumo_log_set_handler(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool has(lumo_log_level_t level, const std::string& message) const {
        std::lock_guard<std::mutex> guard(lock());
        for (const auto& entry : entries()) {
            if (entry.first == level && entry.second == message) return true;
        }
        return false;
    }
    // Lines at the level holding text.
    std::vector<std::string> containing(lumo_log_level_t level, const std::string& text) const {
        std::lock_guard<std::mutex> guard(lock());
        std::vector<std::string> found;
        for (const auto& entry : entries()) {
            if (entry.first == level && entry.second.find(text) != std::string::npos) {
                found.push_back(entry.second);
            }
        }
        return found;
    }
    std::size_t count(lumo_log_level_t level) const {
        std::lock_guard<std::mutex> guard(lock());
        std::size_t n = 0;
        for (const auto& entry : entries()) n += entry.first == level ? 1 : 0;
        return n;
    }

  private:
    static std::mutex& lock() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::pair<lumo_log_level_t, std::string>>& entries() {
        static std::vector<std::pair<lumo_log_level_t, std::string>> instance;
        return instance;
    }
    static void capture(lumo_log_level_t level, const char* message) {
        std::lock_guard<std::mutex> guard(lock());
        entries().emplace_back(level, message);
    }
};

struct ConnDeleter {
    void operator()(lumo_conn_t* conn) const { lumo_destroy(conn); }
};
using ConnPtr = std::unique_ptr<lumo_conn_t, ConnDeleter>;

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
