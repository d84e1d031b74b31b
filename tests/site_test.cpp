/*
 * Exercises the library's site record: parsing a text line into its fields, reading and setting
 * them, cloning, printing and character conversion. Parsing, range checks and printing are driven
 * by tables whose rows carry a name that is shown when a check fails. Most checks go through the
 * public accessors, while a few look straight into the record, either to tell an unset text from
 * an empty one or to build a state the setters refuse. The tests share one pattern table, set up
 * once for the suite, so a test that destroys it has to build it again before it ends.
 */
#include "lumo/lumo_site.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "handles.h"
#include "iconv_handle.h"
#include "log_capture.h"
#include "lumo/lumo_regex.h"
#include "record_site.h"

namespace {

using Site = lumo_test::SitePtr;

// Turns a null result into visible text, since building a std::string from a null pointer is
// undefined. A field that is unexpectedly unset then fails its comparison instead of crashing the
// test, and the comparison is by content rather than by pointer.
std::string text_or_null(const char* text) { return text ? text : "(null)"; }

class SiteTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { lumo_regex_init(); }
    static void TearDownTestSuite() { lumo_regex_destroy(); }

    // Drops whatever was logged while the fixture was being set up, so a test sees only the lines
    // it causes itself.
    void SetUp() override { log_.clear(); }
    // Runs even when an ASSERT ends a test early, so the flag that AccessorsCheckArguments sets
    // cannot leak into later tests.
    void TearDown() override { liblumo_reset_flags(LUMO_F_EMPTY_STR); }

    lumo_test::LogCapture log_;
};

// An accepted line with the values its fields must hold afterwards.
struct ParseCase {
    const char* name;
    const char* line;
    const char* address;
    // Only the exact lower-case words "cddbp" and "http" are recognised. With another word the
    // line is still accepted and its other fields are filled, but the protocol is PROTO_UNKNOWN.
    lumo_protocol_t protocol;
    uint32_t port;
    const char* path;
    // The hemisphere letter becomes the sign: N is positive and S negative, so S033.87 reads as
    // -33.87.
    float latitude;
    // E is positive and W negative, so W121.55 reads as -121.55 and W000.00 as minus zero.
    float longitude;
    // Everything after the one separator that follows the longitude, inner blanks and tabs
    // included. If nothing follows that separator, this is an empty string, not null.
    const char* desc;
};
// Parsing is lenient about numbers: N1.2.3 stops at the second point and gives 1.2, and E.5 gives
// 0.5. It does no range check either, so N95.00 is kept, although lumo_site_set_location would
// refuse 95.
const ParseCase kParseCases[] = {
    {"text protocol", "freedb.freedb.org cddbp 8880 - N000.00 W000.00 Random freedb server",
     "freedb.freedb.org", PROTO_LUMOP, 8880, "-", 0.0f, -0.0f, "Random freedb server"},
    {"http", "us.freedb.org http 80 /~cddb/cddb.cgi N037.21 W121.55 San Jose, CA USA",
     "us.freedb.org", PROTO_HTTP, 80, "/~cddb/cddb.cgi", 37.21f, -121.55f, "San Jose, CA USA"},
    {"southern and eastern", "au.freedb.org cddbp 888 - S033.87 E151.21 Sydney, Australia",
     "au.freedb.org", PROTO_LUMOP, 888, "-", -33.87f, 151.21f, "Sydney, Australia"},
    {"protocol word is case-sensitive", "x.org CDDBP 888 - N1.00 E2.00 Caps", "x.org",
     PROTO_UNKNOWN, 888, "-", 1.0f, 2.0f, "Caps"},
    {"other protocol word", "x.org gopher 70 / N1.00 E2.00 Old", "x.org", PROTO_UNKNOWN, 70, "/",
     1.0f, 2.0f, "Old"},
    {"tabs as separators", "x.org\thttp\t80\t/cgi\tN1.50\tE2.25\tTabbed\tdesc", "x.org", PROTO_HTTP,
     80, "/cgi", 1.5f, 2.25f, "Tabbed\tdesc"},
    {"empty description", "x.org cddbp 888 - N1.00 E2.00 ", "x.org", PROTO_LUMOP, 888, "-", 1.0f,
     2.0f, ""},
    {"malformed number reads as far as it can", "x.org cddbp 888 - N1.2.3 E.5 Odd", "x.org",
     PROTO_LUMOP, 888, "-", 1.2f, 0.5f, "Odd"},
    {"out of range is stored as is", "x.org cddbp 888 - N95.00 W200.00 Far", "x.org", PROTO_LUMOP,
     888, "-", 95.0f, -200.0f, "Far"},
};

