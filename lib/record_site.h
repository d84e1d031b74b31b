// The mirror-site record: the handle struct, its parse from a sites line,
// its print and its conversion.
#ifndef LUMO_RECORD_SITE_H
#define LUMO_RECORD_SITE_H

#include <iconv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conn_core.h"
#include "lumo/lumo_site.h"

struct lumo_site_s {
    std::optional<std::string> address;
    int32_t protocol = PROTO_UNKNOWN;  // lumo_protocol_t, stored unchecked
    int32_t port = 0;
    std::optional<std::string> query_path;
    std::optional<std::string> submit_path;
    std::optional<std::string> desc;
    float latitude = 0.0f;   // degrees, north positive
    float longitude = 0.0f;  // degrees, east positive
};

namespace lumo {

using SitePtr = std::unique_ptr<lumo_site_s>;

// Fills site from a line of the sites list; false (site unchanged) for a
// line that is not one. Throws std::bad_alloc.
bool parse_site(lumo_site_s& site, std::string_view line);
// lumo_site_print(), on standard output.
void print_site(const lumo_site_s& site);
// The description is the site's only text from the server.
bool convert_site(iconv_t cd, lumo_site_s& site);
// Whether a latitude and longitude in degrees lie on the globe.
bool is_location(float latitude, float longitude) noexcept;
// lumo_set_site(): the site's server becomes the connection's.
lumo_error_t use_site(Connection& conn, const lumo_site_s& site);

}  // namespace lumo

#endif
