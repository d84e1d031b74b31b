// One connection per thread: start-up, the log settings and the flags are
// shared by every thread, and sessions in several threads run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_disc.h"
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

// A search stuck on a page without end holds up no other connection's
// search. The stuck one goes through its own proxy, played by a scripted
// server that sends a page line every 100 ms; the other goes straight to
// the search server that the template names.
TEST(Threads, SearchStuckOnAnEndlessPageBlocksNoOtherSearch) {
    lumo_test::LogCapture log;
    ScriptServer search_server;
    search_server.connection().http_reply(
        {"<table><tr><td><a href=\"http://www.freedb.org/freedb_search_fmt.php?cat=rock"
         "&id=a50cc70c\">The Marcels / Blue Moon</a></td></tr></table>"});
    auto endless = std::make_unique<ScriptServer>();
    lumo_test::Script& page = endless->connection().read_http_request().send_raw(
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<table>\r\n");
    // A minute of page: endless to the test, which ends it by closing.
    for (int i = 0; i < 600; ++i) page.send_line("<tr><td>still coming</td></tr>").stall(100ms);

    ConnPtr stuck(lumo_new());
    ConnPtr other(lumo_new());
    ASSERT_NE(lumo_search_conn, nullptr);
    lumo_set_server_name(lumo_search_conn, "127.0.0.1");
    lumo_set_server_port(lumo_search_conn, search_server.port());
    lumo_set_timeout(stuck.get(), 2);
    lumo_set_http_proxy_server_name(stuck.get(), "127.0.0.1");
    lumo_set_http_proxy_server_port(stuck.get(), endless->port());
    lumo_http_proxy_enable(stuck.get());
    lumo_set_timeout(other.get(), 2);
    lumo_disc_t* stuck_disc = lumo_disc_new();
    lumo_disc_t* other_disc = lumo_disc_new();

    std::atomic<bool> is_stuck_done{false};
    int stuck_result = -2;
    std::thread stuck_search([&] {
        stuck_result = lumo_search(stuck.get(), stuck_disc, "endless");
        is_stuck_done = true;
    });
    // On its page: the request is in and the page is coming.
    const auto start = std::chrono::steady_clock::now();
    while (endless->received(0).find("\r\n\r\n") == std::string::npos &&
           lumo_test::seconds_since(start) < 5) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);

    const auto other_start = std::chrono::steady_clock::now();
    const int other_result = lumo_search(other.get(), other_disc, "blue moon");
    const double other_seconds = lumo_test::seconds_since(other_start);
    const bool was_stuck = !is_stuck_done;
    const std::size_t endless_links = endless->accepted();
    endless.reset();  // closes the page
    stuck_search.join();
    const double stuck_seconds = lumo_test::seconds_since(start);

    EXPECT_EQ(other_result, 1);
    EXPECT_EQ(lumo_disc_get_discid(other_disc), 0xa50cc70cu);
    EXPECT_LT(other_seconds, 1.0);
    EXPECT_TRUE(was_stuck);
    // The stuck search ended with its page, when the server closed.
    EXPECT_EQ(stuck_result, 0);
    EXPECT_LT(stuck_seconds, 5.0);
    EXPECT_EQ(endless_links, 1u);
    EXPECT_TRUE(search_server.wait_done(3s));
    EXPECT_TRUE(search_server.failures().empty());
    // Straight to the search server: the request line names no host.
    EXPECT_EQ(search_server.received(0).rfind("GET /freedb_search.php?words=blue+moon&", 0), 0u);
    lumo_disc_destroy(stuck_disc);
    lumo_disc_destroy(other_disc);
    stuck.reset();
    other.reset();
    // The template goes back to its defaults with the next start.
    liblumo_shutdown();
}

}  // namespace
