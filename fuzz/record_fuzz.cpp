// Arbitrary record text through lumo_parse_record(), read as a cache file
// from memory. The cache directory is a fresh empty one, so the removal of
// an invalid entry never touches a real cache.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "cmd_conn.h"
#include "record_read.h"

extern "C" {

static void drop_message(lumo_log_level_t, const char*) {}

}  // extern "C"

namespace {

// Removed with what is in it when the fuzzer exits.
struct ScratchDir {
    ScratchDir() {
        path = (std::filesystem::temp_directory_path() / "record-fuzz-XXXXXX").string();
        if (!::mkdtemp(path.data())) std::abort();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

lumo_conn_t* fuzz_connection() {
    static ScratchDir dir;
    static lumo_conn_t* const conn = [] {
        liblumo_init();
        // A handler of our own makes every trace be formatted, so those
        // paths run too, without the cost of printing them.
        lumo_log_set_handler(drop_message);
        lumo_conn_t* created = lumo_new();
        if (!created || !lumo_cache_set_dir(created, dir.path.c_str())) std::abort();
        // Records are UTF-8; most fuzz inputs are not, which the
        // conversion must survive.
        lumo_set_charset(created, "ISO-8859-1");
        return created;
    }();
    return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumo_conn_t* conn = fuzz_connection();
    if (size == 0) return 0;
    lumo::MemoryLines lines(std::string_view(reinterpret_cast<const char*>(data), size));
    lumo_disc_t* disc = lumo_disc_new();
    lumo_disc_set_category(disc, LUMO_CAT_MISC);
    lumo_disc_set_discid(disc, 0x0a0b0c0du);
    (void)lumo::read_record(conn, lines, *disc);
    lumo_disc_destroy(disc);
    return 0;
}