struct RejectedLine {
    const char* name;
    const char* line;
};
// Fields go by position with a single separator between them. Without its path, the fifth line has
// N1.00 in the path's place and E2.00 where the latitude belongs. The second line differs from the
// accepted "empty description" form only by the missing trailing blank.
const RejectedLine kRejectedLines[] = {
    {"two blanks before the path", "x.org cddbp 888  - N1.00 E2.00 Desc"},
    {"no blank before the description", "x.org cddbp 888 - N1.00 E2.00"},
    {"hemisphere letter missing", "x.org cddbp 888 - 1.00 E2.00 Desc"},
    {"port not a number", "x.org cddbp port - N1.00 E2.00 Desc"},
    {"path missing", "x.org cddbp 888 N1.00 E2.00 Desc"},
    {"empty line", ""},
};

TEST_F(SiteTest, ParsesSiteLines) {
    ASSERT_NE(REGEX_SITE, nullptr);
    for (const auto& c : kParseCases) {
        Site site(lumo_site_new());
        // A site line carries no submit path, so one is set beforehand to show that parsing keeps
        // it.
        lumo_site_set_submit_path(site.get(), "/submit.cgi");
        ASSERT_EQ(lumo_site_parse(site.get(), c.line), 1) << c.name;
        const char* address = nullptr;
        uint32_t port = 0;
        const char* path = nullptr;
        const char* desc = nullptr;
        const char* submit = nullptr;
        float latitude = 0.0f;
        float longitude = 0.0f;
        lumo_site_get_address(site.get(), &address, &port);
        lumo_site_get_query_path(site.get(), &path);
        lumo_site_get_description(site.get(), &desc);
        lumo_site_get_submit_path(site.get(), &submit);
        lumo_site_get_location(site.get(), &latitude, &longitude);
        EXPECT_EQ(text_or_null(address), c.address) << c.name;
        EXPECT_EQ(lumo_site_get_protocol(site.get()), c.protocol) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
        EXPECT_EQ(text_or_null(path), c.path) << c.name;
        // The comparison allows a few units in the last place, because a decimal such as 37.21 has
        // no exact float form. It also takes 0.0 and -0.0 as equal, so the sign of W000.00 shows
        // up only in the print test.
        EXPECT_FLOAT_EQ(latitude, c.latitude) << c.name;
        EXPECT_FLOAT_EQ(longitude, c.longitude) << c.name;
        EXPECT_EQ(text_or_null(desc), c.desc) << c.name;
        EXPECT_STREQ(submit, "/submit.cgi") << c.name;
    }
}

TEST_F(SiteTest, RejectsMalformedLines) {
    ASSERT_NE(REGEX_SITE, nullptr);
    for (const auto& c : kRejectedLines) {
        Site site(lumo_site_new());
        EXPECT_EQ(lumo_site_parse(site.get(), c.line), 0) << c.name;
        // Read from the record itself, where std::nullopt is distinct from an empty string: a
        // refused line must leave a new site without any text.
        EXPECT_EQ(site->address, std::nullopt) << c.name;
        EXPECT_EQ(site->port, 0) << c.name;
        EXPECT_EQ(site->desc, std::nullopt) << c.name;
    }
}

