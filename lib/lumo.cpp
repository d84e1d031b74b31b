#include "lumo/lumo_lib.h"

#include <cstdint>

#include "guard.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_regex.h"
#include "lumo_lib_internal.h"

namespace {

std::int32_t initialized = 0;
std::uint32_t flags = 0;

}  // namespace

extern "C" {

lumo_conn_t* lumo_search_conn = nullptr;

void liblumo_init(void) {
    lumo::guarded_void([] {
        if (initialized != 0) return;
        lumo_regex_init();
        // Set before lumo_new(), which calls back into this function.
        initialized = 1;
        lumo_search_conn = lumo_new();
        if (lumo_search_conn == nullptr) return;
        lumo_http_enable(lumo_search_conn);
        lumo_set_server_port(lumo_search_conn, 80);
        lumo_set_http_path_query(lumo_search_conn, "/freedb_search.php");
    });
}

void liblumo_shutdown(void) {
    lumo::guarded_void([] {
        if (initialized == 0) return;
        lumo_regex_destroy();
        lumo_destroy(lumo_search_conn);
        lumo_search_conn = nullptr;
        initialized = 0;
    });
}

uint32_t liblumo_flags(void) {
    return lumo::guarded<uint32_t>(0, [] { return flags; });
}

void liblumo_set_flags(uint32_t bits) {
    lumo::guarded_void([&] { flags |= bits; });
}

void liblumo_reset_flags(uint32_t bits) {
    lumo::guarded_void([&] { flags &= ~bits; });
}

}  // extern "C"

namespace lumo {

const char* getter_text(const char* text) noexcept {
    if (text != nullptr) return text;
    return (flags & LUMO_F_EMPTY_STR) != 0 ? "" : nullptr;
}

}  // namespace lumo
