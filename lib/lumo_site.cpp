#include "lumo/lumo_site.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <regex.h>

#include "enum_bits.h"
#include "guard.h"
#include "lumo/lumo_regex.h"
#include "lumo_records.h"
#include "lumo_site_internal.h"

namespace {

constexpr size_t kSiteSlots = 10;

struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeDeleter>;

// Stores a copy of text, or clears the field for null. A failed copy
// leaves the field null, as the setters document.
lumo_error_t store_text(std::optional<std::string>& field, const char* text) noexcept {
    try {
        lumo::set_text(field, text);
        return LUMO_ERR_OK;
    } catch (...) {
        field.reset();
        return LUMO_ERR_OUT_OF_MEMORY;
    }
}

lumo_error_t give_text(const std::optional<std::string>& field, const char** place) noexcept {
    if (!place) return LUMO_ERR_INVALID;
    *place = field ? field->c_str() : nullptr;
    return LUMO_ERR_OK;
}

lumo_protocol_t protocol_from_word(const std::string& word) noexcept {
    if (word == "cddbp") return PROTO_LUMOP;
    if (word == "http") return PROTO_HTTP;
    return PROTO_UNKNOWN;
}

bool is_within(float value, float bound) noexcept {
    // Written so that NaN fails the test.
    return value >= -bound && value <= bound;
}

const char* printable(const std::optional<std::string>& text) noexcept {
    return text ? text->c_str() : "";
}

}  // namespace

extern "C" {

lumo_site_t* lumo_site_new(void) {
    return lumo::guarded<lumo_site_t*>(nullptr, [] { return new (std::nothrow) lumo_site_s(); });
}

lumo_error_t lumo_site_destroy(lumo_site_t* site) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        if (!site) return LUMO_ERR_INVALID;
        delete site;
        return LUMO_ERR_OK;
    });
}

lumo_site_t* lumo_site_clone(const lumo_site_t* site) {
    return lumo::guarded<lumo_site_t*>(nullptr, [&]() -> lumo_site_t* {
        lumo_log(LUMO_LOG_DEBUG, "lumo_site_clone()");
        if (!site) return nullptr;
        return new lumo_site_s(*site);
    });
}

lumo_error_t lumo_site_get_address(const lumo_site_t* site, const char** address, uint32_t* port) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        if (!site || !address || !port) return LUMO_ERR_INVALID;
        *address = site->address ? site->address->c_str() : nullptr;
        *port = static_cast<uint32_t>(site->port);
        return LUMO_ERR_OK;
    });
}

lumo_error_t lumo_site_set_address(lumo_site_t* site, const char* address, uint32_t port) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_OUT_OF_MEMORY, [&] {
        if (!site || !address) return LUMO_ERR_INVALID;
        const lumo_error_t result = store_text(site->address, address);
        if (result == LUMO_ERR_OK) site->port = static_cast<int32_t>(port);
        return result;
    });
}

lumo_error_t lumo_site_get_location(const lumo_site_t* site, float* latitude, float* longitude) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        if (!site || !latitude || !longitude) return LUMO_ERR_INVALID;
        *latitude = site->latitude;
        *longitude = site->longitude;
        return LUMO_ERR_OK;
    });
}

lumo_error_t lumo_site_set_location(lumo_site_t* site, float latitude, float longitude) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        if (!site || !is_within(latitude, 90.0f) || !is_within(longitude, 180.0f)) {
            return LUMO_ERR_INVALID;
        }
        site->latitude = latitude;
        site->longitude = longitude;
        return LUMO_ERR_OK;
    });
}

lumo_protocol_t lumo_site_get_protocol(const lumo_site_t* site) {
    return lumo::guarded<lumo_protocol_t>(PROTO_UNKNOWN, [&] {
        return site ? static_cast<lumo_protocol_t>(site->protocol) : PROTO_UNKNOWN;
    });
}

lumo_error_t lumo_site_set_protocol(lumo_site_t* site, lumo_protocol_t protocol) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        if (!site) return LUMO_ERR_INVALID;
        site->protocol = lumo::enum_bits(protocol);
        return LUMO_ERR_OK;
    });
}

