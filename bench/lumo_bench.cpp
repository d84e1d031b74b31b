/*
 * Times four small library calls: a debug log line, a title match with its string and number
 * extraction, a Latin-1 to UTF-8 conversion and a Base64 encoding. Regexes and converter are set
 * up before the timed loop and released after it, so their cost stays out of the figures.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "lumo/lumo_error.h"
#include "lumo/lumo_lib.h"
#include "lumo/lumo_regex.h"

namespace {

// The library traces every line at debug level; with the default handler
// and minimum level those calls must cost next to nothing.
void BM_LogBelowMinimumLevel(benchmark::State& state) {
    for (auto _ : state) lumo_log(LUMO_LOG_DEBUG, "...Disc ID: %08x", 0x7a0a0b0cu);
}
BENCHMARK(BM_LogBelowMinimumLevel);

void BM_MatchTrackTitle(benchmark::State& state) {
    lumo_regex_init();
    const char* line = "TTITLE3=Planet Hell";
    // Slot 0 is the whole match, so reading group 5 below takes six slots.
    regmatch_t m[6];
    for (auto _ : state) {
        if (regexec(REGEX_TRACK_TITLE, line, 6, m, 0) != 0) state.SkipWithError("no match");
        char* title = lumo_regex_get_string(line, m, 5);
        benchmark::DoNotOptimize(title);
        std::free(title);
        benchmark::DoNotOptimize(lumo_regex_get_int(line, m, 1));
    }
    lumo_regex_destroy();
}
BENCHMARK(BM_MatchTrackTitle);

void BM_IconvLatin1Title(benchmark::State& state) {
    iconv_t cd = iconv_open("UTF8", "ISO-8859-1");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("no converter");
        return;
    }
    // The literal is split where a hex digit follows an escape: "\xFCb" would read as one longer
    // escape.
    const std::string title =
        "Die \xC4rzte - M\xFCnchen \xFC"
        "ber alles, \xF6"
        "de Stra\xDF"
        "en im Fr\xFChling";
    // 55 bytes of title plus 5 of padding; a title over 60 would wrap the unsigned subtraction.
    std::string padded = title + std::string(60 - title.size(), 'x');
    for (auto _ : state) {
        char* out = nullptr;
        lumo_str_iconv(cd, padded.c_str(), &out);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    iconv_close(cd);
}
BENCHMARK(BM_IconvLatin1Title);

void BM_Base64Credentials(benchmark::State& state) {
    // 25 input bytes encode to 36 characters, which leaves room for a terminator.
    char out[64];
    for (auto _ : state) {
        lumo_b64_encode(out, "proxyuser:s3cret-passw0rd");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Base64Credentials);

}  // namespace
