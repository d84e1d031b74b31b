/*
 * Checks the logging calls and the error texts by what reaches stderr or an installed handler. The
 * Log tests send fixed messages through lumo_log() and compare captured stderr, the pairs that
 * recording_handler() puts into received, or the lines of a LogCapture. Level and handler are set
 * without any object that would end with a test, so the fixture empties received before each test
 * and puts both settings back afterwards. The ErrorText and ErrorPrint tests need no fixture: they
 * compare error codes with a table of texts and with fixed output lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "lumo/lumo_error.h"
#include "log.h"

namespace {

// A handler is a plain function pointer without a context argument, so its results have to go
// through a variable outside the tests.
std::vector<std::pair<lumo_log_level_t, std::string>> received;

void recording_handler(lumo_log_level_t level, const char* message) {
    // The text is copied into a string, so the tests can read it after the handler has returned.
    received.emplace_back(level, message);
}

class Log : public testing::Test {
  protected:
    void SetUp() override { received.clear(); }
    void TearDown() override {
        // DefaultHandlerPrintsFromWarningUp sets no level and relies on this one when it runs
        // after another test.
        lumo_log_set_level(LUMO_LOG_WARN);
        lumo_log_set_handler(nullptr);
    }
};

// Takes a plain function pointer, so lambdas passed here cannot capture anything. The capture has
// to start before the action and ends when the text is fetched.
std::string stderr_of(void (*action)()) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// Each level has its own letter and number, so the output shows which calls got through and that
// the format arguments were filled in.
void log_each_level() {
    lumo_log(LUMO_LOG_DEBUG, "d%d", 1);
    lumo_log(LUMO_LOG_INFO, "i%d", 2);
    lumo_log(LUMO_LOG_WARN, "w%d", 3);
    lumo_log(LUMO_LOG_ERROR, "e%d", 4);
    lumo_log(LUMO_LOG_CRITICAL, "c%d", 5);
}

TEST_F(Log, DefaultHandlerPrintsFromWarningUp) {
    EXPECT_EQ(stderr_of(log_each_level), "warning: w3\nerror: e4\ncritical: c5\n");
}

TEST_F(Log, MinimumLevelSelectsWhatIsPrinted) {
    lumo_log_set_level(LUMO_LOG_DEBUG);
    EXPECT_EQ(stderr_of(log_each_level),
              "debug: d1\ninfo: i2\nwarning: w3\nerror: e4\ncritical: c5\n");
    lumo_log_set_level(LUMO_LOG_CRITICAL);
    EXPECT_EQ(stderr_of(log_each_level), "critical: c5\n");
    lumo_log_set_level(LUMO_LOG_NONE);
    EXPECT_EQ(stderr_of(log_each_level), "");
}

TEST_F(Log, DefaultHandlerIgnoresLevelsWithoutName) {
    // At this minimum all five named levels are printed, as the test above shows, so the silence
    // here comes from the level values themselves.
    lumo_log_set_level(LUMO_LOG_DEBUG);
    EXPECT_EQ(stderr_of([] {
                  lumo_log(static_cast<lumo_log_level_t>(0), "zero");
                  lumo_log(static_cast<lumo_log_level_t>(6), "six");
                  lumo_log(LUMO_LOG_NONE, "none");
                  lumo_log(static_cast<lumo_log_level_t>(127), "127");
              }),
              "");
}

TEST_F(Log, CustomHandlerReceivesEveryLevel) {
    const lumo_log_handler_t previous = lumo_log_set_handler(recording_handler);
    // The default handler is given back as a real pointer, not as null, so a caller can save it
    // and install it again.
    EXPECT_NE(previous, nullptr);
    EXPECT_EQ(stderr_of(log_each_level), "");
    // The minimum level is still the fixture's warning, yet debug and info arrive too: the level
    // does not filter for a custom handler.
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0].first, LUMO_LOG_DEBUG);
    EXPECT_EQ(received[0].second, "d1");
    EXPECT_EQ(received[4].first, LUMO_LOG_CRITICAL);
    EXPECT_EQ(received[4].second, "c5");

    // Even the setting that silences the default handler leaves the custom one its messages.
    lumo_log_set_level(LUMO_LOG_NONE);
    lumo_log(LUMO_LOG_DEBUG, "still %s", "here");
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[5].second, "still here");
}

TEST_F(Log, NullHandlerRestoresDefault) {
    const lumo_log_handler_t original = lumo_log_set_handler(recording_handler);
    // The call returns the handler it replaces, here the recording one.
    EXPECT_EQ(lumo_log_set_handler(nullptr), recording_handler);
    EXPECT_EQ(stderr_of([] { lumo_log(LUMO_LOG_ERROR, "back"); }), "error: back\n");
    EXPECT_TRUE(received.empty());
    // This second null call gives back the default handler, which shows that null installs the
    // default rather than being stored itself.
    EXPECT_EQ(lumo_log_set_handler(nullptr), original);
}

TEST_F(Log, LongMessageIsCutTo1022Characters) {
    lumo_test::LogCapture log;
    const std::string long_text(1500, 'x');
    lumo_log(LUMO_LOG_WARN, "%s", long_text.c_str());
    // A text of exactly 1022 characters passes whole while 1500 are cut to the same text, which
    // pins the limit from both sides.
    lumo_log(LUMO_LOG_WARN, "%s", long_text.substr(0, 1022).c_str());
    const std::vector<lumo_test::LogCapture::Line> lines = log.all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, long_text.substr(0, 1022));
    EXPECT_EQ(lines[1].second, long_text.substr(0, 1022));
}

// Log lines carry server text, as a site line that does not parse: its
// control bytes reach the handler as escapes, a tab as it is.
TEST_F(Log, ControlBytesArriveAsEscapes) {
    lumo_test::LogCapture log;
    lumo_log(LUMO_LOG_WARN, "unable to parse site: %s", "\x1b]0;owned\x07\x1b[2J\ta\rb\x7f");
    lumo_log(LUMO_LOG_WARN, "%s", std::string(1500, '\x1b').c_str());
    const std::vector<lumo_test::LogCapture::Line> lines = log.all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, "unable to parse site: \\x1b]0;owned\\x07\\x1b[2J\ta\\x0db\\x7f");
    // An escape takes four characters and is not split: 255 of them make 1020, and a further one
    // would need 1024, so the line ends two short of 1022.
    std::string cut;
    while (cut.size() + 4 <= 1022) cut += "\\x1b";
    EXPECT_EQ(lines[1].second, cut);
}

TEST_F(Log, ErrorMessageIsLoggedAsText) {
    lumo_test::LogCapture log;
    lumo::log_error_message(LUMO_LOG_ERROR, LUMO_ERR_DISC_NOT_FOUND);
    lumo::log_error_message(LUMO_LOG_CRITICAL, LUMO_ERR_OUT_OF_MEMORY);
    // LUMO_ERR_LAST is 24, one past the last code with a text, so the number itself is logged.
    lumo::log_error_message(LUMO_LOG_ERROR, LUMO_ERR_LAST);
    const std::vector<lumo_test::LogCapture::Line> lines = log.all();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(LUMO_LOG_ERROR, std::string("disc not found")));
    EXPECT_EQ(lines[1], std::make_pair(LUMO_LOG_CRITICAL, std::string("out of memory")));
    EXPECT_EQ(lines[2].second, "unknown error code 24");
}

// A null text marks a code for which lumo_error_str() must return null.
struct ErrorTextCase {
    int code;
    const char* text;
};

// The codes are plain numbers rather than enum names, so an enum value that moves shows up as a
// wrong text. The last three rows lie outside the known range, two above it and one below.
const ErrorTextCase kErrorTexts[] = {
    {0, "ok"},
    {1, "out of memory"},
    {2, "internal buffer too small"},
    {3, "feature not implemented"},
    {4, "problem unknown"},
    {5, "server error"},
    {6, "unknown host name"},
    {7, "connection error"},
    {8, "permission denied"},
    {9, "not connected"},
    {10, "unexpected end-of-file"},
    {11, "invalid response data"},
    {12, "disc not found"},
    {13, "command data missing"},
    {14, "track not found"},
    {15, "posted data rejected"},
    {16, "submit e-mail address invalid"},
    {17, "invalid character set or unsupported conversion"},
    {18, "character set conversion failed"},
    {19, "proxy authentication failed"},
    {20, "invalid input parameter"},
    {21, "secure connection failed"},
    {22, "local index failed"},
    {23, "local index is being built"},
    {24, nullptr},
    {25, nullptr},
    {-1, nullptr},
};

// What a C caller passes for an arbitrary int.
lumo_error_t as_error(int code) { return static_cast<lumo_error_t>(code); }

TEST(ErrorText, MapsEveryCode) {
    for (const auto& c : kErrorTexts) {
        const char* text = lumo_error_str(as_error(c.code));
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr) << c.code;
        } else {
            ASSERT_NE(text, nullptr) << c.code;
            EXPECT_STREQ(text, c.text) << c.code;
        }
    }
}

TEST(ErrorPrint, WritesMessageLine) {
    testing::internal::CaptureStderr();
    lumo_error_print(LUMO_ERR_DISC_NOT_FOUND);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "liblumo: error: disc not found\n");
}

TEST(ErrorPrint, StreamGetsMessageOrUnknownCode) {
    char* data = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    ASSERT_NE(stream, nullptr);
    lumo_error_stream_print(stream, LUMO_ERR_OK);
    lumo_error_stream_print(stream, LUMO_ERR_LAST);
    lumo_error_stream_print(stream, as_error(-3));
    // Closing flushes the stream and makes data and size final. The buffer then belongs to the
    // test, which frees it after the comparison.
    std::fclose(stream);
    EXPECT_EQ(std::string(data, size),
              "liblumo: error: ok\n"
              "liblumo: error: unknown error code 24\n"
              "liblumo: error: unknown error code -3\n");
    std::free(data);
}

TEST(ErrorPrint, NullStreamWritesNothing) {
    // Capturing stderr shows that a null stream does not fall back to it.
    testing::internal::CaptureStderr();
    lumo_error_stream_print(nullptr, LUMO_ERR_UNKNOWN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
