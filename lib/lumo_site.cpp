// The C boundary of lumo_site.h: argument checks and forwards.
#include "lumo/lumo_site.h"

#include <new>

#include "log.h"
#include "lumo_guard.h"
#include "record_disc.h"
#include "record_site.h"

namespace {

// Stores a copy of text, or clears the field for null. A failed copy
// leaves the field null, as the setters document.
lumo_error_t store_text(std::optional<std::string>& field, const char* text) noexcept {
    // set_text() keeps the old text when the copy fails, so the catch branch has to clear the
    // field itself to leave it null.
    try {
        lumo::set_text(field, text);
        return LUMO_ERR_OK;
    } catch (...) {
        field.reset();
        return LUMO_ERR_OUT_OF_MEMORY;
    }
}

// Lends a pointer into the record: it holds until that text is changed or the site is destroyed. A
// missing text is a success with a null pointer.
lumo_error_t give_text(const std::optional<std::string>& field, const char** place) noexcept {
    if (!place) return LUMO_ERR_INVALID;
    *place = field ? field->c_str() : nullptr;
    return LUMO_ERR_OK;
}

}  // namespace

extern "C" {

lumo_site_t* lumo_site_new(void) { return new (std::nothrow) lumo_site_s(); }

// Null is reported as LUMO_ERR_INVALID, although delete would accept it.
lumo_error_t lumo_site_destroy(lumo_site_t* site) {
    if (!site) return LUMO_ERR_INVALID;
    delete site;
    return LUMO_ERR_OK;
}

// Copies the texts too, so the clone shares nothing with the source and is destroyed separately.
// Null comes back for a null site or when a copy throws.
lumo_site_t* lumo_site_clone(const lumo_site_t* site) {
    return lumo::guarded<lumo_site_t*>(nullptr, [&]() -> lumo_site_t* {
        lumo::log(LUMO_LOG_DEBUG, "lumo_site_clone()");
        return site ? new lumo_site_s(*site) : nullptr;
    });
}

// The outputs are written only once all three pointers are known to be present, so a refused call
// leaves them unchanged.
lumo_error_t lumo_site_get_address(const lumo_site_t* site, const char** address, uint32_t* port) {
    if (!site || !address || !port) return LUMO_ERR_INVALID;
    *address = site->address ? site->address->c_str() : nullptr;
    *port = static_cast<uint32_t>(site->port);
    return LUMO_ERR_OK;
}

// A null address is refused here, whereas a null path or description clears its field.
lumo_error_t lumo_site_set_address(lumo_site_t* site, const char* address, uint32_t port) {
    if (!site || !address) return LUMO_ERR_INVALID;
    const lumo_error_t result = store_text(site->address, address);
    // The port changes only along with the address. If the copy fails, the address is null and the
    // former port remains.
    if (result == LUMO_ERR_OK) site->port = static_cast<int32_t>(port);
    return result;
}

lumo_error_t lumo_site_get_location(const lumo_site_t* site, float* latitude, float* longitude) {
    if (!site || !latitude || !longitude) return LUMO_ERR_INVALID;
    *latitude = site->latitude;
    *longitude = site->longitude;
    return LUMO_ERR_OK;
}

// Both coordinates are checked before either is stored, so a refused pair leaves the old location
// whole.
lumo_error_t lumo_site_set_location(lumo_site_t* site, float latitude, float longitude) {
    if (!site || !lumo::is_location(latitude, longitude)) return LUMO_ERR_INVALID;
    site->latitude = latitude;
    site->longitude = longitude;
    return LUMO_ERR_OK;
}

lumo_protocol_t lumo_site_get_protocol(const lumo_site_t* site) {
    return site ? static_cast<lumo_protocol_t>(site->protocol) : PROTO_UNKNOWN;
}

// The value is stored as a plain integer without a range check, and the getter casts it back.
lumo_error_t lumo_site_set_protocol(lumo_site_t* site, lumo_protocol_t protocol) {
    if (!site) return LUMO_ERR_INVALID;
    site->protocol = lumo::enum_bits(protocol);
    return LUMO_ERR_OK;
}

// The null site is caught here, the null path in give_text(); both give LUMO_ERR_INVALID.
lumo_error_t lumo_site_get_query_path(const lumo_site_t* site, const char** path) {
    return site ? give_text(site->query_path, path) : LUMO_ERR_INVALID;
}

lumo_error_t lumo_site_get_submit_path(const lumo_site_t* site, const char** path) {
    return site ? give_text(site->submit_path, path) : LUMO_ERR_INVALID;
}

lumo_error_t lumo_site_get_description(const lumo_site_t* site, const char** desc) {
    return site ? give_text(site->desc, desc) : LUMO_ERR_INVALID;
}

lumo_error_t lumo_site_set_query_path(lumo_site_t* site, const char* path) {
    return site ? store_text(site->query_path, path) : LUMO_ERR_INVALID;
}

lumo_error_t lumo_site_set_submit_path(lumo_site_t* site, const char* path) {
    return site ? store_text(site->submit_path, path) : LUMO_ERR_INVALID;
}

lumo_error_t lumo_site_set_description(lumo_site_t* site, const char* desc) {
    return site ? store_text(site->desc, desc) : LUMO_ERR_INVALID;
}

int lumo_site_parse(lumo_site_t* site, const char* line) {
    return lumo::guarded(0, [&] { return site && line && lumo::parse_site(*site, line) ? 1 : 0; });
}

lumo_error_t lumo_site_print(const lumo_site_t* site) {
    if (!site) return LUMO_ERR_INVALID;
    lumo::print_site(*site);
    return LUMO_ERR_OK;
}

// iconv_open() reports failure through a special descriptor value, so that is ruled out before any
// text is converted. A null site, such a descriptor and a failed conversion all give 0.
int lumo_site_iconv(iconv_t cd, lumo_site_t* site) {
    return lumo::guarded(0, [&] {
        return site && !lumo::is_failed_descriptor(cd) && lumo::convert_site(cd, *site) ? 1 : 0;
    });
}

}  // extern "C"
