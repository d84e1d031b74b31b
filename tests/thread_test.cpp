// One connection per thread: start-up, the log settings and the flags are
// shared by every thread, and sessions in several threads run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_site.h"
#include "net_support.h"
#include "script_server.h"

namespace {

using lumo_test::ConnPtr;
using lumo_test::ScriptServer;
using namespace std::chrono_literals;

constexpr int kThreads = 8;

// Starts the threads together, so that they meet in the code under test.
class StartLine {
  public:
    explicit StartLine(int count) : waiting_(count) {}
    void arrive_and_wait() {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0) std::this_thread::yield();
    }

  private:
    std::atomic<int> waiting_;
};

void run_threads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (auto& thread : threads) thread.join();
}

TEST(Threads, FirstNewStartsTheLibraryOnce) {
    StartLine start(kThreads);
    std::vector<ConnPtr> conns(kThreads);
    std::vector<lumo_conn_t*> search_conns(kThreads);
    run_threads(kThreads, [&](int i) {
        start.arrive_and_wait();
        conns[static_cast<std::size_t>(i)].reset(lumo_new());
        search_conns[static_cast<std::size_t>(i)] = lumo_search_conn;
    });
    ASSERT_NE(lumo_search_conn, nullptr);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(conns[static_cast<std::size_t>(i)], nullptr);
        EXPECT_EQ(search_conns[static_cast<std::size_t>(i)], lumo_search_conn);
    }
    EXPECT_EQ(lumo_get_server_port(lumo_search_conn), 80u);
    conns.clear();
    liblumo_shutdown();
    EXPECT_EQ(lumo_search_conn, nullptr);
}

std::atomic<int> handled{0};
void count_message(lumo_log_level_t, const char*) { handled.fetch_add(1); }

TEST(Threads, LogSettingsAndFlagsAreSafeFromAnyThread) {
    StartLine start(kThreads);
    run_threads(kThreads, [&](int i) {
        start.arrive_and_wait();
        ConnPtr conn(lumo_new());
        for (int round = 0; round < 200; ++round) {
            switch (i % 4) {
                case 0:
                    lumo_log_set_level(round % 2 ? LUMO_LOG_NONE : LUMO_LOG_CRITICAL);
                    break;
                case 1:
                    lumo_log_set_handler(round % 2 ? count_message : nullptr);
                    break;
                case 2:
                    liblumo_set_flags(LUMO_F_EMPTY_STR);
                    liblumo_reset_flags(LUMO_F_EMPTY_STR);
                    break;
                default:
                    lumo_log(LUMO_LOG_DEBUG, "thread %d round %d", i, round);
                    (void)liblumo_flags();
                    (void)lumo_get_http_proxy_server_name(conn.get());
                    break;
            }
        }
    });
    lumo_log_set_handler(nullptr);
    lumo_log_set_level(LUMO_LOG_WARN);
    liblumo_reset_flags(0xffffffffu);
    EXPECT_EQ(liblumo_flags(), 0u);
    liblumo_shutdown();
}

TEST(Threads, EachThreadRunsItsOwnSession) {
    lumo_test::LogCapture log;
    const std::string site = "mirror.example cddbp 888 - N52.52 E13.40 Berlin";
    std::vector<std::unique_ptr<ScriptServer>> servers;
    for (int i = 0; i < kThreads; ++i) {
        servers.push_back(std::make_unique<ScriptServer>());
        const bool is_http = i % 2 == 1;
        if (is_http) {
            servers.back()->connection().http_reply({"210 OK", site, site, "."});
        } else {
            servers.back()->connection().greet().expect_line("sites").send_lines(
                {"210 OK", site, site, "."});
        }
    }
    StartLine start(kThreads);
    std::vector<int> results(kThreads, -1);
    std::vector<int> counts(kThreads, 0);
    run_threads(kThreads, [&](int i) {
        const auto index = static_cast<std::size_t>(i);
        ConnPtr conn = lumo_test::conn_to(servers[index]->port(), 2);
        // A name, not an address, so that the resolvers run side by side.
        lumo_set_server_name(conn.get(), "localhost");
        if (i % 2 == 1) lumo_http_enable(conn.get());
        start.arrive_and_wait();
        results[index] = lumo_sites(conn.get());
        for (const lumo_site_t* s = lumo_first_site(conn.get()); s;
             s = lumo_next_site(conn.get())) {
            ++counts[index];
        }
    });
    for (int i = 0; i < kThreads; ++i) {
        const auto index = static_cast<std::size_t>(i);
        EXPECT_EQ(results[index], 1) << i;
        EXPECT_EQ(counts[index], 2) << i;
        EXPECT_TRUE(servers[index]->wait_done(3s)) << i;
        EXPECT_TRUE(servers[index]->failures().empty()) << i;
    }
    liblumo_shutdown();
}

}  // namespace
