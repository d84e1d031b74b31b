/*
 * Exercises state that the whole process shares: the flag bits, the compiled patterns,
 * lumo_search_conn and the log level. Since it outlives a single test, both fixtures restore what
 * their tests change in TearDown, and tests count on starting without flags, patterns or a search
 * connection. Start-up is reached through liblumo_init or as a side effect of lumo_new, and the
 * same helpers check the result of both routes.
 */
#include <gtest/gtest.h>

#include <string>

#include "lumo/lumo_conn.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_regex.h"
#include "text_flags.h"

namespace {

class Flags : public testing::Test {
  protected:
    // Clears all 32 bits, because SetAndResetBits expects to begin at 0 whichever test ran before
    // it.
    void TearDown() override { liblumo_reset_flags(0xffffffffu); }
};

TEST_F(Flags, SetAndResetBits) {
    EXPECT_EQ(liblumo_flags(), 0u);
    liblumo_set_flags(3);
    EXPECT_EQ(liblumo_flags(), 3u);
    // Reset removes only the bits it is given: 3 without bit 0 leaves 2.
    liblumo_reset_flags(1);
    EXPECT_EQ(liblumo_flags(), 2u);
    // Unknown bits are kept as given.
    liblumo_set_flags(0x80000000u);
    EXPECT_EQ(liblumo_flags(), 0x80000002u);
}

TEST_F(Flags, EmptyStringFlagChangesMissingTexts) {
    const char* text = "Planet Hell";
    // Compares pointers, not characters: a text that exists must come back as the same pointer,
    // with or without the flag.
    EXPECT_EQ(lumo::getter_text(text), text);
    EXPECT_EQ(lumo::getter_text(static_cast<const char*>(nullptr)), nullptr);
    liblumo_set_flags(LUMO_F_NO_TRACK_ARTIST);
    EXPECT_EQ(lumo::getter_text(static_cast<const char*>(nullptr)), nullptr);
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    EXPECT_EQ(lumo::getter_text(text), text);
    const char* missing = lumo::getter_text(static_cast<const char*>(nullptr));
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, "");
}

class StartUp : public testing::Test {
  protected:
    void TearDown() override {
        // Shutdown keeps the flags and the log level, so each needs its own reset here.
        liblumo_shutdown();
        liblumo_reset_flags(0xffffffffu);
        lumo_log_set_level(LUMO_LOG_WARN);
    }
};

bool all_patterns_compiled() {
    return REGEX_TRACK_FRAME_OFFSETS && REGEX_TRACK_FRAME_OFFSET && REGEX_DISC_LENGTH &&
           REGEX_DISC_REVISION && REGEX_DISC_TITLE && REGEX_DISC_YEAR && REGEX_DISC_GENRE &&
           REGEX_DISC_EXT && REGEX_TRACK_TITLE && REGEX_TRACK_EXT && REGEX_PLAY_ORDER &&
           REGEX_QUERY_MATCH && REGEX_SITE && REGEX_TEXT_SEARCH;
}

// Not the opposite of all_patterns_compiled: if only some patterns are set, both return false, so
// a partial start or shutdown fails either check. A new pattern has to be added to both lists.
bool no_pattern_compiled() {
    return !REGEX_TRACK_FRAME_OFFSETS && !REGEX_TRACK_FRAME_OFFSET && !REGEX_DISC_LENGTH &&
           !REGEX_DISC_REVISION && !REGEX_DISC_TITLE && !REGEX_DISC_YEAR && !REGEX_DISC_GENRE &&
           !REGEX_DISC_EXT && !REGEX_TRACK_TITLE && !REGEX_TRACK_EXT && !REGEX_PLAY_ORDER &&
           !REGEX_QUERY_MATCH && !REGEX_SITE && !REGEX_TEXT_SEARCH;
}

void expect_search_conn_configured() {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_NE(lumo_search_conn, nullptr);
    EXPECT_NE(lumo_is_http_enabled(lumo_search_conn), 0u);
    EXPECT_EQ(lumo_get_server_port(lumo_search_conn), 80u);
    ASSERT_NE(lumo_get_http_path_query(lumo_search_conn), nullptr);
    EXPECT_STREQ(lumo_get_http_path_query(lumo_search_conn), "/freedb_search.php");
}

TEST_F(StartUp, ShutdownWithoutStartDoesNothing) {
    liblumo_shutdown();
    liblumo_shutdown();
    EXPECT_EQ(lumo_search_conn, nullptr);
    EXPECT_TRUE(no_pattern_compiled());
}

TEST_F(StartUp, InitCompilesPatternsAndConfiguresSearchConn) {
    liblumo_init();
    EXPECT_TRUE(all_patterns_compiled());
    expect_search_conn_configured();

    // The server name is left at a new connection's default.
    lumo_conn_t* plain = lumo_new();
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(lumo_get_server_name(plain), nullptr);
    ASSERT_NE(lumo_get_server_name(lumo_search_conn), nullptr);
    EXPECT_STREQ(lumo_get_server_name(lumo_search_conn), lumo_get_server_name(plain));
    lumo_destroy(plain);
}

TEST_F(StartUp, SecondStartKeepsTheSearchConn) {
    liblumo_init();
    // Kept to show that neither a second init nor lumo_new replaces the connection.
    lumo_conn_t* const first = lumo_search_conn;
    ASSERT_NE(first, nullptr);
    liblumo_init();
    EXPECT_EQ(lumo_search_conn, first);
    lumo_conn_t* conn = lumo_new();
    EXPECT_EQ(lumo_search_conn, first);
    lumo_destroy(conn);
}

TEST_F(StartUp, NewConnectionStartsTheLibrary) {
    lumo_conn_t* conn = lumo_new();
    ASSERT_NE(conn, nullptr);
    // The caller gets a connection of its own, so destroying it below does not touch the shared
    // one.
    EXPECT_NE(lumo_search_conn, conn);
    EXPECT_TRUE(all_patterns_compiled());
    expect_search_conn_configured();
    lumo_destroy(conn);
}

TEST_F(StartUp, ShutdownReleasesAndAllowsRestart) {
    liblumo_init();
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    lumo_log_set_level(LUMO_LOG_DEBUG);
    liblumo_shutdown();
    EXPECT_EQ(lumo_search_conn, nullptr);
    EXPECT_TRUE(no_pattern_compiled());

    // Flags and log settings outlive a shutdown.
    EXPECT_EQ(liblumo_flags(), static_cast<uint32_t>(LUMO_F_EMPTY_STR));
    // Capturing must begin before the log call. The debug line appears only if the level set
    // before the shutdown is still in force.
    testing::internal::CaptureStderr();
    lumo_log(LUMO_LOG_DEBUG, "after shutdown");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "debug: after shutdown\n");
    lumo_log_set_level(LUMO_LOG_WARN);

    liblumo_init();
    EXPECT_TRUE(all_patterns_compiled());
    expect_search_conn_configured();
}

}  // namespace