TEST_F(SiteTest, FailedParseLeavesFilledSiteAlone) {
    Site site(lumo_site_new());
    ASSERT_EQ(lumo_site_parse(site.get(), "a.org http 80 /cgi N1.00 E2.00 First"), 1);
    // This line goes wrong only at its very end, where the blank before the description is
    // missing. A parser that stored fields while reading would already have put b.org and 888 into
    // the site, so the old values below prove that a line is taken whole or not at all.
    EXPECT_EQ(lumo_site_parse(site.get(), "b.org cddbp 888 - N3.00 E4.00"), 0);
    const char* address = nullptr;
    uint32_t port = 0;
    lumo_site_get_address(site.get(), &address, &port);
    EXPECT_STREQ(address, "a.org");
    EXPECT_EQ(port, 80u);
    EXPECT_EQ(lumo_site_get_protocol(site.get()), PROTO_HTTP);
}

// The library matches site lines by hand; the pattern handles are for
// applications only.
TEST_F(SiteTest, ParseNeedsNoPatternTable) {
    lumo_regex_destroy();
    ASSERT_EQ(REGEX_SITE, nullptr);
    Site site(lumo_site_new());
    EXPECT_EQ(lumo_site_parse(site.get(), "a.org http 80 /cgi N1.00 E2.00 First"), 1);
    // Restores the table for the tests that run after this one and for the suite's teardown.
    lumo_regex_init();
    EXPECT_EQ(lumo_site_parse(site.get(), "a.org http 80 /cgi N1.00 E2.00 First"), 1);
}

struct LocationCase {
    const char* name;
    float latitude;
    float longitude;
    // The limits themselves are accepted: -90 to 90 for latitude and -180 to 180 for longitude.
    bool accepted;
};
// NaN compares false with every number, so a check that only asks whether a value lies beyond a
// limit would let it through. The two NaN rows guard against that.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const LocationCase kLocationCases[] = {
    {"north-west corner", 90.0f, -180.0f, true},
    {"south-east corner", -90.0f, 180.0f, true},
    {"inside", 48.85f, 2.35f, true},
    {"latitude too far north", 90.5f, 0.0f, false},
    {"latitude too far south", -90.01f, 0.0f, false},
    {"longitude too far east", 0.0f, 180.1f, false},
    {"longitude too far west", 0.0f, -181.0f, false},
    {"latitude NaN", kNaN, 0.0f, false},
    {"longitude NaN", 0.0f, kNaN, false},
    {"infinite", std::numeric_limits<float>::infinity(), 0.0f, false},
};

TEST_F(SiteTest, SetLocationChecksRange) {
    for (const auto& c : kLocationCases) {
        Site site(lumo_site_new());
        // Known values go in first, so a refused call can be told from one that stored something.
        ASSERT_EQ(lumo_site_set_location(site.get(), 10.0f, 20.0f), LUMO_ERR_OK);
        EXPECT_EQ(lumo_site_set_location(site.get(), c.latitude, c.longitude),
                  c.accepted ? LUMO_ERR_OK : LUMO_ERR_INVALID)
            << c.name;
        float latitude = 0.0f;
        float longitude = 0.0f;
        ASSERT_EQ(lumo_site_get_location(site.get(), &latitude, &longitude), LUMO_ERR_OK);
        // A refusal leaves both values alone, even if just one was bad: latitude 90.5 with
        // longitude 0 must still read back as 10 and 20. Exact equality works because the floats
        // are only stored and fetched.
        EXPECT_EQ(latitude, c.accepted ? c.latitude : 10.0f) << c.name;
        EXPECT_EQ(longitude, c.accepted ? c.longitude : 20.0f) << c.name;
    }
    EXPECT_EQ(lumo_site_set_location(nullptr, 0.0f, 0.0f), LUMO_ERR_INVALID);
}

