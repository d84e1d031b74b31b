// The C++ side of the mirror-site record.
#ifndef LUMO_SITE_INTERNAL_H
#define LUMO_SITE_INTERNAL_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace lumo

#endif
