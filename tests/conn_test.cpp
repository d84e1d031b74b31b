/*
 * Checks the settings, error state and cleanup of a connection handle through the library's C
 * calls, and reads the handle's struct fields directly beside the getters. The fixture makes a
 * fresh handle per test, with HOME set to /h and a log capture in place, then destroys it and
 * restores the process-wide state. A typical test calls a setter, reads the value back and
 * compares the error code or the captured log. Where a test needs sites, a socket or an old error
 * code, it plants them in the handle by hand, so no server is involved.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "lumo/ll.h"
#include "lumo/lumo_cmd.h"
#include "lumo/lumo_disc.h"
#include "lumo/lumo_conn.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_site.h"
#include "handles.h"
#include "log_capture.h"
#include "cmd_conn.h"

namespace {

// Makes a std::string of a C string that may be null, so that comparisons look at characters and a
// mismatch prints readably. Building a std::string from a null pointer is undefined behaviour,
// hence the marker text.
std::string text(const char* value) { return value ? value : "<null>"; }

// GoogleTest builds a new fixture object for each test, so conn_ and log_ start afresh. HOME and
// the library flags belong to the process and have to be put back by hand.
class Conn : public testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string before the setenv below, which may invalidate the pointer that
        // getenv returned.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        // Must come before the handle is made, because the default cache directory derives from
        // HOME. With /h the expected path is the same on any machine.
        setenv("HOME", "/h", 1);
        conn_ = lumo_new();
        ASSERT_NE(conn_, nullptr);
        // Drops whatever creating the handle logged, so that a test can assert an empty log for
        // its own calls.
        log_.clear();
    }

    void TearDown() override {
        // Also runs when a test has set conn_ to null after destroying the handle itself, or when
        // SetUp got no handle; lumo_destroy ignores null. The handle goes before the library is
        // shut down.
        lumo_destroy(conn_);
        liblumo_shutdown();
        // Flags are global. Left set, LUMO_F_EMPTY_STR would make the next test read "" where it
        // expects NULL.
        liblumo_reset_flags(0xffffffffu);
        if (saved_home_) {
            setenv("HOME", saved_home_->c_str(), 1);
        } else {
            // HOME was not set before the test, so it is removed again; leaving /h behind would
            // affect later tests in the same process.
            unsetenv("HOME");
        }
    }

    lumo_test::LogCapture log_;
    lumo_conn_t* conn_ = nullptr;

  private:
    // No value means HOME was not set at all, which differs from HOME set to an empty string.
    std::optional<std::string> saved_home_;
};

// Pins what a caller gets without setting anything. HTTP and its proxy are both off, yet the two
// paths and the proxy port are already filled in, so changing one of these literals changes the
// behaviour of programs that rely on the defaults.
TEST_F(Conn, FreshConnectionHasDefaults) {
    EXPECT_STREQ(lumo_get_server_name(conn_), "gnudb.gnudb.org");
    EXPECT_EQ(lumo_get_server_port(conn_), 888u);
    EXPECT_EQ(lumo_get_timeout(conn_), 10u);
    EXPECT_EQ(lumo_get_command_timeout(conn_), 60u);
    EXPECT_STREQ(lumo_get_http_path_query(conn_), "/~cddb/cddb.cgi");
    EXPECT_STREQ(lumo_get_http_path_submit(conn_), "/~cddb/submit.cgi");
    EXPECT_EQ(lumo_is_http_enabled(conn_), 0u);
    EXPECT_EQ(lumo_is_http_proxy_enabled(conn_), 0u);
    EXPECT_EQ(lumo_get_http_proxy_server_name(conn_), nullptr);
    EXPECT_EQ(lumo_get_http_proxy_server_port(conn_), 8080u);
    EXPECT_EQ(lumo_get_http_proxy_username(conn_), nullptr);
    EXPECT_EQ(lumo_get_http_proxy_password(conn_), nullptr);
    EXPECT_EQ(lumo_cache_mode(conn_), CACHE_ON);
    EXPECT_STREQ(lumo_cache_get_dir(conn_), "/h/.ridazuviz");
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK);

    EXPECT_EQ(conn_->buf_size, 1024u);
    // The line buffer is as long as buf_size says; lumo_set_buf_size has to keep the two equal.
    EXPECT_EQ(conn_->line.size(), 1024u);
    EXPECT_FALSE(conn_->link.socket.is_open());
    EXPECT_EQ(conn_->client.cname, "liblumo");
    EXPECT_EQ(conn_->client.cversion, "1.3.2");
    EXPECT_EQ(conn_->client.user, "anonymous");
    EXPECT_EQ(conn_->client.hostname, "localhost");
    // No authentication token exists until one of the credential setters builds it.
    EXPECT_FALSE(conn_->proxy.auth);
    EXPECT_EQ(conn_->cache_file, nullptr);
    EXPECT_EQ(conn_->srch.fields, 3u);
    EXPECT_EQ(conn_->srch.cats, 0xffffffffu);
    EXPECT_TRUE(conn_->matches.empty());
    EXPECT_TRUE(conn_->sites.empty());
    EXPECT_EQ(conn_->charset.cd_to_freedb, nullptr);
    EXPECT_EQ(conn_->charset.cd_from_freedb, nullptr);
    EXPECT_EQ(lumo_first_site(conn_), nullptr);
}

// Passes a null handle to getters, setters, clone and destroy. Number getters answer 0, the cache
// counts as off although a fresh connection has it on, and calls that report a status return their
// failure value.
TEST_F(Conn, NullHandleGivesNeutralValues) {
    EXPECT_EQ(lumo_errno(nullptr), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_get_server_port(nullptr), 0u);
    EXPECT_EQ(lumo_get_timeout(nullptr), 0u);
    EXPECT_EQ(lumo_get_command_timeout(nullptr), 0u);
    EXPECT_EQ(lumo_get_http_proxy_server_port(nullptr), 0u);
    EXPECT_EQ(lumo_is_http_enabled(nullptr), 0u);
    EXPECT_EQ(lumo_cache_mode(nullptr), CACHE_OFF);
    EXPECT_EQ(lumo_set_site(nullptr, nullptr), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_set_email_address(nullptr, "a@b"), 0);
    EXPECT_EQ(lumo_set_charset(nullptr, "ISO-8859-1"), 0);
    EXPECT_EQ(lumo_first_site(nullptr), nullptr);
    EXPECT_EQ(lumo_next_site(nullptr), nullptr);
    // Setters on no connection are ignored rather than crash.
    lumo_set_server_name(nullptr, "x");
    lumo_set_timeout(nullptr, 3);
    lumo_set_command_timeout(nullptr, 3);
    lumo_cache_only(nullptr);
    lumo_set_http_proxy_credentials(nullptr, "u", "p");
    // Either side of a clone may be missing. The second call has a real target, which must stay as
    // it was; its proxy host is still unset further down.
    lumo_clone_proxy(nullptr, conn_);
    lumo_clone_proxy(conn_, nullptr);
    lumo_destroy(nullptr);

    using Getter = const char* (*)(const lumo_conn_t*);
    const Getter kStringGetters[] = {
        lumo_get_server_name,         lumo_get_http_path_query,
        lumo_get_http_path_submit,    lumo_get_http_proxy_server_name,
        lumo_get_http_proxy_username, lumo_get_http_proxy_password,
    };
    for (Getter get : kStringGetters) EXPECT_EQ(get(nullptr), nullptr);
    EXPECT_EQ(lumo_cache_get_dir(nullptr), nullptr);

    // Switches the string getters from NULL to "" for a missing value. That covers a null handle
    // as well as an unset string on a live connection, such as the proxy host here.
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    for (Getter get : kStringGetters) EXPECT_STREQ(get(nullptr), "");
    EXPECT_STREQ(lumo_get_http_proxy_server_name(conn_), "");
    // The cache directory getter does not follow the flag and still answers NULL, so callers have
    // to test for null even with the flag set.
    EXPECT_EQ(lumo_cache_get_dir(nullptr), nullptr);
}

// Runs the same steps over setters that share one signature. These keep the old value when given
// NULL, unlike the proxy user name setter, where NULL clears it.
TEST_F(Conn, StringSettersCopyAndIgnoreNull) {
    struct Field {
        const char* name;
        void (*set)(lumo_conn_t*, const char*);
        const char* (*get)(const lumo_conn_t*);
    };
    const Field kFields[] = {
        {"server name", lumo_set_server_name, lumo_get_server_name},
        {"query path", lumo_set_http_path_query, lumo_get_http_path_query},
        {"submit path", lumo_set_http_path_submit, lumo_get_http_path_submit},
        {"proxy host", lumo_set_http_proxy_server_name, lumo_get_http_proxy_server_name},
    };
    for (const auto& field : kFields) {
        std::string value = std::string("value of ") + field.name;
        field.set(conn_, value.c_str());
        // Changes the caller's buffer after the call. A setter that kept the pointer instead of
        // copying would now return text starting with X.
        value[0] = 'X';
        EXPECT_EQ(text(field.get(conn_)), std::string("value of ") + field.name) << field.name;
        field.set(conn_, nullptr);
        EXPECT_EQ(text(field.get(conn_)), std::string("value of ") + field.name) << field.name;
    }
}

TEST_F(Conn, TimeOutBeyondTheLongestStaysTheLongest) {
    // Stored as a signed value, 3000000000 would wrap to "no wait at all".
    lumo_set_timeout(conn_, 3000000000u);
    // INT32_MAX is 2147483647, so the requested 3000000000 is cut to that. Converted to a signed
    // 32-bit value without the limit it would be -1294967296.
    EXPECT_EQ(lumo_get_timeout(conn_), static_cast<unsigned>(INT32_MAX));
    EXPECT_GT(conn_->server.timeout, 0);
}

// Uses values that differ from the defaults, so a setter that did nothing, or wrote into a
// neighbouring field, shows up.
TEST_F(Conn, NumberSettersStoreTheirField) {
    lumo_set_server_port(conn_, 8880);
    lumo_set_timeout(conn_, 3);
    lumo_set_command_timeout(conn_, 5);
    lumo_set_http_proxy_server_port(conn_, 3128);
    lumo_search_set_fields(conn_, SEARCH_TRACK);
    lumo_search_set_categories(conn_, 0x5);
    EXPECT_EQ(lumo_get_server_port(conn_), 8880u);
    EXPECT_EQ(lumo_get_timeout(conn_), 3u);
    EXPECT_EQ(lumo_get_command_timeout(conn_), 5u);
    EXPECT_EQ(lumo_get_http_proxy_server_port(conn_), 3128u);
    // The command time-out has no upper limit of the kind lumo_set_timeout applies: 0 and
    // 4000000000 both come back unchanged.
    lumo_set_command_timeout(conn_, 0);
    EXPECT_EQ(lumo_get_command_timeout(conn_), 0u);
    lumo_set_command_timeout(conn_, 4000000000u);
    EXPECT_EQ(lumo_get_command_timeout(conn_), 4000000000u);
    EXPECT_EQ(conn_->srch.fields, static_cast<uint32_t>(SEARCH_TRACK));
    // The category mask replaces the old one. It started with all bits set, so merging 0x5 into it
    // would have left 0xffffffff.
    EXPECT_EQ(conn_->srch.cats, 0x5u);

    lumo_cache_only(conn_);
    EXPECT_EQ(lumo_cache_mode(conn_), CACHE_ONLY);
    lumo_cache_disable(conn_);
    EXPECT_EQ(lumo_cache_mode(conn_), CACHE_OFF);
    lumo_cache_enable(conn_);
    EXPECT_EQ(lumo_cache_mode(conn_), CACHE_ON);
}

TEST_F(Conn, EmailAddressSplitsAtFirstAt) {
    ASSERT_EQ(lumo_set_email_address(conn_, "me@host@example.org"), 1);
    EXPECT_EQ(conn_->client.user, "me");
    EXPECT_EQ(conn_->client.hostname, "host@example.org");
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK);
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "lumo_set_email_address()"));
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...user name = 'me'"));
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "...host name = 'host@example.org'"));
}

// An address needs an @ with text on both sides. The table covers an empty user, an empty host, no
// @ at all, both sides empty, an empty string and NULL.
TEST_F(Conn, EmailAddressRejectionsKeepTheOldAddress) {
    const char* const kRejected[] = {"@example.org", "me@", "me.example.org", "@", "", nullptr};
    // Sets an address that differs from the default anonymous at localhost, so a rejection that
    // fell back to the default would be noticed as well as one that stored half of the new
    // address.
    ASSERT_EQ(lumo_set_email_address(conn_, "old@example.org"), 1);
    for (const char* address : kRejected) {
        // Cleared for each address, because otherwise the error logged for the first one would
        // satisfy the check for the rest.
        log_.clear();
        EXPECT_EQ(lumo_set_email_address(conn_, address), 0) << text(address);
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_EMAIL_INVALID) << text(address);
        EXPECT_TRUE(log_.has(LUMO_LOG_ERROR, "submit e-mail address invalid")) << text(address);
        EXPECT_EQ(conn_->client.user, "old");
        EXPECT_EQ(conn_->client.hostname, "example.org");
    }
}

// The tilde is replaced by the value of HOME with no separator added, so "~x" becomes "/hx" and is
// not looked up as a user's home. A tilde further inside the path is ordinary text.
TEST_F(Conn, CacheDirExpandsOnlyALeadingTilde) {
    struct Case {
        const char* dir;
        const char* expected;
    };
    const Case kCases[] = {
        {"~/x", "/h/x"}, {"~", "/h"}, {"~x", "/hx"}, {"music/~/x", "music/~/x"}, {"/abs", "/abs"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(lumo_cache_set_dir(conn_, c.dir), 1) << c.dir;
        EXPECT_EQ(text(lumo_cache_get_dir(conn_)), c.expected) << c.dir;
    }
    // NULL reports success and keeps the directory. The expected "/abs" is the last entry of the
    // table above, so adding a case after it means changing this check too.
    EXPECT_EQ(lumo_cache_set_dir(conn_, nullptr), 1);
    EXPECT_STREQ(lumo_cache_get_dir(conn_), "/abs");
    EXPECT_TRUE(log_.has(LUMO_LOG_DEBUG, "lumo_cache_set_dir()"));
}

// Finds the home directory that the password database gives for the current user, or no value if
// there is no entry, as can happen for a bare user ID. The text is copied because getpwuid returns
// storage that a later call may overwrite.
std::optional<std::string> passwd_home() {
    const passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir) return std::nullopt;
    return std::string(entry->pw_dir);
}

TEST_F(Conn, CacheDirWithoutHome) {
    unsetenv("HOME");
    // The fixture's handle was made while HOME was /h, so a new one is needed to see the default
    // chosen without HOME.
    lumo_conn_t* conn = lumo_new();
    ASSERT_NE(conn, nullptr);
    const std::optional<std::string> home = passwd_home();
    // The default falls back to the password database. Which branch applies depends on the
    // machine, so the expectation is worked out here instead of being written as a literal.
    if (home) {
        EXPECT_EQ(text(lumo_cache_get_dir(conn)), *home + "/.ridazuviz");
    } else {
        EXPECT_EQ(lumo_cache_get_dir(conn), nullptr);
    }

    // An explicit "~" means HOME only; the password database is not asked.
    EXPECT_EQ(lumo_cache_set_dir(conn, "~x"), 1);
    // The call above reported success although "~x" could not be expanded. The result is no
    // directory at all: neither the literal "~x" nor the earlier default is kept.
    EXPECT_EQ(lumo_cache_get_dir(conn), nullptr);
    liblumo_set_flags(LUMO_F_EMPTY_STR);
    EXPECT_EQ(lumo_cache_get_dir(conn), nullptr);
    lumo_destroy(conn);
}

// The two descriptors are opened and dropped as a pair, so code that finds one of them set can
// rely on the other.
TEST_F(Conn, CharsetOpensBothDirectionsOrNone) {
    ASSERT_EQ(lumo_set_charset(conn_, "ISO-8859-1"), 1);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK);
    EXPECT_NE(conn_->charset.cd_to_freedb, nullptr);
    EXPECT_NE(conn_->charset.cd_from_freedb, nullptr);

    const char* const kUnusable[] = {"no-such-charset", nullptr};
    for (const char* name : kUnusable) {
        // Opens a working pair again before each bad name. Without it the second round would start
        // with null descriptors and could not show that a failed call drops the earlier pair.
        ASSERT_EQ(lumo_set_charset(conn_, "ISO-8859-1"), 1);
        EXPECT_EQ(lumo_set_charset(conn_, name), 0) << text(name);
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_INVALID_CHARSET);
        EXPECT_EQ(conn_->charset.cd_to_freedb, nullptr);
        EXPECT_EQ(conn_->charset.cd_from_freedb, nullptr);
    }
    // An unusable charset is reported through the return value and the error code, with no log
    // line, unlike a rejected e-mail address.
    EXPECT_TRUE(log_.all().empty());
}

TEST_F(Conn, ProxyCredentialsBuildBasicAuth) {
    // Stores the Base64 form of "user:pass" and nothing else; the plain name and password stay
    // unset, as the two getters show.
    lumo_set_http_proxy_credentials(conn_, "user", "pass");
    EXPECT_EQ(text(conn_->proxy.auth ? conn_->proxy.auth->c_str() : nullptr), "dXNlcjpwYXNz");
    EXPECT_EQ(lumo_get_http_proxy_username(conn_), nullptr);
    EXPECT_EQ(lumo_get_http_proxy_password(conn_), nullptr);

    // NULL counts as an empty string for both parts, so what gets encoded is the lone colon and
    // the token is still present.
    lumo_set_http_proxy_credentials(conn_, nullptr, nullptr);
    EXPECT_EQ(*conn_->proxy.auth, "Og==");  // ":"

    // The single setters rebuild the token from the plain name and password kept in the handle.
    // The "pass" given to the combined setter was not kept, so the token holds "user:" until the
    // password is set separately.
    lumo_set_http_proxy_username(conn_, "user");
    EXPECT_EQ(*conn_->proxy.auth, "dXNlcjo=");  // "user:"
    lumo_set_http_proxy_password(conn_, "pass");
    EXPECT_EQ(*conn_->proxy.auth, "dXNlcjpwYXNz");
    EXPECT_STREQ(lumo_get_http_proxy_username(conn_), "user");
    EXPECT_STREQ(lumo_get_http_proxy_password(conn_), "pass");

    // Here NULL clears the stored name, and the token is rebuilt at once from what remains.
    lumo_set_http_proxy_username(conn_, nullptr);
    EXPECT_EQ(lumo_get_http_proxy_username(conn_), nullptr);
    EXPECT_EQ(*conn_->proxy.auth, "OnBhc3M=");  // ":pass"

    // Credentials must not reach the log. The search covers each line captured during the calls
    // above.
    for (const auto& line : log_.all()) EXPECT_EQ(line.second.find("pass"), std::string::npos);
}

// With either text missing the call changes neither field, so a name can't end up paired with the
// version of another program.
TEST_F(Conn, SetClientNeedsBothTexts) {
    lumo_set_client(conn_, "tool", nullptr);
    lumo_set_client(conn_, nullptr, "2.0");
    EXPECT_EQ(conn_->client.cname, "liblumo");
    EXPECT_EQ(conn_->client.cversion, "1.3.2");
    lumo_set_client(conn_, "tool", "2.0");
    EXPECT_EQ(conn_->client.cname, "tool");
    EXPECT_EQ(conn_->client.cversion, "2.0");
}

using Site = lumo_test::SitePtr;

// Builds a site for the tests below and hands its ownership to the caller. A null address skips
// the address call, and the port with it, which gives a site without an address; a null path is
// passed on as it is.
Site make_site(const char* address, uint32_t port, lumo_protocol_t protocol, const char* path) {
    Site site(lumo_site_new());
    if (address) lumo_site_set_address(site.get(), address, port);
    lumo_site_set_protocol(site.get(), protocol);
    lumo_site_set_query_path(site.get(), path);
    return site;
}

TEST_F(Conn, SetSiteFollowsTheProtocol) {
    // HTTP is off by default, so it is switched on first; otherwise the check that a text-protocol
    // site turns it off would prove nothing.
    lumo_http_enable(conn_);
    Site text_site = make_site("mirror.example.org", 8880, PROTO_LUMOP, "/ignored");
    ASSERT_EQ(lumo_set_site(conn_, text_site.get()), LUMO_ERR_OK);
    EXPECT_STREQ(lumo_get_server_name(conn_), "mirror.example.org");
    EXPECT_EQ(lumo_get_server_port(conn_), 8880u);
    EXPECT_EQ(lumo_is_http_enabled(conn_), 0u);
    // A path given with a text-protocol site is not taken over, so the default query path
    // survives.
    EXPECT_STREQ(lumo_get_http_path_query(conn_), "/~cddb/cddb.cgi");

    // Neither kind needs nor touches the submission path or the proxy.
    Site http_site = make_site("web.example.org", 80, PROTO_HTTP, "/cgi/cddb.cgi");
    ASSERT_EQ(lumo_set_site(conn_, http_site.get()), LUMO_ERR_OK);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK);
    EXPECT_STREQ(lumo_get_server_name(conn_), "web.example.org");
    EXPECT_EQ(lumo_get_server_port(conn_), 80u);
    EXPECT_EQ(lumo_is_http_enabled(conn_), 1u);
    EXPECT_EQ(lumo_is_http_proxy_enabled(conn_), 0u);
    EXPECT_STREQ(lumo_get_http_path_query(conn_), "/cgi/cddb.cgi");
    EXPECT_STREQ(lumo_get_http_path_submit(conn_), "/~cddb/submit.cgi");

    Site text_site_without_path = make_site("bare.example.org", 888, PROTO_LUMOP, nullptr);
    EXPECT_EQ(lumo_set_site(conn_, text_site_without_path.get()), LUMO_ERR_OK);
    // The path is the one left by the HTTP site before. Switching to the text protocol does not
    // clear it.
    EXPECT_STREQ(lumo_get_http_path_query(conn_), "/cgi/cddb.cgi");
    EXPECT_TRUE(log_.all().empty());
}

// A site is checked in full before anything is stored. A refusal leaves server, port, protocol and
// path as they were, and changes just the error code.
TEST_F(Conn, SetSiteRefusesUnusableSites) {
    struct Case {
        const char* name;
        Site site;
    };
    Case cases[] = {
        {"unknown protocol", make_site("a.example.org", 1, PROTO_UNKNOWN, "/p")},
        {"no address", make_site(nullptr, 1, PROTO_LUMOP, "/p")},
        {"http without path", make_site("a.example.org", 1, PROTO_HTTP, nullptr)},
        {"no site", nullptr},
    };
    for (const auto& c : cases) {
        // Done before each case so that a refused text-protocol site, such as the one without an
        // address, would be caught if it had already switched HTTP off.
        lumo_http_enable(conn_);
        EXPECT_EQ(lumo_set_site(conn_, c.site.get()), LUMO_ERR_INVALID) << c.name;
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_INVALID) << c.name;
        EXPECT_STREQ(lumo_get_server_name(conn_), "gnudb.gnudb.org") << c.name;
        EXPECT_EQ(lumo_get_server_port(conn_), 888u) << c.name;
        EXPECT_EQ(lumo_is_http_enabled(conn_), 1u) << c.name;
        EXPECT_STREQ(lumo_get_http_path_query(conn_), "/~cddb/cddb.cgi") << c.name;
    }
    EXPECT_TRUE(log_.all().empty());
}

TEST_F(Conn, HttpAndProxyFlagsInterplay) {
    // Plants an old error so that the check below shows that enabling the proxy resets the code.
    conn_->errnum = LUMO_ERR_UNKNOWN;
    // The dependency runs one way: enabling the proxy brings HTTP with it, but disabling HTTP
    // leaves the proxy flag set, and disabling the proxy leaves HTTP on.
    lumo_http_proxy_enable(conn_);
    EXPECT_EQ(lumo_is_http_enabled(conn_), 1u);
    EXPECT_EQ(lumo_is_http_proxy_enabled(conn_), 1u);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_OK);

    lumo_http_disable(conn_);
    EXPECT_EQ(lumo_is_http_enabled(conn_), 0u);
    EXPECT_EQ(lumo_is_http_proxy_enabled(conn_), 1u);

    lumo_http_enable(conn_);
    lumo_http_proxy_disable(conn_);
    EXPECT_EQ(lumo_is_http_enabled(conn_), 1u);
    EXPECT_EQ(lumo_is_http_proxy_enabled(conn_), 0u);
}

TEST_F(Conn, CloneProxyOnlyFromAnEnabledProxy) {
    lumo_conn_t* src = lumo_new();
    ASSERT_NE(src, nullptr);
    lumo_set_http_proxy_server_name(src, "proxy.example.org");
    lumo_set_http_proxy_server_port(src, 3128);
    lumo_set_http_proxy_credentials(src, "user", "pass");

    // The source has a host, port and token, but its proxy is not enabled, so nothing is copied,
    // not even the settings already filled in.
    lumo_clone_proxy(conn_, src);
    EXPECT_EQ(lumo_get_http_proxy_server_name(conn_), nullptr);
    EXPECT_EQ(lumo_get_http_proxy_server_port(conn_), 8080u);
    EXPECT_FALSE(conn_->proxy.auth);
    EXPECT_EQ(lumo_is_http_enabled(conn_), 0u);
    EXPECT_EQ(lumo_is_http_proxy_enabled(conn_), 0u);

    lumo_http_proxy_enable(src);
    // Gives the target a name of its own, and so a token for "mine:". The clone replaces the token
    // but leaves the name; the source's plain name is unset, so copying it would have cleared
    // "mine".
    lumo_set_http_proxy_username(conn_, "mine");
    lumo_clone_proxy(conn_, src);
    EXPECT_STREQ(lumo_get_http_proxy_server_name(conn_), "proxy.example.org");
    EXPECT_EQ(lumo_get_http_proxy_server_port(conn_), 3128u);
    EXPECT_EQ(text(conn_->proxy.auth ? conn_->proxy.auth->c_str() : nullptr), "dXNlcjpwYXNz");
    EXPECT_STREQ(lumo_get_http_proxy_username(conn_), "mine");  // not copied
    EXPECT_EQ(lumo_is_http_enabled(conn_), 1u);
    EXPECT_EQ(lumo_is_http_proxy_enabled(conn_), 1u);
    lumo_destroy(src);
}

// Sizes from 2 up to LUMO_MAX_BUF_SIZE are accepted, both ends included. Anything else leaves the
// buffer and its recorded size as they were.
TEST_F(Conn, BufSizeOutsideItsBoundsIsRefused) {
    lumo_set_buf_size(conn_, 64);
    EXPECT_EQ(conn_->buf_size, 64u);
    EXPECT_EQ(conn_->line.size(), 64u);
    for (unsigned size : {0u, 1u}) {
        lumo_set_buf_size(conn_, size);
        EXPECT_EQ(conn_->buf_size, 64u) << size;
        EXPECT_EQ(conn_->line.size(), 64u) << size;
    }
    lumo_set_buf_size(conn_, 2);
    EXPECT_EQ(conn_->buf_size, 2u);
    EXPECT_EQ(conn_->line.size(), 2u);
    // Beyond the cap the size is refused, not zero-filled by the gigabyte.
    for (unsigned size : {LUMO_MAX_BUF_SIZE + 1, UINT_MAX}) {
        lumo_set_buf_size(conn_, size);
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_INVALID) << size;
        // The size is still the 2 set before the loop, so a refused request does not shrink, grow
        // or release the buffer.
        EXPECT_EQ(conn_->buf_size, 2u) << size;
    }
    lumo_set_buf_size(conn_, LUMO_MAX_BUF_SIZE);
    EXPECT_EQ(conn_->buf_size, LUMO_MAX_BUF_SIZE);
}

// The position is kept in the connection: lumo_first_site restarts it, lumo_next_site moves it on
// and answers NULL past the end. An empty list gives NULL from both.
TEST_F(Conn, SiteIterationWalksTheSiteList) {
    EXPECT_EQ(lumo_first_site(conn_), nullptr);
    EXPECT_EQ(lumo_next_site(conn_), nullptr);
    lumo_site_t* first = lumo_site_new();
    lumo_site_t* second = lumo_site_new();
    conn_->sites.emplace_back(first);
    conn_->sites.emplace_back(second);
    EXPECT_EQ(lumo_first_site(conn_), first);
    EXPECT_EQ(lumo_next_site(conn_), second);
    EXPECT_EQ(lumo_next_site(conn_), nullptr);
    EXPECT_EQ(lumo_first_site(conn_), first);
    // The list owns the sites; destroying the connection releases them.
}

// Uses a local socket pair in place of a server. The link takes over fds[0], and the test keeps
// fds[1] to see what the other side sees.
TEST_F(Conn, CloseLinkAndDestroyCloseTheSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn_->link.socket.reset(fds[0]);
    // Bytes received but not yet consumed. They have to go with the socket, or they would be read
    // as the start of a reply on the next connection.
    conn_->link.read_ahead.append("200", 3);
    lumo::close_link(conn_);
    EXPECT_FALSE(conn_->link.socket.is_open());
    EXPECT_EQ(conn_->link.socket.get(), -1);
    EXPECT_TRUE(conn_->link.read_ahead.empty());
    char byte = 0;
    EXPECT_EQ(read(fds[1], &byte, 1), 0);  // peer sees the close
    close(fds[1]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn_->link.socket.reset(fds[0]);
    lumo_destroy(conn_);
    // Keeps TearDown from destroying the handle a second time.
    conn_ = nullptr;
    // A result of 0 means end of file, so destroying the handle closed its socket too, without a
    // prior close_link.
    EXPECT_EQ(read(fds[1], &byte, 1), 0);
    close(fds[1]);
}

// The message in the log is chosen by the error code. Without a level the line is logged as an
// error; the second call raises it to critical.
TEST_F(Conn, RecordErrorStoresAndLogs) {
    lumo::record_error(conn_, LUMO_ERR_CONNECT);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_CONNECT);
    EXPECT_TRUE(log_.has(LUMO_LOG_ERROR, "connection error"));
    lumo::record_error(conn_, LUMO_ERR_LINE_SIZE, LUMO_LOG_CRITICAL);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_LINE_SIZE);
    EXPECT_TRUE(log_.has(LUMO_LOG_CRITICAL, "internal buffer too small"));
}

// A detail is limited to 200 bytes, counted after escaping. A control byte takes four, so 198
// letters plus one would need 202 and the whole escape is dropped. A two-byte character after 199
// letters is dropped whole too, while after 198 it just fits. Tabs pass unchanged.
TEST_F(Conn, DetailShowsControlBytesAsEscapesAndIsCut) {
    const std::string e_acute = "\xc3\xa9";
    const struct {
        const char* name;
        std::string detail;
        std::string expected;
    } cases[] = {
        {"plain", "connect to 127.0.0.1 port 888: Connection refused",
         "connect to 127.0.0.1 port 888: Connection refused"},
        {"escape and line ends", "500 \x1b[2Jbad\r\n", "500 \\x1b[2Jbad\\x0d\\x0a"},
        {"tab and delete", "a\tb\x7f", "a\tb\\x7f"},
        {"cut at 200 bytes", std::string(300, 'x'), std::string(200, 'x')},
        {"an escape is never split", std::string(198, 'x') + "\x1b", std::string(198, 'x')},
        {"a character is never split", std::string(199, 'x') + e_acute, std::string(199, 'x')},
        {"a whole character at the end", std::string(198, 'x') + e_acute,
         std::string(198, 'x') + e_acute},
    };
    for (const auto& c : cases) {
        lumo::record_error(conn_, LUMO_ERR_UNKNOWN, LUMO_LOG_ERROR, c.detail);
        EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_UNKNOWN) << c.name;
        EXPECT_EQ(std::string(lumo_error_detail(conn_)), c.expected) << c.name;
    }
    // One log line at error level per call, so a detail with line ends in it does not become
    // several entries.
    EXPECT_EQ(log_.count_at(LUMO_LOG_ERROR), static_cast<int>(std::size(cases)));
}

TEST_F(Conn, DetailIsEmptyAfterASuccessAndForACodeWithoutOne) {
    // The detail is "" and not NULL when there is none, even for a null handle, so it can be
    // printed without a check.
    EXPECT_STREQ(lumo_error_detail(conn_), "");
    EXPECT_STREQ(lumo_error_detail(nullptr), "");
    lumo::record_error(conn_, LUMO_ERR_CONNECT, LUMO_LOG_ERROR, "connect to h port 1: refused");
    EXPECT_STREQ(lumo_error_detail(conn_), "connect to h port 1: refused");
    // A setter that succeeds ends the failure, and with it its detail.
    EXPECT_EQ(lumo_set_charset(conn_, "UTF-8"), 1);
    EXPECT_STREQ(lumo_error_detail(conn_), "");
    // A code stored later without a detail never shows the old one.
    EXPECT_EQ(lumo_set_charset(conn_, "no-such-charset"), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_INVALID_CHARSET);
    EXPECT_STREQ(lumo_error_detail(conn_), "");
    lumo::record_error(conn_, LUMO_ERR_CONNECT, LUMO_LOG_ERROR, "connect to h port 1: refused");
    lumo::record_error(conn_, LUMO_ERR_INVALID);
    EXPECT_STREQ(lumo_error_detail(conn_), "");
    lumo::record_error(conn_, LUMO_ERR_CONNECT, LUMO_LOG_ERROR, "connect to h port 1: refused");
    lumo_disc_t* disc = lumo_disc_new();
    // No query has run, so there is no match to hand out. This sets an error code without a
    // detail, and the text of the failed connect must not appear beside it.
    EXPECT_EQ(lumo_query_next(conn_, disc), 0);
    EXPECT_EQ(lumo_errno(conn_), LUMO_ERR_DISC_NOT_FOUND);
    EXPECT_STREQ(lumo_error_detail(conn_), "");
    lumo_disc_destroy(disc);
}

}  // namespace
