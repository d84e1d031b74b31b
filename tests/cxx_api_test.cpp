// The umbrella header from C++, linked against the shared library only:
// the declarations must carry C linkage and match what the library exports.
#include <lumo/lumo.h>

#include <gtest/gtest.h>

#include <string>

#include "handles.h"

namespace {

// The tracks start at seconds 2, 266 and 533, whose digits add up to 27, or 0x1b; 900 minus 2 is
// 0x382, and there are three tracks. Offsets are set after adding here.
TEST(CxxApi, ComputesDiscIdThroughUmbrellaHeader) {
    lumo_test::DiscPtr disc(lumo_disc_new());
    ASSERT_NE(disc, nullptr);
    lumo_disc_set_length(disc.get(), 900);
    for (int32_t offset : {150, 20000, 40000}) {
        lumo_track_t* track = lumo_track_new();
        ASSERT_NE(track, nullptr);
        // From here the disc owns the track and frees it, so the raw pointer needs no cleanup.
        lumo_disc_add_track(disc.get(), track);
        lumo_track_set_frame_offset(track, offset);
    }
    lumo_disc_calc_discid(disc.get());
    EXPECT_EQ(lumo_disc_get_discid(disc.get()), 0x1b038203u);
}

// Making a connection also sets up the shared lumo_search_conn with its own query path. Shutdown
// takes it down and resets the pointer, so it must not be used afterwards.
TEST(CxxApi, ConnectionAndLibraryStateAreReachable) {
    lumo_conn_t* conn = lumo_new();
    ASSERT_NE(conn, nullptr);
    EXPECT_NE(lumo_search_conn, nullptr);
    EXPECT_EQ(std::string(lumo_get_http_path_query(lumo_search_conn)), "/freedb_search.php");
    EXPECT_EQ(lumo_errno(conn), LUMO_ERR_OK);
    EXPECT_STREQ(LUMO_CATEGORY[LUMO_CAT_SOUNDTRACK], "soundtrack");
    EXPECT_NE(REGEX_QUERY_MATCH, nullptr);
    EXPECT_EQ(std::string(LUMO_VERSION_STRING), std::to_string(LUMO_VERSION_MAJOR) + "." +
                                                    std::to_string(LUMO_VERSION_MINOR) + "." +
                                                    std::to_string(LUMO_VERSION_PATCH));
    lumo_destroy(conn);
    liblumo_shutdown();
    EXPECT_EQ(lumo_search_conn, nullptr);
}

}  // namespace
