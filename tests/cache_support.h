// What the cache, read and query tests share: a scratch cache directory,
// captured log lines, the sample records and discs built from a table of
// contents.
#ifndef LUMO_TESTS_CACHE_SUPPORT_H
#define LUMO_TESTS_CACHE_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumo/lumo_cache.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_track.h"
#include "record_disc.h"
#include "log_capture.h"
#include "script_server.h"

namespace lumo_test {

// A fresh directory below the system's temporary directory, removed with
// everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lumo-cache-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The names in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> dir_entries(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The sample records (copies of real database entries), named by disc ID.
inline std::string records_dir() {
    if (const char* dir = std::getenv("LUMO_TEST_RECORDS")) return dir;
    // Run outside ctest: the copies beside this header.
    return (std::filesystem::path(__FILE__).parent_path() / "records").string();
}

inline std::string record_text(const std::string& discid) {
    std::optional<std::string> text = read_file(records_dir() + "/" + discid);
    if (!text) throw std::runtime_error("missing sample record " + discid);
    return *text;
}

inline std::vector<std::string> record_lines(const std::string& discid) {
    std::vector<std::string> lines;
    std::istringstream in(record_text(discid));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A disc whose tracks start at the given frames.
inline lumo_disc_t* disc_from_toc(std::initializer_list<int32_t> offsets, uint32_t length) {
    lumo_disc_t* disc = lumo_disc_new();
    for (int32_t offset : offsets) {
        lumo_track_t* track = lumo_track_new();
        lumo_track_set_frame_offset(track, offset);
        lumo_disc_add_track(disc, track);
    }
    lumo_disc_set_length(disc, length);
    return disc;
}

// Any int as the category: a value outside lumo_cat_t goes straight into
// the record, as a C caller's would, without C++ ever loading it as the
// enumeration.
inline lumo_disc_t* disc_named(int category, uint32_t discid) {
    lumo_disc_t* disc = lumo_disc_new();
    disc->category = category;
    lumo_disc_set_discid(disc, discid);
    return disc;
}

inline std::string text(const char* value) { return value ? value : "<null>"; }

enum class Transport { kText, kHttp };

// Names the instances of a test over both transports.
inline std::string transport_name(const testing::TestParamInfo<Transport>& param) {
    return param.param == Transport::kHttp ? "Http" : "Text";
}

// A connection to the scripted server with short time-outs and its own
// cache directory.
inline lumo_conn_t* conn_for(uint16_t port, Transport transport, const std::string& cache_dir) {
    lumo_conn_t* conn = lumo_new();
    lumo_set_server_name(conn, "127.0.0.1");
    lumo_set_server_port(conn, port);
    lumo_set_timeout(conn, 1);
    lumo_cache_set_dir(conn, cache_dir.c_str());
    if (transport == Transport::kHttp) lumo_http_enable(conn);
    return conn;
}

// One command and its reply on a new link: over the text protocol after
// the greeting (the link then stays open until the client closes it),
// over HTTP as one request.
inline Script& serve_once(ScriptServer& server, Transport transport,
                          const std::vector<std::string>& reply) {
    if (transport == Transport::kHttp) return server.connection().http_reply(reply);
    return server.connection().greet().expect_prefix("cddb ").send_lines(reply).wait_for_close();
}

inline std::string url_decoded(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] == '+') {
            plain += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// The command lines the client sent on link index: after the greeting
// over the text protocol, the decoded cmd parameter over HTTP.
inline std::vector<std::string> sent_commands(const ScriptServer& server, Transport transport,
                                              std::size_t index = 0) {
    std::vector<std::string> commands;
    if (transport == Transport::kHttp) {
        const std::string request = server.received(index);
        const std::size_t start = request.find("cmd=");
        if (start == std::string::npos) return commands;
        const std::size_t end = request.find('&', start);
        commands.push_back(url_decoded(request.substr(start + 4, end - start - 4)));
        return commands;
    }
    const std::vector<std::string> lines = server.received_lines(index);
    for (std::size_t i = 2; i < lines.size(); i++) {
        if (!lines[i].empty()) commands.push_back(lines[i]);
    }
    return commands;
}

}  // namespace lumo_test

#endif
