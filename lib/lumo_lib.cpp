// The C boundary of lumo_lib.h: start-up and shutdown, which own the
// exported pattern handles and lumo_search_conn, and forwards for the
// flags and text helpers.
#include "lumo/lumo_lib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cmd_commands.h"
#include "lumo_guard.h"
#include "text_base64.h"
#include "text_iconv.h"

namespace {

// Start-up runs once however many threads ask for it first: they wait on
// the lock, and later callers see the flag without taking it.
std::mutex start_lock;
std::atomic<bool> is_started{false};

}  // namespace

extern "C" {

lumo_conn_t* lumo_search_conn = nullptr;

}  // extern "C"

namespace lumo {

void start_up() noexcept {
    if (is_started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(start_lock);
    if (is_started.load(std::memory_order_relaxed)) return;
    compile_pattern_handles();
    // Made before the flag is set, so other threads never see it half made.
    lumo_search_conn = new_search_connection();
    is_started.store(true, std::memory_order_release);
}

}  // namespace lumo

extern "C" {

void liblumo_init(void) { lumo::start_up(); }

void liblumo_shutdown(void) {
    std::lock_guard<std::mutex> guard(start_lock);
    if (!is_started.load(std::memory_order_relaxed)) return;
    lumo::release_pattern_handles();
    if (lumo_search_conn) lumo::destroy_connection(lumo_search_conn);
    lumo_search_conn = nullptr;
    is_started.store(false, std::memory_order_release);
}

uint32_t liblumo_flags(void) { return lumo::flags(); }

void liblumo_set_flags(uint32_t bits) { lumo::set_flags(bits); }

void liblumo_reset_flags(uint32_t bits) { lumo::reset_flags(bits); }

int lumo_str_iconv(iconv_t cd, const char* in, char** out) {
    if (!cd || lumo::is_failed_descriptor(cd) || !in || !out) return 0;
    return lumo::guarded(0, [&] {
        std::string converted;
        if (!lumo::convert(cd, in, converted)) return 0;
        // The caller releases the text with free(), so it cannot come from new.
        auto* copy = static_cast<char*>(std::malloc(converted.size() + 1));
        if (!copy) return 0;
        std::memcpy(copy, converted.c_str(), converted.size() + 1);
        *out = copy;
        return 1;
    });
}

void lumo_b64_encode(char* out, const char* in) {
    if (out) lumo::base64_encode(out, in ? in : "");
}

}  // extern "C"