lumo_error_t lumo_site_get_query_path(const lumo_site_t* site, const char** path) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        return site ? give_text(site->query_path, path) : LUMO_ERR_INVALID;
    });
}

lumo_error_t lumo_site_get_submit_path(const lumo_site_t* site, const char** path) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        return site ? give_text(site->submit_path, path) : LUMO_ERR_INVALID;
    });
}

lumo_error_t lumo_site_get_description(const lumo_site_t* site, const char** desc) {
    return lumo::guarded<lumo_error_t>(
        LUMO_ERR_INVALID, [&] { return site ? give_text(site->desc, desc) : LUMO_ERR_INVALID; });
}

lumo_error_t lumo_site_set_query_path(lumo_site_t* site, const char* path) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        return site ? store_text(site->query_path, path) : LUMO_ERR_INVALID;
    });
}

lumo_error_t lumo_site_set_submit_path(lumo_site_t* site, const char* path) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        return site ? store_text(site->submit_path, path) : LUMO_ERR_INVALID;
    });
}

lumo_error_t lumo_site_set_description(lumo_site_t* site, const char* desc) {
    return lumo::guarded<lumo_error_t>(
        LUMO_ERR_INVALID, [&] { return site ? store_text(site->desc, desc) : LUMO_ERR_INVALID; });
}

int lumo_site_parse(lumo_site_t* site, const char* line) {
    return lumo::guarded<int>(0, [&] {
        // Without the compiled pattern there is nothing to match against.
        if (!site || !line || !REGEX_SITE) return 0;
        regmatch_t matches[kSiteSlots];
        if (regexec(REGEX_SITE, line, kSiteSlots, matches, 0) != 0) return 0;

        OwnedText address(lumo_regex_get_string(line, matches, 1));
        OwnedText protocol(lumo_regex_get_string(line, matches, 2));
        OwnedText path(lumo_regex_get_string(line, matches, 4));
        OwnedText desc(lumo_regex_get_string(line, matches, 9));
        if (!address || !protocol || !path || !desc) return 0;

        // Filled aside and moved in, so the site is unchanged on failure.
        lumo_site_s parsed = *site;
        parsed.address = address.get();
        parsed.protocol = protocol_from_word(protocol.get());
        parsed.port = lumo_regex_get_int(line, matches, 3);
        parsed.query_path = path.get();
        const auto latitude = static_cast<float>(lumo_regex_get_float(line, matches, 6));
        parsed.latitude = line[matches[5].rm_so] == 'S' ? -latitude : latitude;
        const auto longitude = static_cast<float>(lumo_regex_get_float(line, matches, 8));
        parsed.longitude = line[matches[7].rm_so] == 'W' ? -longitude : longitude;
        parsed.desc = desc.get();
        *site = std::move(parsed);
        return 1;
    });
}

lumo_error_t lumo_site_print(const lumo_site_t* site) {
    return lumo::guarded<lumo_error_t>(LUMO_ERR_INVALID, [&] {
        if (!site) return LUMO_ERR_INVALID;
        std::printf("Address: ");
        switch (site->protocol) {
            case PROTO_LUMOP:
                std::printf("%s:%d\n", printable(site->address), site->port);
                break;
            case PROTO_HTTP:
                std::printf("http://%s:%d%s\n", printable(site->address), site->port,
                            printable(site->query_path));
                break;
            default:
                std::printf("<unknown protocol>\n");
                break;
        }
        std::printf("Description: %s\n", printable(site->desc));
        std::printf("Location: %4.2f %4.2f\n", static_cast<double>(site->latitude),
                    static_cast<double>(site->longitude));
        return LUMO_ERR_OK;
    });
}

int lumo_site_iconv(iconv_t cd, lumo_site_t* site) {
    return lumo::guarded<int>(0, [&] {
        if (!site) return 0;
        if (!cd) return 1;
        return lumo::convert_text(cd, site->desc) ? 1 : 0;
    });
}

}  // extern "C"
