// Owning handles for the library's public objects, so that a test that
// stops half-way still releases what it made. Only public headers here:
// tests linked against the shared library alone use it too.
#ifndef LUMO_TESTS_SUPPORT_HANDLES_H
#define LUMO_TESTS_SUPPORT_HANDLES_H

#include <cstdlib>
#include <memory>

#include "lumo/ll.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_site.h"
#include "lumo/lumo_track.h"

namespace lumo_test {

struct ConnDeleter {
    void operator()(lumo_conn_t* conn) const noexcept { lumo_destroy(conn); }
};
using ConnPtr = std::unique_ptr<lumo_conn_t, ConnDeleter>;

struct DiscDeleter {
    void operator()(lumo_disc_t* disc) const noexcept { lumo_disc_destroy(disc); }
};
using DiscPtr = std::unique_ptr<lumo_disc_t, DiscDeleter>;

// For a track on no disc: a disc destroys its own tracks.
struct TrackDeleter {
    void operator()(lumo_track_t* track) const noexcept { lumo_track_destroy(track); }
};
using TrackPtr = std::unique_ptr<lumo_track_t, TrackDeleter>;

struct SiteDeleter {
    void operator()(lumo_site_t* site) const noexcept { lumo_site_destroy(site); }
};
using SitePtr = std::unique_ptr<lumo_site_t, SiteDeleter>;

struct ListDeleter {
    void operator()(list_t* list) const noexcept { list_destroy(list); }
};
using ListPtr = std::unique_ptr<list_t, ListDeleter>;

// For what the library hands over to be released with free(), such as
// the texts of lumo_cache_file_name() and lumo_regex_get_string().
struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
template <typename T>
using FreePtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace lumo_test

#endif  // LUMO_TESTS_SUPPORT_HANDLES_H