TEST_F(SiteTest, AccessorsCheckArguments) {
    Site site(lumo_site_new());
    ASSERT_NE(site, nullptr);
    // Recognisable starting values, which show that a getter refusing its arguments writes nothing
    // through the pointers that were valid.
    const char* text = "untouched";
    uint32_t port = 7;
    float degrees = 1.0f;
    EXPECT_EQ(lumo_site_get_address(site.get(), &text, nullptr), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_site_get_address(site.get(), nullptr, &port), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_site_get_address(nullptr, &text, &port), LUMO_ERR_INVALID);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(port, 7u);
    EXPECT_EQ(lumo_site_get_location(site.get(), &degrees, nullptr), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_site_get_location(nullptr, &degrees, &degrees), LUMO_ERR_INVALID);
    EXPECT_EQ(degrees, 1.0f);

    EXPECT_EQ(lumo_site_set_address(site.get(), nullptr, 80), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_site_set_address(nullptr, "a.org", 80), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_site_set_protocol(nullptr, PROTO_HTTP), LUMO_ERR_INVALID);
    EXPECT_EQ(lumo_site_get_protocol(nullptr), PROTO_UNKNOWN);
    EXPECT_EQ(lumo_site_destroy(nullptr), LUMO_ERR_INVALID);

    using Getter = lumo_error_t (*)(const lumo_site_t*, const char**);
    using Setter = lumo_error_t (*)(lumo_site_t*, const char*);
    // The three text fields have accessors of the same shape, so one loop puts each through the
    // same steps.
    const struct {
        const char* name;
        Getter get;
        Setter set;
    } fields[] = {
        {"query path", lumo_site_get_query_path, lumo_site_set_query_path},
        {"submit path", lumo_site_get_submit_path, lumo_site_set_submit_path},
        {"description", lumo_site_get_description, lumo_site_set_description},
    };
    liblumo_set_flags(LUMO_F_EMPTY_STR);  // does not apply to sites
    for (const auto& field : fields) {
        EXPECT_EQ(field.get(site.get(), nullptr), LUMO_ERR_INVALID) << field.name;
        EXPECT_EQ(field.get(nullptr, &text), LUMO_ERR_INVALID) << field.name;
        EXPECT_EQ(field.set(nullptr, "x"), LUMO_ERR_INVALID) << field.name;
        ASSERT_EQ(field.get(site.get(), &text), LUMO_ERR_OK) << field.name;
        EXPECT_EQ(text, nullptr) << field.name;

        // Overwriting the argument after the call shows that the setter took a copy instead of
        // keeping the caller's pointer.
        std::string argument = "/~cddb/cddb.cgi";
        ASSERT_EQ(field.set(site.get(), argument.c_str()), LUMO_ERR_OK) << field.name;
        argument = "changed";
        field.get(site.get(), &text);
        EXPECT_STREQ(text, "/~cddb/cddb.cgi") << field.name;
        // The site's own text as argument.
        ASSERT_EQ(field.set(site.get(), text + 2), LUMO_ERR_OK) << field.name;
        // The argument pointed into the text being replaced, two characters in, so
        // "/~cddb/cddb.cgi" must become "cddb/cddb.cgi". The setter has to copy it before letting
        // go of the old text. The pointer is fetched anew because the old one may no longer be
        // valid.
        field.get(site.get(), &text);
        EXPECT_STREQ(text, "cddb/cddb.cgi") << field.name;
        // Null clears these texts, whereas lumo_site_set_address refuses a null address.
        EXPECT_EQ(field.set(site.get(), nullptr), LUMO_ERR_OK) << field.name;
        field.get(site.get(), &text);
        EXPECT_EQ(text, nullptr) << field.name;
    }

    ASSERT_EQ(lumo_site_set_address(site.get(), "freedb.org", 8880), LUMO_ERR_OK);
    ASSERT_EQ(lumo_site_get_address(site.get(), &text, &port), LUMO_ERR_OK);
    EXPECT_STREQ(text, "freedb.org");
    EXPECT_EQ(port, 8880u);
    ASSERT_EQ(lumo_site_set_protocol(site.get(), PROTO_HTTP), LUMO_ERR_OK);
    EXPECT_EQ(lumo_site_get_protocol(site.get()), PROTO_HTTP);
}

