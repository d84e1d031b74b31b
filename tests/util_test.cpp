/*
 * Checks two C helpers: character set conversion through an open iconv descriptor, and Base64
 * encoding. Plain conversions go through convert(), which opens a descriptor, calls lumo_str_iconv
 * and copies the result into a std::string; tests about descriptor state or the output pointer
 * call the function directly. A return of 1 hands over a buffer that the test releases with
 * std::free, while 0 leaves the pointer alone. The Base64 test runs a table and sizes each buffer
 * from the input length.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lumo/lumo_lib.h"

namespace {

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvCloser>;

Converter open_converter(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure with -1, not null. Turning it into null lets callers test the
    // pointer and keeps the deleter from passing -1 to iconv_close.
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return Converter(cd);
}

// text is meaningful only when ok.
struct Converted {
    bool ok;
    std::string text;
};

Converted convert(const char* to, const char* from, const std::string& in) {
    Converter cd = open_converter(to, from);
    if (!cd) {
        // ADD_FAILURE records the failure without returning, because the ASSERT macros cannot be
        // used in a function that returns a value.
        ADD_FAILURE() << "no converter " << from << " -> " << to;
        return {false, {}};
    }
    char* out = nullptr;
    if (lumo_str_iconv(static_cast<iconv_t>(cd.get()), in.c_str(), &out) == 0) return {false, {}};
    std::string text(out);
    std::free(out);
    return {true, text};
}

TEST(StrIconv, ConvertsLatin1UmlautsToUtf8) {
    const Converted result =
        convert("UTF8", "ISO-8859-1", "\xC4\xD6\xDC\xE4\xF6\xFC\xC4\xD6\xDC\xE4");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.text,
              "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC"
              "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4");
    // A Latin-1 byte from 0x80 up takes two bytes in UTF-8, such as C4 to C3 84, so 10 bytes
    // become 20.
    EXPECT_EQ(result.text.size(), 20u);
}

// A stateful set: each text ends back in the initial state (ESC ( B), so
// that it prints on its own, and the next text starts from there too.
TEST(StrIconv, EachTextOfAStatefulSetIsComplete) {
    Converter cd = open_converter("ISO-2022-JP", "UTF8");
    ASSERT_NE(cd, nullptr);
    const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC";  // two kanji
    const std::string expected = "\x1B$BF|K\\\x1B(B";
    for (int round = 0; round < 2; ++round) {
        char* out = nullptr;
        ASSERT_EQ(lumo_str_iconv(static_cast<iconv_t>(cd.get()), nihon.c_str(), &out), 1);
        EXPECT_EQ(std::string(out), expected) << round;
        std::free(out);
    }
    char* out = nullptr;
    // ASCII needs no escape in this set, so one here would be state left over from the rounds
    // above.
    ASSERT_EQ(lumo_str_iconv(static_cast<iconv_t>(cd.get()), "abc", &out), 1);
    EXPECT_STREQ(out, "abc");
    std::free(out);
}

TEST(StrIconv, GrowsPastTwiceTheInput) {
    // The euro sign is one byte in Latin-9 and three in UTF-8.
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"\xA4", "\xE2\x82\xAC"},
        {"\xA4\xA4\xA4\xA4", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {"a\xA4"
         "b\xA4"
         "c",
         "a\xE2\x82\xAC"
         "b\xE2\x82\xAC"
         "c"},
    };
    for (const auto& c : cases) {
        const Converted result = convert("UTF8", "ISO-8859-15", c.in);
        ASSERT_TRUE(result.ok) << c.in;
        EXPECT_EQ(result.text, c.out);
    }
    // Here 5000 bytes become 15000, so room for twice the input runs out long before the end.
    const Converted long_run = convert("UTF8", "ISO-8859-15", std::string(5000, '\xA4'));
    ASSERT_TRUE(long_run.ok);
    std::string expected;
    for (int i = 0; i < 5000; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(long_run.text, expected);
}

TEST(StrIconv, EmptyInputGivesEmptyText) {
    const Converted result = convert("UTF8", "ISO-8859-1", "");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.text, "");
}

TEST(StrIconv, FailureLeavesOutputUntouched) {
    struct Case {
        const char* name;
        const char* to;
        const char* from;
        const char* in;
    } const cases[] = {
        {"invalid UTF-8 byte", "ISO-8859-1", "UTF8",
         "ab\xFF"
         "cd"},
        {"incomplete sequence at the end", "ISO-8859-1", "UTF8", "ab\xC3"},
        {"not representable", "ISO-8859-1", "UTF8", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        Converter cd = open_converter(c.to, c.from);
        ASSERT_TRUE(cd) << c.name;
        // out starts at the address of a local, so that setting it to null on failure is caught as
        // well as handing over a partial "ab".
        char sentinel = 0;
        char* out = &sentinel;
        EXPECT_EQ(lumo_str_iconv(static_cast<iconv_t>(cd.get()), c.in, &out), 0) << c.name;
        EXPECT_EQ(out, &sentinel) << c.name;
    }
}

TEST(StrIconv, BadDescriptorFails) {
    char* out = nullptr;
    EXPECT_EQ(lumo_str_iconv(reinterpret_cast<iconv_t>(-1), "abc", &out), 0);
    EXPECT_EQ(out, nullptr);
}

struct Base64Case {
    const char* in;
    const char* out;
};

// The lengths leave 0, 1 or 2 bytes over, which decides the padding. Bytes from 0x80 up go wrong
// if they are shifted as negative chars, and FB EF BE splits into four times 62, the '+'.
const Base64Case kBase64Cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"user:secret", "dXNlcjpzZWNyZXQ="},
    {"\x80", "gA=="},
    {"\xFF\xFE", "//4="},
    {"\xFB\xEF\xBE", "++++"},
    {"\xFF\xFF\xFF\x80", "////gA=="},
};

TEST(Base64, EncodesPerRfc4648) {
    for (const auto& c : kBase64Cases) {
        const std::size_t n = std::strlen(c.in);
        // Four characters per started group of three, plus the terminator: n = 4 gives 4 * 2 + 1 =
        // 9, and n = 0 gives 1.
        const std::size_t needed = 4 * ((n + 2) / 3) + 1;
        // One guard byte past the documented size catches an overrun.
        std::string buffer(needed + 1, '#');
        lumo_b64_encode(&buffer[0], c.in);
        EXPECT_STREQ(buffer.c_str(), c.out) << c.in;
        EXPECT_EQ(buffer[needed], '#') << c.in;
    }
}

}  // namespace
