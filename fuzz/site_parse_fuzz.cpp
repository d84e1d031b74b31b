// Feeds arbitrary site-list lines to the site parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_line.h"
#include "lumo/lumo_site.h"

// Parses one line into a fresh site and, on success, clones it and destroys the copy first; the
// original is destroyed whether or not parsing succeeded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = fuzz_line(data, size);
    lumo_site_t* site = lumo_site_new();
    if (site == nullptr) return 0;
    if (lumo_site_parse(site, line.c_str())) {
        lumo_site_t* copy = lumo_site_clone(site);
        lumo_site_destroy(copy);
    }
    lumo_site_destroy(site);
    return 0;
}