// The functions whose every argument is a record: NULL is refused with
// the neutral result, as for discs and tracks.
TEST_F(SiteTest, EveryFunctionTreatsANullSiteAsDocumented) {
    Site site(lumo_site_new());
    const struct {
        const char* name;
        // Wraps calls with different result types as one yes-or-no question. One of the lambdas
        // refers to the site above, which therefore has to outlive the table.
        std::function<bool()> holds;
    } cases[] = {
        {"clone gives NULL", [] { return lumo_site_clone(nullptr) == nullptr; }},
        {"destroy refuses it", [] { return lumo_site_destroy(nullptr) == LUMO_ERR_INVALID; }},
        {"parse into NULL gives 0",
         [] { return lumo_site_parse(nullptr, "x.org cddbp 888 - N1.00 E2.00 Desc") == 0; }},
        {"parse of a NULL line gives 0", [&] { return lumo_site_parse(site.get(), nullptr) == 0; }},
        {"print prints nothing",
         [] {
             testing::internal::CaptureStdout();
             const lumo_error_t result = lumo_site_print(nullptr);
             return testing::internal::GetCapturedStdout().empty() && result == LUMO_ERR_INVALID;
         }},
        {"conversion gives 0",
         [] { return lumo_site_iconv(static_cast<iconv_t>(0), nullptr) == 0; }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.name;
}

TEST_F(SiteTest, CloneCopiesEveryField) {
    EXPECT_EQ(lumo_site_clone(nullptr), nullptr);
    Site site(lumo_site_new());
    lumo_site_parse(site.get(), "a.org http 80 /cgi S1.50 W2.50 Somewhere");
    // Creating and parsing may log too, so the log is emptied to leave just what cloning writes:
    // exactly one debug line.
    log_.clear();
    Site clone(lumo_site_clone(site.get()));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(log_.lines_at(LUMO_LOG_DEBUG), (std::vector<std::string>{"lumo_site_clone()"}));
    // The source is changed after cloning, so any text shared between the two records would show
    // in the checks below.
    lumo_site_set_address(site.get(), "changed.org", 1);
    lumo_site_set_description(site.get(), "changed");

    const char* text = nullptr;
    uint32_t port = 0;
    float latitude = 0.0f;
    float longitude = 0.0f;
    lumo_site_get_address(clone.get(), &text, &port);
    EXPECT_STREQ(text, "a.org");
    EXPECT_EQ(port, 80u);
    lumo_site_get_description(clone.get(), &text);
    EXPECT_STREQ(text, "Somewhere");
    lumo_site_get_query_path(clone.get(), &text);
    EXPECT_STREQ(text, "/cgi");
    // Never set in the source, so it must stay null in the clone rather than turn into an empty
    // string.
    lumo_site_get_submit_path(clone.get(), &text);
    EXPECT_EQ(text, nullptr);
    lumo_site_get_location(clone.get(), &latitude, &longitude);
    EXPECT_FLOAT_EQ(latitude, -1.5f);
    EXPECT_FLOAT_EQ(longitude, -2.5f);
    EXPECT_EQ(lumo_site_get_protocol(clone.get()), PROTO_HTTP);
}

struct PrintCase {
    const char* name;
    const char* line;  // null: an empty site
    const char* expected;
};
// The protocol decides the address line. PROTO_LUMOP prints address and port and leaves out the
// path, PROTO_HTTP builds a URL from all three, and an unknown protocol gives a placeholder even
// if an address is set. W000.00 prints as -0.00 because its sign is kept.
const PrintCase kPrintCases[] = {
    {"text protocol", "freedb.freedb.org cddbp 8880 - N000.00 W000.00 Random freedb server",
     "Address: freedb.freedb.org:8880\n"
     "Description: Random freedb server\n"
     "Location: 0.00 -0.00\n"},
    {"http joins port and path",
     "us.freedb.org http 80 /~cddb/cddb.cgi N037.21 W121.55 San Jose, CA USA",
     "Address: http://us.freedb.org:80/~cddb/cddb.cgi\n"
     "Description: San Jose, CA USA\n"
     "Location: 37.21 -121.55\n"},
    {"unknown protocol", "x.org CDDBP 888 - S033.87 E151.21 ",
     "Address: <unknown protocol>\n"
     "Description: \n"
     "Location: -33.87 151.21\n"},
    {"empty site", nullptr,
     "Address: <unknown protocol>\n"
     "Description: \n"
     "Location: 0.00 0.00\n"},
};

TEST_F(SiteTest, PrintsSites) {
    for (const auto& c : kPrintCases) {
        Site site(lumo_site_new());
        if (c.line) {
            ASSERT_EQ(lumo_site_parse(site.get(), c.line), 1) << c.name;
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(lumo_site_print(site.get()), LUMO_ERR_OK) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
    }
    EXPECT_EQ(lumo_site_print(nullptr), LUMO_ERR_INVALID);
}

TEST_F(SiteTest, PrintsSiteWithoutTexts) {
    // Set up by hand: no address, path or description.
    const lumo_protocol_t protocols[] = {PROTO_LUMOP, PROTO_HTTP};
    const char* const expected[] = {"Address: :888\n", "Address: http://:888\n"};
    for (int i = 0; i < 2; i++) {
        Site site(lumo_site_new());
        // Written straight into the record, since lumo_site_set_address takes no port without an
        // address.
        site->port = 888;
        lumo_site_set_protocol(site.get(), protocols[i]);
        testing::internal::CaptureStdout();
        lumo_site_print(site.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string(expected[i]) + "Description: \nLocation: 0.00 0.00\n");
    }
}

TEST_F(SiteTest, IconvConvertsOnlyTheDescription) {
    Site site(lumo_site_new());
    lumo_site_set_address(site.get(), "z\xc3\xbcrich.example", 888);
    lumo_site_set_description(site.get(), "Z\xc3\xbcrich");
    const char* text = nullptr;

    // A null conversion handle counts as success and leaves the description as it was.
    EXPECT_EQ(lumo_site_iconv(nullptr, site.get()), 1);
    lumo_site_get_description(site.get(), &text);
    EXPECT_STREQ(text, "Z\xc3\xbcrich");

    // The target encoding comes first and the source second, so the two bytes C3 BC become the
    // single byte FC.
    lumo_test::Converter latin1("ISO-8859-1", "UTF8");
    ASSERT_TRUE(latin1.is_open());
    EXPECT_EQ(lumo_site_iconv(latin1.get(), site.get()), 1);
    lumo_site_get_description(site.get(), &text);
    EXPECT_STREQ(text, "Z\xfcrich");
    uint32_t port = 0;
    // The address holds the same two-byte character as the description, so unchanged bytes here
    // prove that it was left out of the conversion.
    lumo_site_get_address(site.get(), &text, &port);
    EXPECT_STREQ(text, "z\xc3\xbcrich.example");

    lumo_site_set_description(site.get(), "10 \xe2\x82\xac");  // the euro sign has no Latin-1 form
    EXPECT_EQ(lumo_site_iconv(latin1.get(), site.get()), 0);
    // After a failed conversion the old description is still there in full, without a partly
    // converted "10 " in its place.
    lumo_site_get_description(site.get(), &text);
    EXPECT_STREQ(text, "10 \xe2\x82\xac");

    // With no description there is nothing to convert, and that counts as success.
    lumo_site_set_description(site.get(), nullptr);
    EXPECT_EQ(lumo_site_iconv(latin1.get(), site.get()), 1);
}

}  // namespace
