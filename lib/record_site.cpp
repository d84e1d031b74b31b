/*
 * Turns a line of the sites list into a site record, prints it, and points a connection at its
 * server. The protocol word read by parse_site() steers the rest: print_site() picks the address
 * form by it, and use_site() refuses PROTO_UNKNOWN before anything reaches use_server().
 */
#include "record_site.h"

#include <cstdio>

#include "record_match.h"
#include "text_flags.h"
#include "text_iconv.h"
#include "text_numbers.h"

namespace lumo {
namespace {

// An unknown word doesn't make the line fail; the site is kept as PROTO_UNKNOWN, printable but
// refused by use_site().
lumo_protocol_t protocol_from_word(std::string_view word) noexcept {
    if (word == "cddbp") return PROTO_LUMOP;
    if (word == "http") return PROTO_HTTP;
    return PROTO_UNKNOWN;
}

bool is_within(float value, float bound) noexcept {
    // Written so that NaN fails the test.
    return value >= -bound && value <= bound;
}

}  // namespace

bool parse_site(lumo_site_s& site, std::string_view line) {
    // A C string ends at its first NUL, and so did the lines of old.
    line = line.substr(0, line.find('\0'));
    regmatch_t m[kSiteLineSlots];
    if (!match_site_line(line, m)) return false;
    // Filled aside and moved in, so the site is unchanged on failure.
    lumo_site_s parsed = site;
    // The copy above also preserves submit_path, which no slot of the line supplies.
    parsed.address = std::string(sub_match(line, m, 1));
    parsed.protocol = protocol_from_word(sub_match(line, m, 2));
    parsed.port = parse_int(sub_match(line, m, 3));
    parsed.query_path = std::string(sub_match(line, m, 4));
    const auto latitude = static_cast<float>(parse_float(sub_match(line, m, 6)));
    // The line holds an unsigned figure and a letter, the record a signed one: "S" with 37.5
    // becomes -37.5. Any letter but "S" here, or "W" for the longitude, leaves the value as read.
    parsed.latitude = sub_match(line, m, 5) == "S" ? -latitude : latitude;
    const auto longitude = static_cast<float>(parse_float(sub_match(line, m, 8)));
    parsed.longitude = sub_match(line, m, 7) == "W" ? -longitude : longitude;
    parsed.desc = std::string(sub_match(line, m, 9));
    site = std::move(parsed);
    return true;
}

void print_site(const lumo_site_s& site) {
    std::printf("Address: ");
    switch (site.protocol) {
        case PROTO_LUMOP:
            std::printf("%s:%d\n", printable(site.address, ""), site.port);
            break;
        case PROTO_HTTP:
            // Only the HTTP form shows the query path; the text protocol's address ends at the
            // port.
            std::printf("http://%s:%d%s\n", printable(site.address, ""), site.port,
                        printable(site.query_path, ""));
            break;
        default:
            std::printf("<unknown protocol>\n");
            break;
    }
    std::printf("Description: %s\n", printable(site.desc, ""));
    std::printf("Location: %4.2f %4.2f\n", static_cast<double>(site.latitude),
                static_cast<double>(site.longitude));
}

bool convert_site(iconv_t cd, lumo_site_s& site) { return convert_text(cd, site.desc); }

// The limits themselves count as valid, so 90 and -180 pass, while 90.5 doesn't.
bool is_location(float latitude, float longitude) noexcept {
    return is_within(latitude, 90.0f) && is_within(longitude, 180.0f);
}

lumo_error_t use_site(Connection& conn, const lumo_site_s& site) {
    // The error is both stored on the connection and returned, and the connection's server stays
    // as it was.
    if (!site.address || site.protocol == PROTO_UNKNOWN) {
        store_error(&conn, LUMO_ERR_INVALID);
        return LUMO_ERR_INVALID;
    }
    // Every protocol but the text protocol's is taken for HTTP.
    const bool is_http = site.protocol != PROTO_LUMOP;
    return use_server(conn, site.address ? site.address->c_str() : nullptr,
                      static_cast<uint32_t>(site.port), is_http,
                      site.query_path ? site.query_path->c_str() : nullptr);
}

}  // namespace lumo
