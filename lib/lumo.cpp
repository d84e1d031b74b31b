#include "lumo/lumo_lib.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "guard.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_regex.h"
#include "lumo_lib_internal.h"

namespace {

// Start-up runs once however many threads ask for it first: they wait on
// the lock, and later callers see the flag without taking it.
std::mutex start_lock;
std::atomic<bool> is_initialized{false};
// Set while this thread runs the start-up: the lumo_new() of the search
// connection calls back into liblumo_init(), which must not wait for the
// lock its own thread holds.
thread_local bool is_starting = false;

std::atomic<std::uint32_t> flags{0};

class StartingMark {
  public:
    StartingMark() noexcept { is_starting = true; }
    ~StartingMark() { is_starting = false; }
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;
};

}  // namespace

extern "C" {

lumo_conn_t* lumo_search_conn = nullptr;

void liblumo_init(void) {
    lumo::guarded_void([] {
        if (is_initialized.load(std::memory_order_acquire) || is_starting) return;
        std::lock_guard<std::mutex> guard(start_lock);
        if (is_initialized.load(std::memory_order_relaxed)) return;
        StartingMark mark;
        lumo_regex_init();
        lumo_search_conn = lumo_new();
        if (lumo_search_conn != nullptr) {
            lumo_http_enable(lumo_search_conn);
            lumo_set_server_port(lumo_search_conn, 80);
            lumo_set_http_path_query(lumo_search_conn, "/freedb_search.php");
        }
        is_initialized.store(true, std::memory_order_release);
    });
}

void liblumo_shutdown(void) {
    lumo::guarded_void([] {
        std::lock_guard<std::mutex> guard(start_lock);
        if (!is_initialized.load(std::memory_order_relaxed)) return;
        lumo_regex_destroy();
        lumo_destroy(lumo_search_conn);
        lumo_search_conn = nullptr;
        is_initialized.store(false, std::memory_order_release);
    });
}

uint32_t liblumo_flags(void) {
    return lumo::guarded<uint32_t>(0, [] { return flags.load(std::memory_order_relaxed); });
}

void liblumo_set_flags(uint32_t bits) {
    lumo::guarded_void([&] { flags.fetch_or(bits, std::memory_order_relaxed); });
}

void liblumo_reset_flags(uint32_t bits) {
    lumo::guarded_void([&] { flags.fetch_and(~bits, std::memory_order_relaxed); });
}

}  // extern "C"

namespace lumo {

const char* getter_text(const char* text) noexcept {
    if (text != nullptr) return text;
    return (flags.load(std::memory_order_relaxed) & LUMO_F_EMPTY_STR) != 0 ? "" : nullptr;
}

}  // namespace lumo
