// Runs the lumo_query program and checks its output and exit status, and
// for the server commands what reached the scripted server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json_check.h"
#include "process.h"
#include "script_server.h"
#include "test_pki.h"
#include "tinyproxy.h"

namespace {

using lumo_test::Script;
using lumo_test::ScriptServer;
using test_support::EnvChange;
using test_support::ProcessResult;
using test_support::ScratchDir;
using Lines = std::vector<std::string>;

const std::string kHelp =
    "Usage: lumo_query [OPTION] COMMAND [ARG]\n"
    "\n"
    "Available options:\n"
    "  -c <mode>        local cache mode [on|off|only] (default = on)\n"
    "  -D <cache dir>   directory for local cache (default = ~/.ridazuviz)\n"
    "  -e <charset>     character set encoding (default = UTF-8, see iconv -l)\n"
    "  -h, --help       display this help and exit\n"
    "  -i <device>      use device to get disc data for commands\n"
    "  -l <level>       log level, one of debug, info, warning, error or\n"
    "                   critical (default = warning)\n"
    "  -o <format>      output format [text|json] (default = text)\n"
    "  -p <port>        port of CDDB server (default = 888)\n"
    "  -P <protocol>    server protocol [cddbp|http|https|proxy] (default = cddbp)\n"
    "  -q               quiet, do not print any error or log messages\n"
    "  -s <server>      name of CDDB server (default = gnudb.gnudb.org)\n"
    "  -t               use track times (in seconds) instead of frame offsets\n"
    "  --version        display version information and exit\n"
    "\n"
    "Available commands:\n"
    "  calc <len> <n> <fo_1> ... <fo_n>\n"
    "                   calculate disc ID\n"
    "  query <len> <n> <fo_1> ... <fo_n>\n"
    "                   query CDDB server and list all matching entries\n"
    "  read <cat> <id>  retrieve disc details from CDDB server\n"
    "  search <str>     perform a text search against the CDDB database\n"
    "  album <artist> <title>\n"
    "                   perform a text search against the CDDB database (only\n"
    "                   works on gnudb.org servers)\n"
    "  sites            retrieve a list of mirror sites\n"
    "  index [<dir>]    build the local index of a cache directory (default:\n"
    "                   the directory of -D or of the configuration file)\n"
    "\n"
    "Command arguments\n"
    "  <cat>            disc category (see below)\n"
    "  <dir>            cache directory, or a copy of a whole database\n"
    "  <fo_i>           without -t: frame offset of track i\n"
    "                   with -t:    length of track i in seconds\n"
    "  <id>             disc ID in hexadecimal\n"
    "  <len>            disc length in seconds\n"
    "  <n>              track count\n"
    "  <str>            search string\n"
    "\n"
    "If you do not specify any arguments for a command, the program\n"
    "will try to retrieve the needed disc data from a CD in your CD-ROM\n"
    "drive.\n"
    "\n"
    "Available CDDB categories are:\n"
    "  data, folk, jazz, misc, rock, country, blues, newage, reggae,\n"
    "  classical, and soundtrack\n"
    "\n"
    "Examples:\n"
    "  To calculate the disc ID of the CD 'Once' from Nightwish:\n"
    "\n"
    "\tlumo_query calc 3822 11 150 28690 51102 75910 102682 \\\n"
    "\t           121522 149040 175772 204387 231145 268065\n"
    "\n"
    "  To query for matches of the CD 'Once' from Nightwish:\n"
    "\n"
    "\tlumo_query query 3822 11 150 28690 51102 75910 102682 \\\n"
    "\t           121522 149040 175772 204387 231145 268065\n"
    "\n"
    "  To read the details of the CD 'Once' from Nightwish:\n"
    "\n"
    "\tlumo_query read misc 0x920ef00b\n"
    "\n"
    "  To search for all CDs with the string 'Once':\n"
    "\n"
    "\tlumo_query search Once\n"
    "  or\n"
    "\tlumo_query album '' Once\n";

const std::vector<std::string> kOnce = {"3822",   "11",     "150",    "28690",  "51102",
                                        "75910",  "102682", "121522", "149040", "175772",
                                        "204387", "231145", "268065"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The program's error block; a detail of the library's failure follows
// its message line.
std::string error_text(const std::string& message, const std::string& detail = "") {
    return "\nerror: " + message + "\n" + (detail.empty() ? "" : "  (" + detail + ")\n") + "\n";
}
std::string usage_error(const std::string& message) { return error_text(message) + kHelp; }

// Every run gets a fresh scratch HOME (so the default cache is empty and
// there is no configuration file), no proxy and no e-mail address unless
// a case says otherwise, so nothing depends on the user's environment; a
// change in env replaces the default of the same name.
// argv runs lumo_query, directly or through a shell.
// With is_on_terminal, standard error is a terminal.
ProcessResult run_lumo_query(const std::vector<std::string>& argv,
                             const std::vector<EnvChange>& env, bool is_on_terminal = false) {
    const ScratchDir home;
    std::vector<EnvChange> changes = {{"HOME", home.path()},
                                      {"http_proxy", std::nullopt},
                                      {"https_proxy", std::nullopt},
                                      {"HTTPS_PROXY", std::nullopt},
                                      {"LUMO_CA_FILE", std::nullopt},
                                      {"LUMO_EMAIL", std::nullopt},
                                      {"LUMO_CONFIG", std::nullopt},
                                      {"XDG_CONFIG_HOME", std::nullopt},
                                      {"POSIXLY_CORRECT", std::nullopt}};
    for (const auto& change : env) {
        auto same = std::find_if(changes.begin(), changes.end(),
                                 [&](const EnvChange& c) { return c.name == change.name; });
        if (same != changes.end()) {
            *same = change;
        } else {
            changes.push_back(change);
        }
    }
    return is_on_terminal ? test_support::run_process_on_terminal(argv, changes)
                          : test_support::run_process(argv, changes);
}

ProcessResult lumo_query(const std::vector<std::string>& args,
                         const std::vector<EnvChange>& env = {}) {
    return run_lumo_query(with({LUMO_QUERY_BIN}, args), env);
}

// The same with standard output redirected by the shell (">/dev/full",
// ">&-") instead of the pipe that is read; out is then always empty.
ProcessResult lumo_query_redirected(const std::string& redirection,
                                    const std::vector<std::string>& args,
                                    const std::vector<EnvChange>& env = {}) {
    return run_lumo_query(
        with({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, LUMO_QUERY_BIN}, args), env);
}

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::vector<EnvChange> env = {};
};

void expect_runs(const RunCase& c) {
    const ProcessResult r = lumo_query(c.args, c.env);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
}

std::string disc_id(const char* hex) { return std::string("CD disc ID is ") + hex + "\n"; }

// Frame offsets 150, 1150, ... for count tracks, behind "calc <length> <count>".
std::vector<std::string> evenly_spaced(const std::string& length, int count) {
    std::vector<std::string> args = {"calc", length, std::to_string(count)};
    for (int i = 0; i < count; i++) args.push_back(std::to_string(150 + i * 1000));
    return args;
}

TEST(Calc, PrintsTheDiscIdOfTheArguments) {
    const RunCase cases[] = {
        {"Once from frame offsets", with({"calc"}, kOnce), disc_id("920eec0b"), "", 0},
        {"track lengths with -t",
         {"-t", "calc", "100", "2", "30", "70"},
         disc_id("07006202"),
         "",
         0},
        {"grouped flags", {"-qt", "calc", "100", "2", "30", "70"}, disc_id("07006202"), "", 0},
        {"no tracks", {"calc", "3822", "0"}, disc_id("00000000"), "", 0},
        {"negative length is an argument", {"calc", "-5", "0"}, disc_id("00000000"), "", 0},
        {"-- ends the options", {"--", "calc", "3822", "0"}, disc_id("00000000"), "", 0},
        {"leading white space and signs",
         {"calc", " 3822", "+1", "\t+150"},
         disc_id("020eec01"),
         "",
         0},
        {"first track at frame 0", {"calc", "100", "1", "0"}, disc_id("00006401"), "", 0},
        {"the disc ends one second after the last start",
         {"calc", "3", "1", "150"},
         disc_id("02000101"),
         "",
         0},
        {"99 tracks", evenly_spaced("1400", 99), disc_id("1e057663"), "", 0},
        {"the longest playing time", {"calc", "65537", "1", "150"}, disc_id("02ffff01"), "", 0},
    };
    for (const auto& c : cases) expect_runs(c);
}

// The length, the count and every value must be a whole decimal int.
TEST(Calc, RefusesNumbersThatAreNotWholeInts) {
    const RunCase cases[] = {
        {"length not a number",
         {"calc", "abc", "1", "150"},
         "",
         usage_error("invalid disc length 'abc'"),
         255},
        {"length with a trailing letter",
         {"calc", "3822x", "0"},
         "",
         usage_error("invalid disc length '3822x'"),
         255},
        {"empty length", {"calc", "", "0"}, "", usage_error("invalid disc length ''"), 255},
        {"length beyond int",
         {"calc", "2147483648", "0"},
         "",
         usage_error("invalid disc length '2147483648'"),
         255},
        {"count beyond 32 bits",
         {"calc", "100", "4294967297", "150"},
         "",
         usage_error("invalid track count '4294967297'"),
         255},
        {"count with trailing space",
         {"query", "100", "1 ", "150"},
         "",
         usage_error("invalid track count '1 '"),
         255},
        {"hexadecimal count",
         {"calc", "100", "0x1", "150"},
         "",
         usage_error("invalid track count '0x1'"),
         255},
        {"offset with a trailing letter",
         {"calc", "100", "1", "150abc"},
         "",
         usage_error("invalid frame offset '150abc'"),
         255},
        {"offset not a number",
         {"calc", "3822", "1", "x"},
         "",
         usage_error("invalid frame offset 'x'"),
         255},
        {"offset beyond int",
         {"calc", "100", "1", "2147483648"},
         "",
         usage_error("invalid frame offset '2147483648'"),
         255},
        {"-h behind the command is an offset, not an option",
         {"calc", "3822", "1", "-h"},
         "",
         usage_error("invalid frame offset '-h'"),
         255},
        {"track length under -t",
         {"-t", "calc", "100", "2", "30", "7O"},
         "",
         usage_error("invalid track length '7O'"),
         255},
        {"quiet", {"-q", "calc", "abc", "0"}, "", "", 255},
    };
    for (const auto& c : cases) expect_runs(c);
}

TEST(Calc, RefusesTablesOfContentsNoDiscCanHave) {
    std::vector<std::string> many = evenly_spaced("50000", 40000);
    const RunCase cases[] = {
        {"disc shorter than its only track",
         {"calc", "1", "1", "150"},
         "",
         usage_error("the disc ends at frame 75 (1 s), not after the start of track 1 at "
                     "frame 150"),
         255},
        {"disc ending at the last start",
         {"calc", "2", "1", "150"},
         "",
         usage_error("the disc ends at frame 150 (2 s), not after the start of track 1 at "
                     "frame 150"),
         255},
        {"disc ending before its last track",
         {"calc", "10", "2", "150", "7500"},
         "",
         usage_error("the disc ends at frame 750 (10 s), not after the start of track 2 at "
                     "frame 7500"),
         255},
        {"negative length with tracks",
         {"calc", "-5", "1", "150"},
         "",
         usage_error("the disc ends at frame -375 (-5 s), not after the start of track 1 at "
                     "frame 150"),
         255},
        {"offsets out of order",
         {"calc", "100", "2", "2400", "150"},
         "",
         usage_error("track 2 starts at frame 150, not after track 1 at frame 2400"),
         255},
        {"two tracks at one frame",
         {"query", "100", "2", "150", "150"},
         "",
         usage_error("track 2 starts at frame 150, not after track 1 at frame 150"),
         255},
        {"negative offset",
         {"calc", "100", "1", "-150"},
         "",
         usage_error("track 1 starts at the negative frame -150"),
         255},
        {"100 tracks", evenly_spaced("1500", 100), "",
         usage_error("a disc has at most 99 tracks, not 100"), 255},
        {"40000 tracks", many, "", usage_error("a disc has at most 99 tracks, not 40000"), 255},
        {"track length 0 under -t",
         {"-t", "calc", "100", "2", "30", "0"},
         "",
         usage_error("track 2 has the length 0 s, but a track lasts at least 1 s"),
         255},
        {"negative track length under -t",
         {"-t", "calc", "100", "1", "-30"},
         "",
         usage_error("track 1 has the length -30 s, but a track lasts at least 1 s"),
         255},
        {"-t tracks past the disc's end",
         {"-t", "calc", "50", "2", "60", "10"},
         "",
         usage_error("the disc ends at frame 3750 (50 s), not after the start of track 2 at "
                     "frame 4650"),
         255},
        {"-t lengths that pass INT_MAX frames",
         {"-t", "calc", "2147483647", "2", "2147483647", "5"},
         "",
         usage_error("the disc ends at frame 161061273525 (2147483647 s), not after the start "
                     "of track 2 at frame 161061273675"),
         255},
        {"playing time beyond the disc ID",
         {"calc", "65538", "1", "150"},
         "",
         usage_error("the disc plays for 65536 s from its first track, more than the 65535 s "
                     "a disc ID can hold"),
         255},
        {"quiet", {"-q", "calc", "1", "1", "150"}, "", "", 255},
    };
    for (const auto& c : cases) expect_runs(c);
}

TEST(Options, ValidValuesLeaveCalcWorking) {
    const std::string id = disc_id("00000000");
    const std::vector<std::string> calc = {"calc", "3822", "0"};
    const RunCase cases[] = {
        {"cache on", with({"-c", "on"}, calc), id, "", 0},
        {"cache off", with({"-c", "off"}, calc), id, "", 0},
        {"cache only", with({"-c", "only"}, calc), id, "", 0},
        {"cache directory", with({"-D", "/nonexistent/cache"}, calc), id, "", 0},
        {"log levels", with({"-l", "info", "-l", "warning", "-l", "error", "-l", "critical"}, calc),
         id, "", 0},
        {"attached port", with({"-p8880"}, calc), id, "", 0},
        {"port with space and sign", with({"-p", " +12"}, calc), id, "", 0},
        {"the lowest and the highest port", with({"-p", "1", "-p", "65535"}, calc), id, "", 0},
        {"protocols", with({"-P", "http", "-P", "cddbp", "-p", "8880"}, calc), id, "", 0},
        {"server name", with({"-s", "cddb.example.org"}, calc), id, "", 0},
        {"known character set", with({"-e", "ISO-8859-1"}, calc), id, "", 0},
        {"-q changes nothing on standard output", with({"-s", "x", "-q"}, calc), id, "", 0},
        {"no HOME", calc, id, "", 0, {{"HOME", std::nullopt}}},
    };
    for (const auto& c : cases) expect_runs(c);
}

const std::string kVersion =
    std::string("lumo_query ") + LUMO_PROJECT_VERSION + "\nliblumo " + LUMO_PROJECT_VERSION + "\n";

TEST(Help, HelpAndVersionEndWithZero) {
    const RunCase cases[] = {
        {"-h", {"-h"}, "", kHelp, 0},
        {"-h before a command", {"-h", "calc", "3822", "0"}, "", kHelp, 0},
        {"-h after -q", {"-q", "-h"}, "", kHelp, 0},
        {"--help", {"--help"}, "", kHelp, 0},
        {"--help before a command", {"--help", "calc", "3822", "0"}, "", kHelp, 0},
        {"--help after an option", {"-t", "--help"}, "", kHelp, 0},
        {"--version", {"--version"}, kVersion, "", 0},
        {"--version before a command", {"--version", "calc", "3822", "0"}, kVersion, "", 0},
        {"--version after -q", {"-q", "--version"}, kVersion, "", 0},
    };
    for (const auto& c : cases) expect_runs(c);
}

// A typo in a script must fail, not pass for a request for help.
TEST(Help, UnknownOptionsAreUsageErrors) {
    const std::vector<std::string> calc = {"calc", "3822", "0"};
    const RunCase cases[] = {
        {"unknown letter", with({"-x"}, calc), "", usage_error("-x, unknown option"), 255},
        {"unknown letter in a group", {"-tx"}, "", usage_error("-x, unknown option"), 255},
        {"question mark", {"-?"}, "", usage_error("-?, unknown option"), 255},
        {"unknown long option", with({"--verbose"}, calc), "",
         usage_error("--verbose, unknown option"), 255},
        {"long option with a value",
         {"--help=all"},
         "",
         usage_error("--help=all, unknown option"),
         255},
        {"abbreviated long option", {"--vers"}, "", usage_error("--vers, unknown option"), 255},
        {"long option in capitals", {"--HELP"}, "", usage_error("--HELP, unknown option"), 255},
        {"long option after a good one",
         {"-t", "--x"},
         "",
         usage_error("--x, unknown option"),
         255},
        {"quiet", with({"-q", "-x"}, calc), "", "", 255},
        {"unknown letter before -h", {"-x", "-h"}, "", usage_error("-x, unknown option"), 255},
        {"--help as the value of -p", with({"-p", "--help"}, calc), "",
         usage_error("-p, invalid server port '--help'"), 255},
        {"--version behind --",
         {"--", "--version"},
         "",
         usage_error("unknown command '--version'"),
         255},
        {"--help behind the command word",
         {"calc", "3822", "1", "--help"},
         "",
         usage_error("invalid frame offset '--help'"),
         255},
    };
    for (const auto& c : cases) expect_runs(c);
}

TEST(CommandLine, ArgumentErrorsPrintMessageAndHelp) {
    const std::vector<std::string> calc = {"calc", "3822", "0"};
    const RunCase cases[] = {
        {"no arguments", {}, "", usage_error("command missing"), 255},
        {"options only", {"-t"}, "", usage_error("command missing"), 255},
        {"capital C", {"Calc"}, "", usage_error("unknown command 'Calc'"), 255},
        {"lone dash", {"-", "x"}, "", usage_error("unknown command '-'"), 255},
        {"-- then an option-like word", {"--", "-p"}, "", usage_error("unknown command '-p'"), 255},
        {"too few offsets",
         {"calc", "3822", "2", "150"},
         "",
         usage_error("track count is 2, but 1 frame offset(s) specified"),
         255},
        {"too many offsets",
         {"calc", "3822", "1", "150", "200"},
         "",
         usage_error("track count is 1, but 2 frame offset(s) specified"),
         255},
        {"negative count",
         {"query", "3822", "-1"},
         "",
         usage_error("track count is -1, but 0 frame offset(s) specified"),
         255},
        {"calc with one argument",
         {"calc", "3822"},
         "",
         usage_error("the calc command requires at least two arguments"),
         255},
        {"query with one argument",
         {"query", "3822"},
         "",
         usage_error("the query command requires at least two arguments"),
         255},
        {"read with one argument",
         {"read", "misc"},
         "",
         usage_error("the read command requires two arguments"),
         255},
        {"read with three arguments",
         {"read", "misc", "920ef00b", "x"},
         "",
         usage_error("the read command requires two arguments"),
         255},
        {"sites with an argument",
         {"sites", "x"},
         "",
         usage_error("the sites command expects no arguments"),
         255},
        {"search without argument",
         {"search"},
         "",
         usage_error("the search command requires one argument"),
         255},
        {"search with two arguments",
         {"search", "a", "b"},
         "",
         usage_error("the search command requires one argument"),
         255},
        {"album without argument",
         {"album"},
         "",
         usage_error("the album command requires one or two arguments"),
         255},
        {"album with three arguments",
         {"album", "a", "b", "c"},
         "",
         usage_error("the album command requires one or two arguments"),
         255},
        {"lone -p", {"-p"}, "", usage_error("-p, option needs argument"), 255},
        {"lone -s after a command-less flag",
         {"-t", "-s"},
         "",
         usage_error("-s, option needs argument"),
         255},
        {"-p takes -q as its value", with({"-p", "-q"}, calc), "",
         usage_error("-p, invalid server port '-q'"), 255},
        {"port with trailing letter", with({"-p", "88a"}, calc), "",
         usage_error("-p, invalid server port '88a'"), 255},
        {"port of spaces", with({"-p", " "}, calc), "", usage_error("-p, invalid server port ' '"),
         255},
        {"port 0", with({"-p", "0"}, calc), "", usage_error("-p, invalid server port '0'"), 255},
        {"negative port", with({"-p", "-5"}, calc), "", usage_error("-p, invalid server port '-5'"),
         255},
        {"port above 65535", with({"-p", "65536"}, calc), "",
         usage_error("-p, invalid server port '65536'"), 255},
        {"port beyond long", with({"-p", "99999999999999999999"}, calc), "",
         usage_error("-p, invalid server port '99999999999999999999'"), 255},
        {"empty port", with({"-p", ""}, calc), "", usage_error("-p, server port missing"), 255},
        {"bad cache mode", with({"-c", "ON"}, calc), "", usage_error("-c, invalid cache mode 'ON'"),
         255},
        {"empty cache mode", with({"-c", ""}, calc), "", usage_error("-c, cache mode missing"),
         255},
        {"bad log level", with({"-l", "warn"}, calc), "",
         usage_error("-l, invalid log level 'warn'"), 255},
        {"empty log level", with({"-l", ""}, calc), "", usage_error("-l, log level missing"), 255},
        {"capital protocol", with({"-P", "Proxy"}, calc), "",
         usage_error("-P, invalid server protocol 'Proxy'"), 255},
        {"empty protocol", with({"-P", ""}, calc), "", usage_error("-P, server protocol missing"),
         255},
        {"empty server", with({"-s", ""}, calc), "", usage_error("-s, server name missing"), 255},
        {"empty cache directory", with({"-D", ""}, calc), "",
         usage_error("-D, cache directory missing"), 255},
        {"empty character set", with({"-e", ""}, calc), "",
         usage_error("-e, character set encoding missing"), 255},
        {"empty device", with({"-i", ""}, calc), "", usage_error("-i, device name missing"), 255},
        {"-q after the faulty option", with({"-p", "88a", "-q"}, calc), "",
         usage_error("-p, invalid server port '88a'"), 255},
        {"-q before the faulty option", with({"-q", "-p", "88a"}, calc), "", "", 255},
        {"-q and a command error", {"-q", "calc", "3822"}, "", "", 255},
        {"-q and a missing value", {"-q", "-p"}, "", "", 255},
    };
    for (const auto& c : cases) expect_runs(c);
}

TEST(CommandLine, UnknownCharacterSetEndsWithTheConnectionsCode) {
    const std::vector<std::string> args = {"-e", "no-such-charset-lumo", "calc", "3822", "0"};
    const ProcessResult loud = lumo_query(args);
    EXPECT_EQ(loud.status, 17);
    EXPECT_EQ(loud.out, "");
    // The library may log the failure before the program's own message.
    const std::string message = error_text("could not set character encoding");
    ASSERT_GE(loud.err.size(), message.size());
    EXPECT_EQ(loud.err.substr(loud.err.size() - message.size()), message);
    EXPECT_EQ(loud.err.find("Usage:"), std::string::npos);

    expect_runs({"quiet", with({"-q"}, args), "", "", 17});
}

// -e is only recorded while options are read and applied before the disc
// is looked at; -q and -l act from their position on.
TEST(CommandLine, OptionsTakeEffectInTheirOrder) {
    const std::string bad_charset = "-e";
    const std::string unknown = "no-such-charset-lumo";
    const RunCase cases[] = {
        {"-e before -h", {bad_charset, unknown, "-h"}, "", kHelp, 0},
        {"-e before a faulty -p",
         {bad_charset, unknown, "-p", "88a", "calc", "1", "0"},
         "",
         usage_error("-p, invalid server port '88a'"),
         255},
        {"-e before the CD is read",
         {"-q", bad_charset, unknown, "-i", "/nonexistent.cue", "calc"},
         "",
         "",
         17},
        {"-q after -l silences",
         {"-l", "debug", "-q", "calc", "3822", "0"},
         disc_id("00000000"),
         "",
         0},
    };
    for (const auto& c : cases) expect_runs(c);

    // The clean-up may trace more of the library after the disc ID.
    const ProcessResult logs = lumo_query({"-q", "-l", "debug", "calc", "3822", "0"});
    EXPECT_EQ(logs.out, disc_id("00000000"));
    EXPECT_EQ(logs.err.rfind("debug: lumo_disc_calc_discid()\ndebug: ...Disc ID: 00000000\n", 0),
              0u)
        << logs.err;
    EXPECT_EQ(logs.err.find("error"), std::string::npos) << logs.err;
    EXPECT_EQ(logs.status, 0);
}

TEST(Proxy, EnvironmentErrorsEndWithoutHelp) {
    const std::vector<std::string> args = {"-P", "proxy", "calc", "3822", "0"};
    const std::string not_set = error_text("environment variable 'http_proxy' not set");
    const std::string invalid = error_text("environment variable 'http_proxy' invalid");
    const std::string port = error_text("environment variable 'http_proxy' port invalid");
    const RunCase cases[] = {
        {"unset", args, "", not_set, 255},
        {"capital scheme", args, "", invalid, 255, {{"http_proxy", "HTTP://h:8080"}}},
        {"shorter than the scheme", args, "", invalid, 255, {{"http_proxy", "http:/"}}},
        {"empty", args, "", invalid, 255, {{"http_proxy", ""}}},
        {"other scheme", args, "", invalid, 255, {{"http_proxy", "https://h:8080"}}},
        {"letter after the port", args, "", port, 255, {{"http_proxy", "http://h:80x"}}},
        {"port not a number", args, "", port, 255, {{"http_proxy", "http://u:p@h:x/"}}},
        {"empty port", args, "", port, 255, {{"http_proxy", "http://h:"}}},
        {"empty port before a path", args, "", port, 255, {{"http_proxy", "http://h:/x"}}},
        {"port 0", args, "", port, 255, {{"http_proxy", "http://h:0"}}},
        {"port above 65535", args, "", port, 255, {{"http_proxy", "http://h:65536/"}}},
        {"port beyond long",
         args,
         "",
         port,
         255,
         {{"http_proxy", "http://h:99999999999999999999"}}},
        {"negative port", args, "", port, 255, {{"http_proxy", "http://h:-80"}}},
        {"quiet", with({"-q"}, args), "", "", 255},
    };
    for (const auto& c : cases) expect_runs(c);
}

TEST(Proxy, AcceptedValuesLeaveCalcWorking) {
    const std::vector<std::string> args = {"-P", "proxy", "calc", "3822", "0"};
    const std::string id = disc_id("00000000");
    for (const char* value : {"http://u:p@h:8080/", "http://u@h:8080", "http://h", "http://h/",
                              "http://h:3128", "http://h:3128/some/path", "http://h:65535",
                              "http://h:+1", "http://", "http://u:p:q@h@x:1"}) {
        expect_runs({value, args, id, "", 0, {{"http_proxy", value}}});
    }
}

// ---- The server commands, against the scripted server on 127.0.0.1 ----

// The shipped Nightwish record: disc ID 840e160b, 3608 seconds, 11 tracks.
const Lines kOnceToc = {"3608",   "11",     "150",    "20304",  "38752",  "59467", "80374",
                        "118586", "139978", "160086", "182448", "227604", "245492"};
const std::string kOnceQuery =
    "cddb query 840e160b 11 150 20304 38752 59467 80374 118586 139978 160086 182448 227604 "
    "245492  3608";
const std::string kHello = "cddb hello anonymous localhost liblumo 1.3.2";

std::string with_plus_for_spaces(std::string text) {
    std::replace(text.begin(), text.end(), ' ', '+');
    return text;
}

// The GET line of a command sent straight to the server over HTTP.
std::string get_line(const std::string& command,
                     const std::string& hello = "anonymous+localhost+liblumo+1.3.2") {
    return "GET /~cddb/cddb.cgi?cmd=" + with_plus_for_spaces(command) + "&hello=" + hello +
           "&proto=6 HTTP/1.0";
}

// The options that point lumo_query at the scripted server; -p comes last,
// so that it overrides the port 80 that -P http and -P proxy set.
Lines at(const ScriptServer& server, Lines options = {}) {
    return with(std::move(options), {"-s", "127.0.0.1", "-p", std::to_string(server.port())});
}

// A port where nothing listens: a server that is gone.
Lines at_no_server(Lines options = {}) {
    return with(std::move(options),
                {"-s", "127.0.0.1", "-p", std::to_string(lumo_test::refused_port())});
}

// What the client sent on link index, once the server has played its
// scripts; a script that did not go as written fails the test.
// The Host line every HTTP request carries, for a scripted server.
std::string host_of(const ScriptServer& server) {
    return "Host: 127.0.0.1:" + std::to_string(server.port());
}

Lines sent(ScriptServer& server, const std::string& name, std::size_t index = 0) {
    EXPECT_TRUE(server.wait_done()) << name;
    for (const auto& failure : server.failures()) ADD_FAILURE() << name << ": " << failure;
    return server.received_lines(index);
}

// The server's side of one text-protocol command.
Script& text_reply(ScriptServer& server, const std::string& command, const Lines& reply) {
    return server.connection().greet().expect_line(command).send_lines(reply).wait_for_close();
}

// A library failure as the runners show it: the library's log line, then
// the runner's print of the same message and the failure's detail.
std::string library_error(const std::string& message, const std::string& detail = "") {
    return "error: " + message + "\nliblumo: error: " + message + "\n" +
           (detail.empty() ? "" : "  (" + detail + ")\n");
}

// What a failure's detail says of a port, for the port of a test.
std::string closed_detail(uint16_t port) {
    return "127.0.0.1 port " + std::to_string(port) + " closed the connection";
}
std::string refused_detail(const std::string& port) {
    return "connect to 127.0.0.1 port " + port + ": Connection refused";
}

std::string matches_line(int count) { return "Number of matches: " + std::to_string(count) + "\n"; }

std::string match(int index, const std::string& category, int number, const std::string& id,
                  const std::string& title, const std::string& artist) {
    return "Match " + std::to_string(index) + "\n  category: " + category + " (" +
           std::to_string(number) + ")\t" + id + "\n  '" + title + "' by " + artist + "\n";
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Lines split_lines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::string record_path(const std::string& id) {
    return std::string(LUMO_SOURCE_DIR) + "/tests/records/" + id;
}

// A read's reply: the 210 line, the record's lines, the "." line.
Lines read_reply(const std::string& category, const std::string& id) {
    Lines reply = {"210 " + category + " " + id +
                   " CD database entry follows (until terminating `.')"};
    const Lines record = split_lines(file_text(record_path(id)));
    EXPECT_FALSE(record.empty()) << "no record " << record_path(id);
    reply.insert(reply.end(), record.begin(), record.end());
    reply.push_back(".");
    return reply;
}

// A copy of the cache tree shipped in examples/data, which a run may change.
std::string copy_of_shipped_cache(const ScratchDir& dir) {
    const std::string copy = dir.file("shipped");
    std::filesystem::copy(std::string(LUMO_SOURCE_DIR) + "/examples/data/cache", copy,
                          std::filesystem::copy_options::recursive);
    return copy;
}

struct ReplyCase {
    const char* name;
    Lines reply;
    std::string out;
    std::string err;
    int status;
};

void expect_result(const ProcessResult& r, const std::string& out, const std::string& err,
                   int status, const std::string& name) {
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.out, out) << name;
    EXPECT_EQ(r.err, err) << name;
    EXPECT_EQ(r.status, status) << name;
}

const std::string kOnceMatch = match(1, "rock", 4, "840e160b", "Once", "Nightwish");

const ReplyCase kQueryReplies[] = {
    {"exact match", {"200 rock 840e160b Nightwish / Once"}, matches_line(1) + kOnceMatch, "", 0},
    {"exact matches",
     {"210 Found exact matches, list follows (until terminating `.')",
      "rock 840e160b Nightwish / Once", "misc 840e160b Nightwish / Once / Bonus Disc", "."},
     matches_line(2) + kOnceMatch +
         match(2, "misc", 3, "840e160b", "Bonus Disc", "Nightwish / Once"),
     "",
     0},
    {"inexact matches",
     {"211 Found inexact matches, list follows (until terminating `.')",
      "soundtrack 840e1610 Once Upon A Time", "."},
     matches_line(1) + match(1, "soundtrack", 10, "840e1610", "Once Upon A Time", "(null)"),
     "",
     0},
    {"no match", {"202 No match for disc ID 840e160b."}, matches_line(0), "", 0},
    {"403",
     {"403 Database entry is corrupt"},
     "",
     library_error("server error", "403 Database entry is corrupt"),
     5},
    {"409", {"409 No handshake"}, "", library_error("not connected", "409 No handshake"), 9},
    {"530",
     {"530 Server error, server timeout"},
     "",
     library_error("not connected", "530 Server error, server timeout"),
     9},
    {"unknown code",
     {"599 Something new"},
     "",
     library_error("problem unknown", "599 Something new"),
     4},
    {"malformed match",
     {"200 rock  840e160b two blanks"},
     "",
     library_error("invalid response data"),
     11},
};

TEST(Query, PrintsTheServersAnswerOverBothProtocols) {
    for (const bool is_http : {false, true}) {
        for (const auto& c : kQueryReplies) {
            const std::string name = std::string(c.name) + (is_http ? " over HTTP" : " over text");
            ScriptServer server;
            if (is_http) {
                server.connection().http_reply(c.reply);
            } else {
                text_reply(server, kOnceQuery, c.reply);
            }
            const ProcessResult r = lumo_query(with(
                at(server, is_http ? Lines{"-P", "http"} : Lines{}), with({"query"}, kOnceToc)));
            expect_result(r, c.out, c.err, c.status, name);
            const Lines request = is_http ? Lines{get_line(kOnceQuery), host_of(server), ""}
                                          : Lines{kHello, "proto 6", kOnceQuery};
            EXPECT_EQ(sent(server, name), request) << name;
        }
    }
}

// A failure must never look like a disc without matches, also under -q.
TEST(Query, QuietFailureKeepsItsStatus) {
    ScriptServer server;
    text_reply(server, kOnceQuery, {"403 Database entry is corrupt"});
    expect_result(lumo_query(with(at(server, {"-q"}), with({"query"}, kOnceToc))), "", "", 5,
                  "quiet 403");
    sent(server, "quiet 403");
    expect_result(lumo_query(with(at_no_server({"-q"}), with({"query"}, kOnceToc))), "", "", 7,
                  "quiet, no server");
}

// A list cut before its "." prints the matches that came, then fails
// with the status of LUMO_ERR_UNEXPECTED_EOF; no count line claims them
// for the whole answer.
TEST(Query, AListCutShortPrintsWhatCameAndFails) {
    const Lines cut = {"211 Found inexact matches, list follows (until terminating `.')",
                       "rock 840e160b Nightwish / Once",
                       "soundtrack 840e1610 Various / Once Upon A Time"};
    const std::string two =
        kOnceMatch + match(2, "soundtrack", 10, "840e1610", "Once Upon A Time", "Various");
    for (const bool is_http : {false, true}) {
        const std::string name = is_http ? "over HTTP" : "over text";
        ScriptServer server;
        if (is_http) {
            server.connection().http_reply(cut);
        } else {
            server.connection().greet().expect_line(kOnceQuery).send_lines(cut).close();
        }
        const ProcessResult r = lumo_query(
            with(at(server, is_http ? Lines{"-P", "http"} : Lines{}), with({"query"}, kOnceToc)));
        expect_result(r, two, library_error("unexpected end-of-file", closed_detail(server.port())),
                      10, name);
        sent(server, name);
    }

    ScriptServer nothing;
    nothing.connection().greet().expect_line(kOnceQuery).send_lines({cut[0]}).close();
    expect_result(lumo_query(with(at(nothing, {"-q"}), with({"query"}, kOnceToc))), "", "", 10,
                  "cut before any match, quiet");
    sent(nothing, "cut before any match, quiet");

    ScriptServer album;
    album.connection()
        .greet()
        .expect_line("cddb album Nightwish / ")
        .send_lines({cut[0], cut[1]})
        .close();
    expect_result(lumo_query(with(at(album), {"album", "Nightwish"})), kOnceMatch,
                  library_error("unexpected end-of-file", closed_detail(album.port())), 10,
                  "album");
    sent(album, "album");
}

TEST(Album, SendsArtistAndTitleAndPrintsTheMatches) {
    const std::string two = matches_line(2) + kOnceMatch +
                            match(2, "rock", 4, "770bf909", "Angels Fall First", "Nightwish");
    const Lines list = {"210 Found matches, list follows (until terminating `.')",
                        "rock 840e160b Nightwish / Once",
                        "rock 770bf909 Nightwish / Angels Fall First", "."};
    const struct {
        const char* name;
        Lines args;
        std::string command;
        Lines reply;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"artist and title",
         {"album", "Nightwish", "Once"},
         "cddb album Nightwish / Once",
         {"200 rock 840e160b Nightwish / Once"},
         matches_line(1) + kOnceMatch,
         "",
         0},
        {"artist alone", {"album", "Nightwish"}, "cddb album Nightwish / ", list, two, "", 0},
        {"empty artist and a title", {"album", "", "Once"}, "cddb album  / Once", list, two, "", 0},
        {"nothing found",
         {"album", "Nobody"},
         "cddb album Nobody / ",
         {"202 No match found"},
         matches_line(0),
         "",
         0},
        {"a server without the album command",
         {"album", "Nightwish"},
         "cddb album Nightwish / ",
         {"500 Unrecognized command."},
         "",
         library_error("problem unknown", "500 Unrecognized command."),
         4},
    };
    for (const auto& c : cases) {
        ScriptServer server;
        text_reply(server, c.command, c.reply);
        expect_result(lumo_query(with(at(server), c.args)), c.out, c.err, c.status, c.name);
        EXPECT_EQ(sent(server, c.name), (Lines{kHello, "proto 6", c.command})) << c.name;
    }

    ScriptServer server;
    server.connection().http_reply(list);
    expect_result(lumo_query(with(at(server, {"-P", "http"}), {"album", "Nightwish", "Once"})), two,
                  "", 0, "over HTTP");
    EXPECT_EQ(sent(server, "over HTTP"),
              (Lines{get_line("cddb album Nightwish / Once"), host_of(server), ""}));
}

// Nightwish, Once, as the display shows it.
const std::string kOnceDisplay =
    "Artist:   Nightwish\n"
    "Title:    Once\n"
    "Ext.data:  YEAR: 2004\n"
    "Genre:    Symphonic Metal\n"
    "Year:     2004\n"
    "Length:   60:08 (3608 seconds)\n"
    "11 tracks\n"
    "  [01] 'Dark Chest Of Wonders' by Nightwish (4:28)\n"
    "  [02] 'Wish I Had An Angel' by Nightwish (4:05)\n"
    "  [03] 'Nemo' by Nightwish (4:36)\n"
    "  [04] 'Planet Hell' by Nightwish (4:38)\n"
    "  [05] 'Creek Mary's Blood' by Nightwish (8:29)\n"
    "  [06] 'The Siren' by Nightwish (4:45)\n"
    "  [07] 'Dead Gardens' by Nightwish (4:28)\n"
    "  [08] 'Romanticide' by Nightwish (4:58)\n"
    "  [09] 'Ghost Love Score' by Nightwish (10:02)\n"
    "  [10] 'Kuolema Tekee Taiteilijan' by Nightwish (3:58)\n"
    "  [11] 'Higher Than Hope' by Nightwish (5:35)\n";

// A disc title without " / " is artist and title at once.
const std::string kEverettDisplay =
    "Artist:   Ernest Ray Everett - Single CD\n"
    "Title:    Ernest Ray Everett - Single CD\n"
    "Genre:    Country\n"
    "Year:     2009\n"
    "Length:   10:07 (607 seconds)\n"
    "3 tracks\n"
    "  [01] 'I'm Your Puppet' by Ernest Ray Everett - Single CD (2:39)\n"
    "  [02] 'Me And Jacky' by Ernest Ray Everett - Single CD (4:20)\n"
    "  [03] 'If You Don't Like Country' by Ernest Ray Everett - Single CD (3:05)\n";

// Track titles continued over two lines are shown whole.
const std::string kBeethovenDisplay =
    "Artist:   Beethoven\n"
    "Title:    Beethoven Piano Sonatas\n"
    "Genre:    Classical\n"
    "Year:     1998\n"
    "Length:   52:55 (3175 seconds)\n"
    "9 tracks\n"
    "  [01] 'Sonata No. 14 in C-sharp Minor, Op. 27, No. 2 Moonlight - I. Adagio sostenuto' by "
    "Beethoven (5:19)\n"
    "  [02] 'II. Allegretto' by Beethoven (2:02)\n"
    "  [03] 'III. Presto agitato' by Beethoven (6:28)\n"
    "  [04] 'Sonata No. 8 in C Minor, Op. 13 Pathetique - I. Grove; Allegro molto e con brio' by "
    "Beethoven (8:11)\n"
    "  [05] 'II. Adagio contabile' by Beethoven (4:58)\n"
    "  [06] 'III. Rondo: Allegro' by Beethoven (4:13)\n"
    "  [07] 'Sonata No. 23 in F Minor, Op. 57 Appassionata - I. Allegro assai' by Beethoven "
    "(8:46)\n"
    "  [08] 'II. Andante con moto' by Beethoven (5:56)\n"
    "  [09] 'III. Allegro ma non troppo; Presto' by Beethoven (6:56)\n";

struct RecordCase {
    const char* id;
    const char* category;
    const char* artist;
    const char* title;
    int tracks;
    const char* ext_data;  // null: the record has none
    std::string display;   // empty: only the key lines are checked
};

const RecordCase kRecords[] = {
    {"12025d03", "misc", "Ernest Ray Everett - Single CD", "Ernest Ray Everett - Single CD", 3,
     nullptr, kEverettDisplay},
    {"6f0c6509", "classical", "Beethoven", "Beethoven Piano Sonatas", 9, nullptr,
     kBeethovenDisplay},
    {"840e160b", "rock", "Nightwish", "Once", 11, " YEAR: 2004", kOnceDisplay},
    {"770bf909", "rock", "Nightwish", "Angels Fall First", 9, nullptr, ""},
    {"8608460b", "rock", "Van Halen", "Van Halen", 11, " YEAR: 1978 ID3G: 17", ""},
    {"9c0eac0c", "classical", "Mozart", "The Classics: Mozart", 12, "ID3G:  32", ""},
    {"9e0e740c", "misc", "Madonna", "Ray of light", 12, nullptr, ""},
    {"b20cd40d", "rock", "Adele", "21", 13, nullptr, ""},
    {"c00ccd0d", "rock", "Adele", "21", 13, nullptr, ""},
    {"d1115d11", "misc", "Madonna", "The Immaculate Collection", 17, nullptr, ""},
    {"fd0b9912", "blues", "Ray Charles", "Ray Charles Sings The Blues", 18, nullptr, ""},
};

TEST(Read, PrintsEachRecordInTheDisplayLayout) {
    for (const auto& c : kRecords) {
        const std::string command = std::string("cddb read ") + c.category + " " + c.id;
        ScriptServer server;
        text_reply(server, command, read_reply(c.category, c.id));
        const ProcessResult r = lumo_query(with(at(server), {"read", c.category, c.id}));
        EXPECT_EQ(r.err, "") << c.id;
        EXPECT_EQ(r.status, 0) << c.id;
        EXPECT_EQ(sent(server, c.id), (Lines{kHello, "proto 6", command})) << c.id;
        if (!c.display.empty()) {
            EXPECT_EQ(r.out, c.display) << c.id;
            continue;
        }
        const Lines lines = split_lines(r.out);
        const std::size_t disc_lines = c.ext_data ? 7 : 6;
        ASSERT_EQ(lines.size(), disc_lines + static_cast<std::size_t>(c.tracks)) << c.id << r.out;
        EXPECT_EQ(lines[0], std::string("Artist:   ") + c.artist) << c.id;
        EXPECT_EQ(lines[1], std::string("Title:    ") + c.title) << c.id;
        if (c.ext_data) {
            EXPECT_EQ(lines[2], std::string("Ext.data: ") + c.ext_data) << c.id;
        }
        EXPECT_EQ(lines[disc_lines - 1], std::to_string(c.tracks) + " tracks") << c.id;
        EXPECT_EQ(lines[disc_lines].rfind("  [01] '", 0), 0u) << c.id << ": " << lines[disc_lines];
        char last[16];
        std::snprintf(last, sizeof last, "  [%02d] '", c.tracks);
        EXPECT_EQ(lines.back().rfind(last, 0), 0u) << c.id << ": " << lines.back();
    }
}

TEST(Read, OverHttpAndUnderAnyCategoryWord) {
    ScriptServer http;
    http.connection().http_reply(read_reply("rock", "840e160b"));
    expect_result(lumo_query(with(at(http, {"-P", "http"}), {"read", "rock", "0x840e160b"})),
                  kOnceDisplay, "", 0, "over HTTP");
    EXPECT_EQ(sent(http, "over HTTP"),
              (Lines{get_line("cddb read rock 840e160b"), host_of(http), ""}));

    // A word that is no CDDB category is asked for under misc.
    ScriptServer text;
    text_reply(text, "cddb read misc 840e160b", read_reply("misc", "840e160b"));
    expect_result(lumo_query(with(at(text), {"read", "latin", "840e160b"})), kOnceDisplay, "", 0,
                  "category latin");
    sent(text, "category latin");
}

// The record keeps a year or length too large for its field at UINT32_MAX,
// which the display shows as the number it is.
TEST(Read, ShowsASaturatedYearAndLengthWhole) {
    const ScratchDir dir;
    std::filesystem::create_directories(dir.file("rock"));
    std::string record = file_text(record_path("840e160b"));
    record.replace(record.find("3608 seconds"), 4, "99999999999");
    record.replace(record.find("DYEAR=2004"), 10, "DYEAR=99999999999");
    std::ofstream(dir.file("rock/840e160b")) << record;
    const Lines lines = split_lines(lumo_query(with(at_no_server({"-c", "only", "-D", dir.path()}),
                                                    {"read", "rock", "840e160b"}))
                                        .out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[4], "Year:     4294967295");
    EXPECT_EQ(lines[5], "Length:   71582788:15 (4294967295 seconds)");
}

// Each piece of the display, from records in a cache: a track artist of
// its own, an unknown length (offsets going back), track data, year 0,
// extended data, and lengths under and at one minute.
TEST(Read, ShowsEachPieceOfTheDisplay) {
    const struct {
        const char* category;
        const char* id;
        std::string record;
        std::string display;
    } cases[] = {
        {"rock", "10025603",
         "# xmcd\n#\n# Track frame offsets:\n#        150\n#      30000\n#      20000\n#\n"
         "# Disc length: 600 seconds\n#\n# Revision: 3\n#\nDISCID=10025603\n"
         "DTITLE=Some Artist / Some Title\nDYEAR=\nDGENRE=Pop\nTTITLE0=Intro\n"
         "TTITLE1=Guest / Duet\nTTITLE2=Outro\nEXTD=\nEXTT0=first notes\nEXTT1=\nEXTT2=\n"
         "PLAYORDER=\n",
         "Artist:   Some Artist\n"
         "Title:    Some Title\n"
         "Genre:    Pop\n"
         "Year:     0\n"
         "Length:   10:00 (600 seconds)\n"
         "3 tracks\n"
         "  [01] 'Intro' by Some Artist (6:38) [first notes]\n"
         "  [02] 'Duet' by Guest (unknown)\n"
         "  [03] 'Outro' by Some Artist (5:34)\n"},
        {"folk", "01003b01",
         "# xmcd\n#\n# Track frame offsets:\n#        150\n#\n# Disc length: 59 seconds\n#\n"
         "# Revision: 1\n#\nDISCID=01003b01\nDTITLE=Solo Name\nDYEAR=1999\nDGENRE=Folk\n"
         "TTITLE0=Only\nEXTD=Liner notes\nEXTT0=take 2\nPLAYORDER=\n",
         "Artist:   Solo Name\n"
         "Title:    Solo Name\n"
         "Ext.data: Liner notes\n"
         "Genre:    Folk\n"
         "Year:     1999\n"
         "Length:   0:59 (59 seconds)\n"
         "1 tracks\n"
         "  [01] 'Only' by Solo Name (0:57) [take 2]\n"},
        {"jazz", "01003c01",
         "# xmcd\n#\n# Track frame offsets:\n#        150\n#\n# Disc length: 60 seconds\n#\n"
         "# Revision: 1\n#\nDISCID=01003c01\nDTITLE=A / B\nDYEAR=98\nDGENRE=Jazz\n"
         "TTITLE0=C\nEXTD=\nEXTT0=\nPLAYORDER=\n",
         "Artist:   A\n"
         "Title:    B\n"
         "Genre:    Jazz\n"
         "Year:     98\n"
         "Length:   1:00 (60 seconds)\n"
         "1 tracks\n"
         "  [01] 'C' by A (0:58)\n"},
    };
    const ScratchDir dir;
    for (const auto& c : cases) {
        std::filesystem::create_directories(dir.file(c.category));
        std::ofstream(dir.file(std::string(c.category) + "/" + c.id)) << c.record;
        expect_result(lumo_query(with(at_no_server({"-c", "only", "-D", dir.path()}),
                                      {"read", c.category, c.id})),
                      c.display, "", 0, c.id);
    }
}

TEST(Read, FailuresEndWithTheConnectionsCode) {
    const std::string no_data = error_text("could not read disc data");
    // The server's line follows the program's own message.
    auto no_data_for = [](const std::string& line) {
        return error_text("could not read disc data", line);
    };
    const ReplyCase cases[] = {
        {"not found",
         {"401 misc 840e160b No such CD entry in database"},
         "",
         "liblumo: error: disc not found\n" +
             no_data_for("401 misc 840e160b No such CD entry in database"),
         12},
        {"server error",
         {"402 Server error"},
         "",
         library_error("server error") + no_data_for("402 Server error"),
         5},
        {"corrupt entry",
         {"403 Database entry is corrupt"},
         "",
         library_error("server error") + no_data_for("403 Database entry is corrupt"),
         5},
        {"session ended",
         {"409 No handshake"},
         "",
         library_error("not connected") + no_data_for("409 No handshake"),
         9},
        {"unknown code",
         {"599 Something new"},
         "",
         library_error("problem unknown") + no_data_for("599 Something new"),
         4},
    };
    for (const auto& c : cases) {
        ScriptServer server;
        text_reply(server, "cddb read rock 840e160b", c.reply);
        expect_result(lumo_query(with(at(server), {"read", "rock", "840e160b"})), c.out, c.err,
                      c.status, c.name);
        sent(server, c.name);
    }

    // A record that ends before its end is refused, and nothing is cached.
    const ScratchDir dir;
    ScriptServer server;
    server.connection()
        .greet()
        .expect_line("cddb read rock 840e160b")
        .send_lines({"210 rock 840e160b CD database entry follows (until terminating `.')",
                     "# xmcd", "DISCID=840e160b", "DTITLE=Nightwish / Once"})
        .close();
    expect_result(lumo_query(with(at(server, {"-D", dir.path()}), {"read", "rock", "840e160b"})),
                  "", library_error("invalid response data") + no_data, 11, "record cut short");
    sent(server, "record cut short");
    EXPECT_FALSE(exists(dir.file("rock/840e160b")));
}

// Failures found before or without any server: what the program and the
// library give, never status 0.
TEST(ServerCommands, FailuresWithoutAServerEndNonZero) {
    const Lines none = at_no_server();
    const std::string why = refused_detail(none.back());
    const std::string connection = library_error("connection error", why);
    const std::string missing = library_error("command data missing");
    const RunCase cases[] = {
        {"query, no server", with(none, with({"query"}, kOnceToc)), "", connection, 7},
        {"album, no server", with(none, {"album", "Nightwish"}), "", connection, 7},
        // The runner prints the library's message; the detail follows the
        // program's own.
        {"read, no server", with(none, {"read", "rock", "840e160b"}), "",
         library_error("connection error") + error_text("could not read disc data", why), 7},
        {"sites, no server", with(none, {"sites"}), "",
         "error: connection error\n" + error_text("could not read sites data", why), 7},
        {"query, no server, quiet", with(none, with({"-q", "query"}, kOnceToc)), "", "", 7},
        {"read, no server, quiet", with(none, {"-q", "read", "rock", "840e160b"}), "", "", 7},
        {"sites, no server, quiet", with(at_no_server({"-q"}), {"sites"}), "", "", 7},
        {"read with an ID that is no number", with(at_no_server(), {"read", "misc", "zz"}), "",
         missing + error_text("could not read disc data"), 13},
        {"read with ID 0", with(at_no_server(), {"read", "misc", "0"}), "",
         missing + error_text("could not read disc data"), 13},
        {"quiet read with an ID that is no number",
         with(at_no_server({"-q"}), {"read", "misc", "zz"}), "", "", 13},
        {"query of a disc without tracks", with(at_no_server(), {"query", "3822", "0"}), "",
         missing, 13},
        {"ID with a trailing letter", with(at_no_server(), {"read", "misc", "920ef00bx"}), "",
         usage_error("invalid disc ID '920ef00bx'"), 255},
        {"ID beyond 32 bits", with(at_no_server(), {"read", "misc", "1920ef00b"}), "",
         usage_error("invalid disc ID '1920ef00b'"), 255},
        {"negative ID", with(at_no_server(), {"read", "misc", "-1"}), "",
         usage_error("invalid disc ID '-1'"), 255},
    };
    for (const auto& c : cases) expect_runs(c);
}

// A server that misbehaves costs a clear message and a non-zero status.
TEST(ServerCommands, MisbehavingServersEndNonZero) {
    const struct {
        const char* name;
        bool is_http;
        std::string raw;  // what the server sends before it closes
        std::string err;  // PORT: the server's port
        int status;
    } cases[] = {
        {"closes at once", false, "",
         library_error("unexpected end-of-file", "127.0.0.1 port PORT closed the connection"), 10},
        {"greets with garbage", false, "hello there\r\n",
         library_error("invalid response data", "hello there"), 11},
        {"refuses the client", false, "432 No connections allowed: permission denied\r\n",
         library_error("permission denied", "432 No connections allowed: permission denied"), 8},
        // Nothing the server sends can drive the terminal.
        {"refuses with control bytes", false,
         "433 \x1b[2J\x1b]0;owned\x07"
         "full\rup\r\n",
         library_error("permission denied", "433 \\x1b[2J\\x1b]0;owned\\x07full\\x0dup"), 8},
        {"refuses at length", false, "434 " + std::string(300, 'z') + "\r\n",
         library_error("permission denied", "434 " + std::string(196, 'z')), 8},
        {"HTTP 404", true, "HTTP/1.0 404 Not Found\r\n\r\n",
         library_error("server error", "HTTP/1.0 404 Not Found"), 5},
        {"HTTP status of garbage", true, "garbage\r\n\r\n",
         library_error("invalid response data", "garbage"), 11},
        {"HTTP head without a body", true, "HTTP/1.0 200 OK\r\n\r\n",
         library_error("unexpected end-of-file", "127.0.0.1 port PORT closed the connection"), 10},
    };
    for (const auto& c : cases) {
        ScriptServer server;
        if (c.is_http) {
            server.connection().read_http_request().send_raw(c.raw).close();
        } else {
            server.connection().send_raw(c.raw).close();
        }
        std::string err = c.err;
        if (err.find("PORT") != std::string::npos) {
            err.replace(err.find("PORT"), 4, std::to_string(server.port()));
        }
        const ProcessResult r = lumo_query(
            with(at(server, c.is_http ? Lines{"-P", "http"} : Lines{}), with({"query"}, kOnceToc)));
        expect_result(r, "", err, c.status, c.name);
        sent(server, c.name);
    }
}

// The detail of a failure follows its error line, and -q silences both;
// the status is the same either way.
TEST(ServerCommands, QuietSilencesTheDetail) {
    for (const bool is_quiet : {false, true}) {
        const std::string name = is_quiet ? "quiet" : "loud";
        ScriptServer server;
        server.connection().send_raw("432 No connections allowed: permission denied\r\n").close();
        const ProcessResult r = lumo_query(
            with(at(server, is_quiet ? Lines{"-q"} : Lines{}), with({"query"}, kOnceToc)));
        expect_result(r, "",
                      is_quiet ? ""
                               : library_error("permission denied",
                                               "432 No connections allowed: permission denied"),
                      8, name);
        sent(server, name);
    }
}

const Lines kSitesReply = {"210 OK, site list follows (until terminating `.')",
                           "a.example cddbp 888 - N37.39 W122.03 Sunnyvale, CA",
                           "b.example http 80 /~cddb/cddb.cgi S33.87 E151.21 Sydney", "."};
const std::string kSitesOut =
    "Mirror 1\n"
    "  address:     a.example:888\n"
    "  description: Sunnyvale, CA\n"
    "  location:    37.39   -122.03\n"
    "Mirror 2\n"
    "  address:     http://b.example:80/~cddb/cddb.cgi\n"
    "  description: Sydney\n"
    "  location:    -33.87  151.21 \n";
const std::string kSitesGet = get_line("sites");

TEST(Sites, ListsTheMirrorsOverEachProtocol) {
    ScriptServer text;
    text_reply(text, "sites", kSitesReply);
    expect_result(lumo_query(with(at(text), {"sites"})), kSitesOut, "", 0, "text");
    EXPECT_EQ(sent(text, "text"), (Lines{kHello, "proto 6", "sites"}));

    // A direct request is one request line and the Host header.
    ScriptServer http;
    http.connection().http_reply(kSitesReply);
    expect_result(lumo_query(with(at(http, {"-P", "http"}), {"sites"})), kSitesOut, "", 0, "http");
    EXPECT_EQ(sent(http, "http"), (Lines{kSitesGet, host_of(http), ""}));

    // -P cddbp after -P http speaks the text protocol again.
    ScriptServer back;
    text_reply(back, "sites", kSitesReply);
    expect_result(lumo_query(with(at(back, {"-P", "http", "-P", "cddbp"}), {"sites"})), kSitesOut,
                  "", 0, "back to cddbp");
    EXPECT_EQ(sent(back, "back to cddbp"), (Lines{kHello, "proto 6", "sites"}));

    // A protocol other than the two, and latitude 52.5, longitude -1.25.
    ScriptServer other;
    text_reply(other, "sites", {"210 OK", "c.example gopher 70 - N52.50 W1.25 Elsewhere", "."});
    expect_result(lumo_query(with(at(other), {"sites"})),
                  "Mirror 1\n"
                  "  address:     <unknown protocol>\n"
                  "  description: Elsewhere\n"
                  "  location:    52.50   -1.25  \n",
                  "", 0, "unknown protocol");
    sent(other, "unknown protocol");
}

// The scripted server plays the proxy: what lumo_query asks of it shows
// what -s, -p, -P proxy and http_proxy set.
TEST(Sites, AskTheProxyNamedInTheEnvironment) {
    const struct {
        const char* name;
        Lines options;
        std::string proxy_form;  // http_proxy with PORT for the scripted proxy's port
        Lines request;
    } cases[] = {
        {"credentials and a trailing slash",
         {"-s", "cddb.example.org", "-P", "proxy"},
         "http://user:password@127.0.0.1:PORT/",
         {"GET http://cddb.example.org:80" + kSitesGet.substr(4), "Host: cddb.example.org:80",
          "Proxy-Authorization: Basic dXNlcjpwYXNzd29yZA==", ""}},
        {"no credentials, a path, and -p after -P",
         {"-s", "cddb.example.org", "-P", "proxy", "-p", "8880"},
         "http://127.0.0.1:PORT/some/path",
         {"GET http://cddb.example.org:8880" + kSitesGet.substr(4), "Host: cddb.example.org:8880",
          ""}},
        {"a user without a password",
         {"-s", "cddb.example.org", "-P", "proxy"},
         "http://user@127.0.0.1:PORT",
         {"GET http://cddb.example.org:80" + kSitesGet.substr(4), "Host: cddb.example.org:80",
          "Proxy-Authorization: Basic dXNlcjo=", ""}},
    };
    for (const auto& c : cases) {
        ScriptServer proxy;
        proxy.connection().http_reply(kSitesReply);
        std::string value = c.proxy_form;
        value.replace(value.find("PORT"), 4, std::to_string(proxy.port()));
        expect_result(lumo_query(with(c.options, {"sites"}), {{"http_proxy", value}}), kSitesOut,
                      "", 0, c.name);
        EXPECT_EQ(sent(proxy, c.name), c.request) << c.name;
    }

    // Without a port the proxy host ends at the "/": the name resolves,
    // and nothing listening on port 80 is a connection error.
    const ProcessResult slash = lumo_query({"-s", "cddb.example.org", "-P", "proxy", "-q", "sites"},
                                           {{"http_proxy", "http://127.0.0.1/"}});
    EXPECT_NE(slash.status, 0);
    EXPECT_NE(slash.status, 6) << "the slash stayed in the proxy's host name";
}

TEST(Sites, RunThroughARealProxy) {
    lumo_test::TinyProxy tinyproxy("user", "password");
    const std::string proxy = "127.0.0.1:" + std::to_string(tinyproxy.port());
    ScriptServer server;
    server.connection().http_reply(kSitesReply);
    expect_result(lumo_query(with(at(server, {"-P", "proxy"}), {"sites"}),
                             {{"http_proxy", "http://user:password@" + proxy + "/"}}),
                  kSitesOut, "", 0, "tinyproxy");
    const Lines request = sent(server, "tinyproxy");
    ASSERT_FALSE(request.empty()) << tinyproxy.log();
    EXPECT_EQ(request[0], kSitesGet);
    EXPECT_EQ(server.received().find("Proxy-Authorization"), std::string::npos);

    // Without credentials the proxy refuses with 407; nothing reaches the server.
    const ProcessResult refused = lumo_query(with(at(server, {"-P", "proxy"}), {"sites"}),
                                             {{"http_proxy", "http://" + proxy}});
    expect_result(
        refused, "",
        "error: proxy authentication failed\n" +
            error_text("could not read sites data", "HTTP/1.0 407 Proxy Authentication Required"),
        19, "no credentials");
    EXPECT_EQ(server.accepted(), 1u);
}

// -P https with the test CA from LUMO_CA_FILE.
TEST(Sites, ListTheMirrorsOverHttps) {
    const lumo_test::TestPki& pki = lumo_test::test_pki();
    ScriptServer server(lumo_test::Family::kIPv4, pki.server_context(lumo_test::ServerCert::kGood));
    server.connection().http_reply(kSitesReply);
    expect_result(
        lumo_query(with(at(server, {"-P", "https"}), {"sites"}), {{"LUMO_CA_FILE", pki.ca_file()}}),
        kSitesOut, "", 0, "https");
    EXPECT_EQ(sent(server, "https"), (Lines{kSitesGet, host_of(server), ""}));

    // The system's trust store knows no test CA: nothing is sent.
    server.connection().http_reply(kSitesReply);
    const ProcessResult untrusted = lumo_query(with(at(server, {"-P", "https"}), {"sites"}));
    EXPECT_EQ(untrusted.out, "");
    EXPECT_EQ(untrusted.err.rfind("error: secure connection failed\n", 0), 0u) << untrusted.err;
    EXPECT_EQ(untrusted.status, 21);
    EXPECT_TRUE(server.wait_done());
    EXPECT_EQ(server.received(1), "");

    expect_result(lumo_query(with(at(server, {"-P", "https"}), {"sites"}), {{"LUMO_CA_FILE", ""}}),
                  "", error_text("environment variable 'LUMO_CA_FILE' invalid"), 255, "empty");

    // The last -P counts: plain HTTP after -P https.
    ScriptServer plain;
    plain.connection().http_reply(kSitesReply);
    expect_result(lumo_query(with(at(plain, {"-P", "https", "-P", "http"}), {"sites"})), kSitesOut,
                  "", 0, "-P http after -P https");
    EXPECT_EQ(sent(plain, "-P http after -P https"), (Lines{kSitesGet, host_of(plain), ""}));
}

// A scripted proxy that refuses shows the CONNECT that -P https and the
// proxy variables make: port 443 unless -p says otherwise.
TEST(Sites, TunnelThroughTheProxyOfHttpsProxy) {
    const struct {
        const char* name;
        Lines options;
        std::vector<std::pair<std::string, std::string>> env;  // PORT: the proxy's
        std::string target;
    } cases[] = {
        {"https_proxy with credentials",
         {"-s", "cddb.example.org", "-P", "https"},
         {{"https_proxy", "http://user:password@127.0.0.1:PORT/"}},
         "cddb.example.org:443"},
        {"HTTPS_PROXY, and -p after -P",
         {"-s", "cddb.example.org", "-P", "https", "-p", "8443"},
         {{"HTTPS_PROXY", "http://user:password@127.0.0.1:PORT"}},
         "cddb.example.org:8443"},
        {"https_proxy before HTTPS_PROXY",
         {"-s", "cddb.example.org", "-P", "https"},
         {{"https_proxy", "http://user:password@127.0.0.1:PORT"},
          {"HTTPS_PROXY", "http://other:secret@127.0.0.1:1"}},
         "cddb.example.org:443"},
    };
    for (const auto& c : cases) {
        ScriptServer proxy;
        proxy.connection().http_reply({"<html>Proxy Authentication Required</html>"}, 407);
        std::vector<EnvChange> env;
        for (const auto& [name, form] : c.env) {
            std::string value = form;
            if (value.find("PORT") != std::string::npos) {
                value.replace(value.find("PORT"), 4, std::to_string(proxy.port()));
            }
            env.push_back({name, value});
        }
        expect_result(lumo_query(with(c.options, {"sites"}), env), "",
                      "error: proxy authentication failed\n" +
                          error_text("could not read sites data",
                                     "HTTP/1.0 407 Proxy Authentication Required"),
                      19, c.name);
        EXPECT_EQ(sent(proxy, c.name),
                  (Lines{"CONNECT " + c.target + " HTTP/1.0", "Host: " + c.target,
                         "Proxy-Authorization: Basic dXNlcjpwYXNzd29yZA==", ""}))
            << c.name;
    }
    const ProcessResult invalid =
        lumo_query({"-P", "https", "-q", "sites"}, {{"https_proxy", "socks://127.0.0.1:1"}});
    EXPECT_EQ(invalid.status, 255);
}

TEST(Sites, RunOverHttpsThroughARealProxy) {
    const lumo_test::TestPki& pki = lumo_test::test_pki();
    ScriptServer server(lumo_test::Family::kIPv4, pki.server_context(lumo_test::ServerCert::kGood));
    lumo_test::TinyProxy tinyproxy("user", "password", server.port());
    const std::string proxy = "127.0.0.1:" + std::to_string(tinyproxy.port());
    server.connection().http_reply(kSitesReply);
    expect_result(lumo_query(with(at(server, {"-P", "https"}), {"sites"}),
                             {{"https_proxy", "http://user:password@" + proxy + "/"},
                              {"LUMO_CA_FILE", pki.ca_file()}}),
                  kSitesOut, "", 0, "tinyproxy");
    EXPECT_EQ(sent(server, "tinyproxy"), (Lines{kSitesGet, host_of(server), ""}))
        << tinyproxy.log();
}

TEST(Sites, FailuresEndNonZero) {
    const std::string no_sites = error_text("could not read sites data");
    const ReplyCase cases[] = {
        // The library reports no error for 401, and so no detail; the
        // program's status is its own.
        {"no site list", {"401 No site information available"}, "", no_sites, 4},
        {"unknown code",
         {"500 Command unimplemented"},
         "",
         "error: problem unknown\n" +
             error_text("could not read sites data", "500 Command unimplemented"),
         4},
        {"empty list", {"210 OK", "."}, "", "", 0},
    };
    for (const auto& c : cases) {
        ScriptServer server;
        text_reply(server, "sites", c.reply);
        expect_result(lumo_query(with(at(server), {"sites"})), c.out, c.err, c.status, c.name);
        sent(server, c.name);
    }
}

TEST(Sites, AListCutShortPrintsWhatCameAndFails) {
    const Lines cut(kSitesReply.begin(), kSitesReply.end() - 1);
    ScriptServer text;
    const std::string failure = "error: unexpected end-of-file\n" +
                                error_text("could not read sites data", closed_detail(text.port()));
    text.connection().greet().expect_line("sites").send_lines(cut).close();
    expect_result(lumo_query(with(at(text), {"sites"})), kSitesOut, failure, 10, "text");
    sent(text, "text");

    ScriptServer http;
    http.connection().http_reply(cut);
    expect_result(lumo_query(with(at(http, {"-P", "http", "-q"}), {"sites"})), kSitesOut, "", 10,
                  "http, quiet");
    sent(http, "http, quiet");
}

TEST(Email, TheAddressFromTheEnvironmentReachesTheGreeting) {
    ScriptServer text;
    text_reply(text, "sites", {"210 OK", "."});
    expect_result(lumo_query(with(at(text), {"sites"}), {{"LUMO_EMAIL", "me@example.org"}}), "", "",
                  0, "text");
    EXPECT_EQ(sent(text, "text").at(0), "cddb hello me example.org liblumo 1.3.2");

    ScriptServer http;
    http.connection().http_reply({"210 OK", "."});
    expect_result(
        lumo_query(with(at(http, {"-P", "http"}), {"sites"}), {{"LUMO_EMAIL", "me@example.org"}}),
        "", "", 0, "http");
    EXPECT_EQ(sent(http, "http").at(0), get_line("sites", "me+example.org+liblumo+1.3.2"));
}

TEST(Email, AnAddressThatCannotBeSentEndsTheProgram) {
    const std::string message = error_text("environment variable 'LUMO_EMAIL' invalid");
    const std::string refused = "error: submit e-mail address invalid\n" + message;
    const Lines sites = with(at_no_server(), {"sites"});
    const RunCase cases[] = {
        {"no @", sites, "", refused, 255, {{"LUMO_EMAIL", "nobody"}}},
        {"nothing before the @", sites, "", refused, 255, {{"LUMO_EMAIL", "@example.org"}}},
        {"nothing after the @", sites, "", refused, 255, {{"LUMO_EMAIL", "me@"}}},
        {"empty", sites, "", refused, 255, {{"LUMO_EMAIL", ""}}},
        {"a blank would split the greeting",
         sites,
         "",
         message,
         255,
         {{"LUMO_EMAIL", "me @example.org"}}},
        {"a line break would end it",
         sites,
         "",
         message,
         255,
         {{"LUMO_EMAIL", "me@example.org\nquit"}}},
        {"quiet", with({"-q"}, sites), "", "", 255, {{"LUMO_EMAIL", "nobody"}}},
    };
    for (const auto& c : cases) expect_runs(c);
}

// The search goes through the library's own search connection, which
// lumo_query cannot point elsewhere, but which takes over the caller's
// proxy: the scripted server plays that proxy.
const Lines kResultPage = {
    "<html><body><table>",
    "<tr><td><a href=\"http://www.gnudb.org/freedb_search_fmt.php?cat=rock&id=a50cc70c\">The "
    "Marcels / Blue Moon</a></td></tr>",
    "<tr><td><a href=\"http://www.gnudb.org/freedb_search_fmt.php?cat=jazz&id=6b0e4808\">Billie "
    "Holiday / Blue Moon</a> <a "
    "href=\"http://www.gnudb.org/freedb_search_fmt.php?cat=misc&id=12025d03\">Blue "
    "Moon</a></td></tr>",
    "</table></body></html>"};
const std::string kSearchGet =
    "GET http://gnudb.gnudb.org:80/freedb_search.php?words=blue+moon&allfields=NO&fields=artist"
    "&fields=title&allcats=YES&grouping=cats HTTP/1.0";

TEST(Search, FetchesTheResultPageThroughTheProxy) {
    ScriptServer proxy;
    proxy.connection().http_reply(kResultPage);
    const std::string value = "http://user:password@127.0.0.1:" + std::to_string(proxy.port());
    expect_result(lumo_query({"-P", "proxy", "search", "blue moon"}, {{"http_proxy", value}}),
                  matches_line(3) + match(1, "rock", 4, "a50cc70c", "Blue Moon", "The Marcels") +
                      match(2, "jazz", 2, "6b0e4808", "Blue Moon", "Billie Holiday") +
                      match(3, "misc", 3, "12025d03", "Blue Moon", "Blue Moon"),
                  "", 0, "result page");
    EXPECT_EQ(sent(proxy, "result page"),
              (Lines{kSearchGet, "Host: gnudb.gnudb.org:80",
                     "Proxy-Authorization: Basic dXNlcjpwYXNzd29yZA==", ""}));
}

TEST(Search, FailureEndsNonZeroAndNothingFoundWithZero) {
    const struct {
        const char* name;
        int http_status;
        Lines page;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"a page without results",
         200,
         {"<html><body>No results</body></html>"},
         matches_line(0),
         "",
         0},
        {"a server error",
         500,
         {"<html>Internal Server Error</html>"},
         "",
         library_error("server error", "HTTP/1.0 500 Internal Server Error"),
         5},
        {"the proxy refuses",
         407,
         {"<html>Proxy Authentication Required</html>"},
         "",
         library_error("proxy authentication failed", "HTTP/1.0 407 Proxy Authentication Required"),
         19},
    };
    for (const auto& c : cases) {
        ScriptServer proxy;
        proxy.connection().http_reply(c.page, c.http_status);
        const std::string value = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
        expect_result(lumo_query({"-P", "proxy", "search", "blue moon"}, {{"http_proxy", value}}),
                      c.out, c.err, c.status, c.name);
        EXPECT_EQ(sent(proxy, c.name).at(0), kSearchGet) << c.name;
    }

    ScriptServer closing;
    closing.connection().read_http_request().close();
    const std::string value = "http://127.0.0.1:" + std::to_string(closing.port());
    expect_result(lumo_query({"-q", "-P", "proxy", "search", "blue moon"}, {{"http_proxy", value}}),
                  "", "", 10, "closed without an answer");
    sent(closing, "closed without an answer");

    // A response head that never ends brings no page: no empty result.
    std::string head = "HTTP/1.0 200 OK\r\n";
    while (head.size() < 70 * 1024) head += "X-Filler: yes\r\n";
    ScriptServer endless;
    endless.connection().read_http_request().send_raw(head).close();
    expect_result(
        lumo_query({"-P", "proxy", "search", "blue moon"},
                   {{"http_proxy", "http://127.0.0.1:" + std::to_string(endless.port())}}),
        "",
        "warning: HTTP response head longer than 65536 bytes\n" +
            library_error("unexpected end-of-file", "the answer head from 127.0.0.1 port " +
                                                        std::to_string(endless.port()) +
                                                        " did not end"),
        10, "a head that never ends");
    sent(endless, "a head that never ends");
}

// -D DIR: read stores the record as DIR/<category>/<discid>, after which
// read and query of that disc need no server.
TEST(Cache, ARecordReadOnceNeedsNoServerAgain) {
    const ScratchDir dir;
    const std::string cache = dir.file("cache");
    ScriptServer server;
    text_reply(server, "cddb read rock 840e160b", read_reply("rock", "840e160b"));
    expect_result(lumo_query(with(at(server, {"-D", cache}), {"read", "rock", "840e160b"})),
                  kOnceDisplay, "", 0, "from the server");
    sent(server, "from the server");
    // The lines as received, the "." line included.
    EXPECT_EQ(file_text(cache + "/rock/840e160b"), file_text(record_path("840e160b")) + ".\n");

    expect_result(lumo_query(with(at_no_server({"-D", cache}), {"read", "rock", "840e160b"})),
                  kOnceDisplay, "", 0, "read from the cache");
    expect_result(lumo_query(with(at_no_server({"-D", cache}), with({"query"}, kOnceToc))),
                  matches_line(1) + match(1, "rock", 4, "840e160b", "Once", "Nightwish"), "", 0,
                  "query from the cache");
}

TEST(Cache, TheDefaultCacheIsInHome) {
    const ScratchDir home;
    ScriptServer server;
    text_reply(server, "cddb read misc 12025d03", read_reply("misc", "12025d03"));
    expect_result(
        lumo_query(with(at(server), {"read", "misc", "12025d03"}), {{"HOME", home.path()}}),
        kEverettDisplay, "", 0, "default cache");
    sent(server, "default cache");
    EXPECT_EQ(file_text(home.file(".ridazuviz/misc/12025d03")),
              file_text(record_path("12025d03")) + ".\n");
}

TEST(Cache, OnlyModeNeedsNoServerAtAll) {
    const ScratchDir dir;
    const std::string cache = copy_of_shipped_cache(dir);
    const Lines only = at_no_server({"-c", "only", "-D", cache});
    const RunCase cases[] = {
        {"a cached record", with(only, {"read", "misc", "12025d03"}), kEverettDisplay, "", 0},
        {"a record not in the cache", with(only, {"read", "rock", "12345678"}), "",
         "liblumo: error: disc not found\n" + error_text("could not read disc data"), 12},
        {"a cached disc", with(only, with({"query"}, kOnceToc)),
         matches_line(1) + match(1, "rock", 4, "840e160b", "Once", "Nightwish"), "", 0},
        {"a disc not in the cache", with(only, {"query", "100", "1", "150"}), matches_line(0), "",
         0},
        {"album", with(only, {"album", "Nightwish"}), matches_line(0), "", 0},
    };
    for (const auto& c : cases) expect_runs(c);
}

TEST(Cache, OffStoresNothing) {
    const ScratchDir dir;
    const std::string cache = dir.file("cache");
    ScriptServer server;
    text_reply(server, "cddb read rock 840e160b", read_reply("rock", "840e160b"));
    expect_result(
        lumo_query(with(at(server, {"-c", "off", "-D", cache}), {"read", "rock", "840e160b"})),
        kOnceDisplay, "", 0, "cache off");
    sent(server, "cache off");
    EXPECT_FALSE(exists(cache));
}

// A cache that cannot be written costs a warning, never the record.
TEST(Cache, AnUnwritableCacheStillShowsTheRecord) {
    const ScratchDir dir;
    const std::string file = dir.file("a-file");
    std::ofstream{file} << "not a directory\n";
    ScriptServer server;
    text_reply(server, "cddb read rock 840e160b", read_reply("rock", "840e160b"));
    const ProcessResult r =
        lumo_query(with(at(server, {"-D", file + "/cache"}), {"read", "rock", "840e160b"}));
    EXPECT_EQ(r.out, kOnceDisplay);
    EXPECT_NE(r.err.find("warning: could not create cache directory: " + file + "/cache"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 0);
    sent(server, "unwritable cache");
}

// Results that cannot be written must not end with 0; a failure that
// printed nothing keeps its own status.
TEST(Output, AWriteErrorOnStandardOutputEndsNonZero) {
    const ScratchDir dir;
    const std::string cache = copy_of_shipped_cache(dir);
    const Lines only = at_no_server({"-c", "only", "-D", cache});
    const std::string full = error_text("could not write standard output: No space left on device");
    const std::string closed = error_text("could not write standard output: Bad file descriptor");
    const struct {
        const char* name;
        std::string redirection;
        Lines args;
        std::string err;
        int status;
    } cases[] = {
        {"calc", ">/dev/full", {"calc", "607", "3", "150", "12143", "31682"}, full, 255},
        {"calc, quiet", ">/dev/full", {"-q", "calc", "607", "3", "150", "12143", "31682"}, "", 255},
        {"calc, standard output closed", ">&-", {"calc", "3822", "0"}, closed, 255},
        {"--version", ">/dev/full", {"--version"}, full, 255},
        {"read from the cache", ">/dev/full", with(only, {"read", "misc", "12025d03"}), full, 255},
        {"query from the cache", ">/dev/full", with(only, with({"query"}, kOnceToc)), full, 255},
        {"nothing found in the cache", ">/dev/full", with(only, {"query", "100", "1", "150"}), full,
         255},
        // Nothing reaches standard output in these.
        {"-h", ">/dev/full", {"-h"}, kHelp, 0},
        {"-h, standard output closed", ">&-", {"-h"}, kHelp, 0},
        {"a usage error",
         ">/dev/full",
         {"calc", "3822"},
         usage_error("the calc command requires at least two arguments"),
         255},
        {"a record not in the cache", ">/dev/full", with(only, {"read", "rock", "12345678"}),
         "liblumo: error: disc not found\n" + error_text("could not read disc data"), 12},
    };
    for (const auto& c : cases) {
        expect_result(lumo_query_redirected(c.redirection, c.args), "", c.err, c.status, c.name);
    }
}

// More than the buffer of standard output holds fails while the mirrors
// are printed, not only at the end.
TEST(Output, AWriteErrorWhileResultsAreStillPrintedEndsNonZero) {
    Lines reply = {"210 OK, site list follows (until terminating `.')"};
    for (int i = 0; i < 300; i++) {
        reply.push_back("m" + std::to_string(i) + ".example cddbp 888 - N37.39 W122.03 Mirror");
    }
    reply.push_back(".");
    ScriptServer server;
    text_reply(server, "sites", reply);
    expect_result(lumo_query_redirected(">/dev/full", with(at(server), {"sites"})), "",
                  error_text("could not write standard output: No space left on device"), 255,
                  "300 mirrors");
    sent(server, "300 mirrors");
}

// ---- The configuration file ----

// text with every "PORT" replaced by port.
std::string with_port(std::string text, uint16_t port) {
    for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at)) {
        text.replace(at, 4, std::to_string(port));
    }
    return text;
}

Lines with_port(Lines words, uint16_t port) {
    for (auto& word : words) word = with_port(word, port);
    return words;
}

// Writes text to path, making the directories on the way.
const std::string& write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The scripted server answers sites with an empty list, so what it
// received shows where the file's settings (and what overrides them) led.
TEST(Config, TheFilesSettingsReachTheServer) {
    const std::string http_get = get_line("sites");
    const struct {
        const char* name;
        std::string config;  // "PORT": the scripted server's port
        Lines options;
        std::vector<EnvChange> env;
        bool is_http;
        Lines request;
    } cases[] = {
        {"server and port",
         "server = 127.0.0.1\nport = PORT\n",
         {},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"comments, blank lines, tabs and CR LF",
         "# lumo_query\n\n  \n\tserver\t=\t127.0.0.1  \r\n  # port = 1\nport=PORT\r\n",
         {},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"the last line of a key counts",
         "server = nowhere.invalid\nport = 1\nserver = 127.0.0.1\nport = PORT\n",
         {},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"protocol http, the port after it",
         "server = 127.0.0.1\nprotocol = http\nport = PORT\n",
         {},
         {},
         true,
         {http_get, "Host: 127.0.0.1:PORT", ""}},
        {"the file's port wins over the protocol's 80 on a later line",
         "port = PORT\nprotocol = http\nserver = 127.0.0.1\n",
         {},
         {},
         true,
         {http_get, "Host: 127.0.0.1:PORT", ""}},
        {"protocol cddbp",
         "protocol = cddbp\nserver = 127.0.0.1\nport = PORT\n",
         {},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"e-mail address",
         "email = me@example.org\nserver = 127.0.0.1\nport = PORT\n",
         {},
         {},
         false,
         {"cddb hello me example.org liblumo 1.3.2", "proto 6", "sites"}},
        {"-s over the file's server",
         "server = nowhere.invalid\nport = PORT\n",
         {"-s", "127.0.0.1"},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"-p over the file's port",
         "server = 127.0.0.1\nport = 1\n",
         {"-p", "PORT"},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"-p over the port 80 of the file's http",
         "server = 127.0.0.1\nprotocol = http\n",
         {"-p", "PORT"},
         {},
         true,
         {http_get, "Host: 127.0.0.1:PORT", ""}},
        {"-P cddbp over the file's http, which brings no port 80 then",
         "server = 127.0.0.1\nprotocol = http\n",
         {"-P", "cddbp", "-p", "PORT"},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"-P cddbp keeps the file's port",
         "server = 127.0.0.1\nprotocol = http\nport = PORT\n",
         {"-P", "cddbp"},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"-P http and -p over the file's cddbp and port",
         "server = 127.0.0.1\nprotocol = cddbp\nport = 1\n",
         {"-P", "http", "-p", "PORT"},
         {},
         true,
         {http_get, "Host: 127.0.0.1:PORT", ""}},
        {"-P cddbp over the file's proxy, without http_proxy",
         "server = 127.0.0.1\nprotocol = proxy\nport = PORT\n",
         {"-P", "cddbp"},
         {},
         false,
         {kHello, "proto 6", "sites"}},
        {"LUMO_EMAIL over the file's address",
         "email = file@example.org\nserver = 127.0.0.1\nport = PORT\n",
         {},
         {{"LUMO_EMAIL", "env@example.org"}},
         false,
         {"cddb hello env example.org liblumo 1.3.2", "proto 6", "sites"}},
        // The scripted server plays the proxy that http_proxy names.
        {"the file's proxy protocol through http_proxy",
         "server = cddb.example.org\nprotocol = proxy\n",
         {},
         {{"http_proxy", "http://127.0.0.1:PORT"}},
         true,
         {"GET http://cddb.example.org:80" + http_get.substr(4), "Host: cddb.example.org:80", ""}},
    };
    for (const auto& c : cases) {
        const ScratchDir dir;
        ScriptServer server;
        if (c.is_http) {
            server.connection().http_reply({"210 OK", "."});
        } else {
            text_reply(server, "sites", {"210 OK", "."});
        }
        std::vector<EnvChange> env = {
            {"LUMO_CONFIG", write_file(dir.file("config"), with_port(c.config, server.port()))}};
        for (const auto& change : c.env) {
            env.push_back({change.name, with_port(*change.value, server.port())});
        }
        expect_result(lumo_query(with(with_port(c.options, server.port()), {"sites"}), env), "", "",
                      0, c.name);
        Lines request;
        for (const std::string& line : c.request) request.push_back(with_port(line, server.port()));
        EXPECT_EQ(sent(server, c.name), request) << c.name;
    }
}

TEST(Config, CacheAndCharacterSetFromTheFile) {
    const ScratchDir dir;
    const std::string cache = copy_of_shipped_cache(dir);
    write_file(dir.file("utf8/jazz/01003c01"),
               "# xmcd\n#\n# Track frame offsets:\n#        150\n#\n# Disc length: 60 seconds\n#\n"
               "# Revision: 1\n#\nDISCID=01003c01\nDTITLE=Caf\xc3\xa9 / B\nDYEAR=98\n"
               "DGENRE=Jazz\nTTITLE0=C\nEXTD=\nEXTT0=\nPLAYORDER=\n");
    const std::string cafe =
        "Artist:   Caf\xe9\n"
        "Title:    B\n"
        "Genre:    Jazz\n"
        "Year:     98\n"
        "Length:   1:00 (60 seconds)\n"
        "1 tracks\n"
        "  [01] 'C' by Caf\xe9 (0:58)\n";
    const std::string only = "cache = only\ncache_dir = " + cache + "\n";
    const Lines none = at_no_server();
    const std::string why = refused_detail(none.back());
    const struct {
        const char* name;
        std::string config;
        Lines args;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"cache only in the shipped cache",
         only,
         {"read", "misc", "12025d03"},
         kEverettDisplay,
         "",
         0},
        {"-D over the file's directory",
         "cache = only\ncache_dir = /nonexistent\n",
         {"-D", cache, "read", "misc", "12025d03"},
         kEverettDisplay,
         "",
         0},
        {"-c off over the file's only",
         only,
         {"-c", "off", "read", "misc", "12025d03"},
         "",
         library_error("connection error") + error_text("could not read disc data", why),
         7},
        {"a character set",
         "cache = only\ncache_dir = " + dir.file("utf8") + "\ncharset = ISO-8859-1\n",
         {"read", "jazz", "01003c01"},
         cafe,
         "",
         0},
        {"-e over the file's character set",
         "cache = only\ncache_dir = " + dir.file("utf8") + "\ncharset = ASCII\n",
         {"-e", "ISO-8859-1", "read", "jazz", "01003c01"},
         cafe,
         "",
         0},
    };
    for (const auto& c : cases) {
        const ScratchDir config;
        expect_result(lumo_query(with(none, c.args),
                                 {{"LUMO_CONFIG", write_file(config.file("config"), c.config)}}),
                      c.out, c.err, c.status, c.name);
    }
}

// The server says nothing for 3 s: a time-out of 1 s ends the wait early
// (the default, 10 s, would see the server close first).
TEST(Config, TheTimeOutBoundsEachWait) {
    const ScratchDir dir;
    ScriptServer server;
    server.connection().stall(std::chrono::milliseconds(3000)).close();
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r =
        lumo_query(with(at(server), {"sites"}),
                   {{"LUMO_CONFIG", write_file(dir.file("config"), "timeout = 1\n")}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    expect_result(r, "",
                  "error: unexpected end-of-file\n" +
                      error_text("could not read sites data", "no answer from 127.0.0.1 port " +
                                                                  std::to_string(server.port()) +
                                                                  " within 1 s"),
                  10, "time-out");
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

// Each file holds an unknown key: the message names the file that was
// read, and calc succeeds when none was.
TEST(Config, TheFileIsFoundWhereTheEnvironmentSays) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // under the scratch directory
        std::vector<EnvChange> env;      // "DIR": the scratch directory
        std::string read;                // the file read; empty: none
    } cases[] = {
        {"in HOME",
         {"home/.config/lumo/config"},
         {{"HOME", "DIR/home"}},
         "home/.config/lumo/config"},
        {"in XDG_CONFIG_HOME, not in HOME",
         {"home/.config/lumo/config", "xdg/lumo/config"},
         {{"HOME", "DIR/home"}, {"XDG_CONFIG_HOME", "DIR/xdg"}},
         "xdg/lumo/config"},
        {"nowhere else when XDG_CONFIG_HOME has none",
         {"home/.config/lumo/config"},
         {{"HOME", "DIR/home"}, {"XDG_CONFIG_HOME", "DIR/xdg"}},
         ""},
        {"a relative XDG_CONFIG_HOME is ignored",
         {"home/.config/lumo/config"},
         {{"HOME", "DIR/home"}, {"XDG_CONFIG_HOME", "xdg"}},
         "home/.config/lumo/config"},
        {"an empty XDG_CONFIG_HOME is ignored",
         {"home/.config/lumo/config"},
         {{"HOME", "DIR/home"}, {"XDG_CONFIG_HOME", ""}},
         "home/.config/lumo/config"},
        {"LUMO_CONFIG first",
         {"home/.config/lumo/config", "xdg/lumo/config", "mine"},
         {{"HOME", "DIR/home"}, {"XDG_CONFIG_HOME", "DIR/xdg"}, {"LUMO_CONFIG", "DIR/mine"}},
         "mine"},
        {"an empty LUMO_CONFIG is ignored",
         {"home/.config/lumo/config"},
         {{"HOME", "DIR/home"}, {"LUMO_CONFIG", ""}},
         "home/.config/lumo/config"},
        {"no file in HOME", {}, {{"HOME", "DIR/home"}}, ""},
        {"~/.config is a file", {"home/.config"}, {{"HOME", "DIR/home"}}, ""},
        {"no HOME", {"home/.config/lumo/config"}, {{"HOME", std::nullopt}}, ""},
    };
    for (const auto& c : cases) {
        const ScratchDir dir;
        for (const auto& file : c.files) write_file(dir.file(file), "server = x\nhere = 1\n");
        std::vector<EnvChange> env;
        for (const auto& change : c.env) {
            std::optional<std::string> value = change.value;
            if (value && value->rfind("DIR", 0) == 0) value->replace(0, 3, dir.path());
            env.push_back({change.name, value});
        }
        if (c.read.empty()) {
            expect_runs({c.name, {"calc", "3822", "0"}, disc_id("00000000"), "", 0, env});
            continue;
        }
        expect_runs({c.name,
                     {"calc", "3822", "0"},
                     "",
                     error_text(dir.file(c.read) + ":2: unknown key 'here'"),
                     255,
                     env});
    }
}

TEST(Config, BadLinesNameTheFileAndLine) {
    const struct {
        const char* name;
        std::string config;
        std::string message;  // behind "<file>:"; the library's log line before it
        std::string log = "";
    } cases[] = {
        {"unknown key", "server = x\nbogus = 1\n", "2: unknown key 'bogus'"},
        {"keys are lower case", "Server = x\n", "1: unknown key 'Server'"},
        {"an option letter is no key", "s = x\n", "1: unknown key 's'"},
        {"no =", "# fine\nserver x\n", "2: expected 'key = value'"},
        {"no key", "= x\n", "1: expected 'key = value'"},
        {"a NUL byte", std::string("server = a\0b\n", 13), "1: NUL byte in line"},
        {"empty server", "server =\n", "1: server name missing"},
        {"port 0", "port = 0\n", "1: invalid server port '0'"},
        {"port above 65535", "port = 65536\n", "1: invalid server port '65536'"},
        {"negative port", "port = -5\n", "1: invalid server port '-5'"},
        {"port with a letter", "port = 88a\n", "1: invalid server port '88a'"},
        {"port with a blank inside", "port = 8 8\n", "1: invalid server port '8 8'"},
        {"empty port", "port = \n", "1: server port missing"},
        {"capital protocol", "protocol = HTTP\n", "1: invalid server protocol 'HTTP'"},
        {"empty protocol", "protocol=\n", "1: server protocol missing"},
        {"capital cache mode", "cache = ON\n", "1: invalid cache mode 'ON'"},
        {"empty cache mode", "cache =\n", "1: cache mode missing"},
        {"empty cache directory", "cache_dir =\n", "1: cache directory missing"},
        {"unknown character set", "charset = no-such-charset-lumo\n",
         "1: invalid character set encoding 'no-such-charset-lumo'"},
        {"empty character set", "charset =\n", "1: character set encoding missing"},
        {"time-out 0", "timeout = 0\n", "1: invalid time-out '0'"},
        {"negative time-out", "timeout = -1\n", "1: invalid time-out '-1'"},
        {"fractional time-out", "timeout = 1.5\n", "1: invalid time-out '1.5'"},
        {"time-out beyond int", "timeout = 2147483648\n", "1: invalid time-out '2147483648'"},
        {"empty time-out", "timeout =\n", "1: time-out missing"},
        {"address without @", "email = nobody\n", "1: invalid e-mail address 'nobody'",
         "error: submit e-mail address invalid\n"},
        {"address with a blank", "email = me @example.org\n",
         "1: invalid e-mail address 'me @example.org'"},
        {"empty address", "email =\n", "1: e-mail address missing"},
        {"unknown output format", "output = xml\n", "1: invalid output format 'xml'"},
        {"empty output format", "output =\n", "1: output format missing"},
        {"after good lines", "# settings\nserver = 127.0.0.1\n\nport = 8880\ncache = maybe\n",
         "5: invalid cache mode 'maybe'"},
    };
    for (const auto& c : cases) {
        const ScratchDir dir;
        const std::string path = write_file(dir.file("config"), c.config);
        expect_runs({c.name,
                     {"calc", "3822", "0"},
                     "",
                     c.log + error_text(path + ":" + c.message),
                     255,
                     {{"LUMO_CONFIG", path}}});
    }
}

TEST(Config, FileErrorsEndWith255) {
    const ScratchDir dir;
    const std::string bad_port = write_file(dir.file("bad-port"), "port = 0\n");
    const std::string calc_error = error_text(bad_port + ":1: invalid server port '0'");
    write_file(dir.file("home/.config/lumo/config/x"), "");
    const RunCase cases[] = {
        {"LUMO_CONFIG names no file",
         {"calc", "3822", "0"},
         "",
         error_text("could not read configuration file '" + dir.file("none") +
                    "': No such file or directory"),
         255,
         {{"LUMO_CONFIG", dir.file("none")}}},
        {"LUMO_CONFIG names a directory",
         {"calc", "3822", "0"},
         "",
         error_text("could not read configuration file '" + dir.path() + "': Is a directory"),
         255,
         {{"LUMO_CONFIG", dir.path()}}},
        {"the file in HOME is a directory",
         {"calc", "3822", "0"},
         "",
         error_text("could not read configuration file '" + dir.file("home/.config/lumo/config") +
                    "': Is a directory"),
         255,
         {{"HOME", dir.file("home")}}},
        {"quiet", {"-q", "calc", "3822", "0"}, "", "", 255, {{"LUMO_CONFIG", bad_port}}},
        {"a bad value also where the command line overrides it",
         {"-p", "8880", "calc", "3822", "0"},
         "",
         calc_error,
         255,
         {{"LUMO_CONFIG", bad_port}}},
        {"the command line's errors first",
         {"-p", "x", "calc", "3822", "0"},
         "",
         usage_error("-p, invalid server port 'x'"),
         255,
         {{"LUMO_CONFIG", bad_port}}},
        {"-h needs no good file", {"-h"}, "", kHelp, 0, {{"LUMO_CONFIG", bad_port}}},
        {"--version needs no file",
         {"--version"},
         kVersion,
         "",
         0,
         {{"LUMO_CONFIG", dir.file("none")}}},
    };
    for (const auto& c : cases) expect_runs(c);
}

// ---- Server texts on the terminal ----

// What a terminal would act on: clear the screen, set the window title
// (OSC ... BEL), backspace, CR, DEL, and the C1 controls NEL and CSI in
// UTF-8. The tab stays as it is.
const std::string kHostile = "A\x1b[2J\x1b]0;x\x07\b\rB\x7f\xc2\x85\xc2\x9b\tC";
const std::string kHostileShown = "A\\x1b[2J\\x1b]0;x\\x07\\x08\\x0dB\\x7f\\u0085\\u009b\tC";

// A record of a disc of one track whose every text is text.
std::string hostile_record(const std::string& text, const std::string& id = "01003c01") {
    return "# xmcd\n#\n# Track frame offsets:\n#        150\n#\n# Disc length: 60 seconds\n#\n"
           "# Revision: 1\n#\nDISCID=" +
           id + "\nDTITLE=" + text + " / " + text + "\nDYEAR=1999\nDGENRE=" + text +
           "\nTTITLE0=" + text + "\nEXTD=" + text + "\nEXTT0=" + text + "\nPLAYORDER=\n";
}

std::string hostile_display(const std::string& shown) {
    return "Artist:   " + shown + "\nTitle:    " + shown + "\nExt.data: " + shown +
           "\nGenre:    " + shown + "\nYear:     1999\nLength:   1:00 (60 seconds)\n1 tracks\n" +
           "  [01] '" + shown + "' by " + shown + " (0:58) [" + shown + "]\n";
}

TEST(Escapes, ARecordShowsControlBytesAsEscapes) {
    Lines reply = {"210 jazz 01003c01 CD database entry follows (until terminating `.')"};
    for (const std::string& line : split_lines(hostile_record(kHostile))) reply.push_back(line);
    reply.push_back(".");
    ScriptServer server;
    text_reply(server, "cddb read jazz 01003c01", reply);
    expect_result(lumo_query(with(at(server, {"-c", "off"}), {"read", "jazz", "01003c01"})),
                  hostile_display(kHostileShown), "", 0, "from the server");
    sent(server, "from the server");
}

TEST(Escapes, MatchListsShowControlBytesAsEscapes) {
    ScriptServer server;
    text_reply(server, kOnceQuery,
               {"211 Found inexact matches, list follows (until terminating `.')",
                "rock 840e160b " + kHostile + " / " + kHostile, "."});
    expect_result(lumo_query(with(at(server), with({"query"}, kOnceToc))),
                  matches_line(1) + match(1, "rock", 4, "840e160b", kHostileShown, kHostileShown),
                  "", 0, "query");
    sent(server, "query");

    // The search's result page, through the proxy.
    ScriptServer proxy;
    proxy.connection().http_reply(
        {"<html><body><table><tr><td><a "
         "href=\"http://www.gnudb.org/freedb_search_fmt.php?cat=rock&id=a50cc70c\">" +
         kHostile + " / " + kHostile + "</a></td></tr></table></body></html>"});
    expect_result(lumo_query({"-P", "proxy", "search", "blue moon"},
                             {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}}),
                  matches_line(1) + match(1, "rock", 4, "a50cc70c", kHostileShown, kHostileShown),
                  "", 0, "search");
    sent(proxy, "search");
}

// The library takes only printable ASCII for addresses and paths; the
// description is the rest of the line.
TEST(Escapes, SiteListsShowControlBytesAsEscapes) {
    ScriptServer server;
    text_reply(server, "sites",
               {"210 OK, site list follows (until terminating `.')",
                "a.example cddbp 888 - N37.39 W122.03 " + kHostile,
                "b.example http 80 /~cddb/cddb.cgi S33.87 E151.21 Sydney\x1b[2J", "."});
    expect_result(lumo_query(with(at(server), {"sites"})),
                  "Mirror 1\n"
                  "  address:     a.example:888\n"
                  "  description: " +
                      kHostileShown +
                      "\n"
                      "  location:    37.39   -122.03\n"
                      "Mirror 2\n"
                      "  address:     http://b.example:80/~cddb/cddb.cgi\n"
                      "  description: Sydney\\x1b[2J\n"
                      "  location:    -33.87  151.21 \n",
                  "", 0, "sites");
    sent(server, "sites");
}

// In a character set of single bytes the C1 controls are the bytes 0x80
// to 0x9f where the set has them (ISO 8859), and printable characters
// where it has those instead (0x80 is the euro sign in CP1252).
TEST(Escapes, OtherCharacterSetsEscapeTheirOwnControls) {
    const ScratchDir dir;
    const std::string cache = dir.file("cache");
    write_file(cache + "/jazz/01003c01", hostile_record("Caf\xc3\xa9\x1b\xc2\x85\xc2\x9b"));
    write_file(cache + "/jazz/01003c02", hostile_record("\xe2\x82\xac\x1b", "01003c02"));
    const Lines only = at_no_server({"-c", "only", "-D", cache});
    expect_result(lumo_query(with(only, {"-e", "ISO-8859-1", "read", "jazz", "01003c01"})),
                  hostile_display("Caf\xe9\\x1b\\x85\\x9b"), "", 0, "ISO-8859-1");
    expect_result(lumo_query(with(only, {"-e", "ISO-8859-15", "read", "jazz", "01003c01"})),
                  hostile_display("Caf\xe9\\x1b\\x85\\x9b"), "", 0, "ISO-8859-15");
    expect_result(lumo_query(with(only, {"-e", "CP1252", "read", "jazz", "01003c02"})),
                  hostile_display("\x80\\x1b"), "", 0, "CP1252");
    expect_result(lumo_query(with(only, {"read", "jazz", "01003c01"})),
                  hostile_display("Caf\xc3\xa9\\x1b\\u0085\\u009b"), "", 0, "UTF-8");

    // The configuration file's character set counts the same.
    const std::string config = write_file(dir.file("config"), "charset = ISO-8859-1\n");
    expect_result(lumo_query(with(only, {"read", "jazz", "01003c01"}), {{"LUMO_CONFIG", config}}),
                  hostile_display("Caf\xe9\\x1b\\x85\\x9b"), "", 0, "from the file");
    expect_result(lumo_query(with(only, {"-e", "UTF-8", "read", "jazz", "01003c01"}),
                             {{"LUMO_CONFIG", config}}),
                  hostile_display("Caf\xc3\xa9\\x1b\\u0085\\u009b"), "", 0, "-e over the file");
}

// ---- -o json ----

using test_support::canonical_json;

// A run of -o json: standard output is one line holding one document
// whose values are those of expected (JSON in any spelling).
void expect_json(const ProcessResult& r, const std::string& expected, const std::string& err,
                 int status, const std::string& name) {
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.err, err) << name;
    EXPECT_EQ(r.status, status) << name;
    const std::string want = canonical_json(expected);
    ASSERT_EQ(want.rfind("not JSON", 0), std::string::npos) << name << ": the test's " << want;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << name << ": " << r.out;
    EXPECT_FALSE(r.out.empty() || r.out.back() != '\n') << name << ": " << r.out;
    EXPECT_EQ(canonical_json(r.out), want) << name << ": " << r.out;
}

std::string json_match(const std::string& category, const std::string& id,
                       const std::string& artist, const std::string& title) {
    return R"({"category": ")" + category + R"(", "discid": ")" + id + R"(", "artist": )" + artist +
           R"(, "title": )" + title + "}";
}

std::string json_matches(const Lines& matches, bool is_complete = true) {
    std::string list;
    for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m;
    return R"({"matches": [)" + list + R"(], "count": )" + std::to_string(matches.size()) +
           R"(, "complete": )" + (is_complete ? "true" : "false") + "}";
}

const std::string kOnceJsonMatch = json_match("rock", "840e160b", R"("Nightwish")", R"("Once")");

TEST(Json, CalcGivesTheDiscId) {
    expect_json(lumo_query(with({"-o", "json", "calc"}, kOnce)), R"({"discid": "920eec0b"})", "", 0,
                "Once");
    expect_json(lumo_query({"-t", "-o", "json", "calc", "100", "2", "30", "70"}),
                R"({"discid": "07006202"})", "", 0, "-t");
    expect_json(lumo_query({"-o", "text", "-o", "json", "calc", "3822", "0"}),
                R"({"discid": "00000000"})", "", 0, "the last -o counts");
    const RunCase cases[] = {
        {"-o text", with({"-o", "text", "calc"}, kOnce), disc_id("920eec0b"), "", 0},
        {"-o json, then -o text",
         {"-ojson", "-o", "text", "calc", "3822", "0"},
         disc_id("00000000"),
         "",
         0},
        {"unknown format",
         {"-o", "xml", "calc", "3822", "0"},
         "",
         usage_error("-o, invalid output format 'xml'"),
         255},
        {"capital JSON",
         {"-o", "JSON", "calc", "3822", "0"},
         "",
         usage_error("-o, invalid output format 'JSON'"),
         255},
        {"empty format",
         {"-o", "", "calc", "3822", "0"},
         "",
         usage_error("-o, output format missing"),
         255},
        {"no format", {"-o"}, "", usage_error("-o, option needs argument"), 255},
        {"an argument error prints no document",
         {"-o", "json", "calc", "3822", "1", "x"},
         "",
         usage_error("invalid frame offset 'x'"),
         255},
        {"--version stays text", {"-o", "json", "--version"}, kVersion, "", 0},
    };
    for (const auto& c : cases) expect_runs(c);
}

TEST(Json, QueryListsTheMatchesOverBothProtocols) {
    const struct {
        const char* name;
        Lines reply;
        std::string json;  // empty: nothing on standard output
        std::string err;
        int status;
    } cases[] = {
        {"exact match",
         {"200 rock 840e160b Nightwish / Once"},
         json_matches({kOnceJsonMatch}),
         "",
         0},
        {"exact matches",
         {"210 Found exact matches, list follows (until terminating `.')",
          "rock 840e160b Nightwish / Once", "misc 840e160b Nightwish / Once / Bonus Disc", "."},
         json_matches({kOnceJsonMatch,
                       json_match("misc", "840e160b", R"("Nightwish / Once")", R"("Bonus Disc")")}),
         "",
         0},
        {"a title without artist",
         {"211 Found inexact matches, list follows (until terminating `.')",
          "soundtrack 840e1610 Once Upon A Time", "."},
         json_matches({json_match("soundtrack", "840e1610", "null", R"("Once Upon A Time")")}),
         "",
         0},
        {"no match", {"202 No match for disc ID 840e160b."}, json_matches({}), "", 0},
        {"403",
         {"403 Database entry is corrupt"},
         "",
         library_error("server error", "403 Database entry is corrupt"),
         5},
        {"unknown code",
         {"599 Something new"},
         "",
         library_error("problem unknown", "599 Something new"),
         4},
    };
    for (const bool is_http : {false, true}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + (is_http ? " over HTTP" : " over text");
            ScriptServer server;
            if (is_http) {
                server.connection().http_reply(c.reply);
            } else {
                text_reply(server, kOnceQuery, c.reply);
            }
            const ProcessResult r = lumo_query(
                with(at(server, is_http ? Lines{"-P", "http", "-o", "json"} : Lines{"-o", "json"}),
                     with({"query"}, kOnceToc)));
            if (c.json.empty()) {
                expect_result(r, "", c.err, c.status, name);
            } else {
                expect_json(r, c.json, c.err, c.status, name);
            }
            sent(server, name);
        }
    }
}

// A list cut before its "." is printed as far as it came, marked
// incomplete, and the run still fails.
TEST(Json, AListCutShortIsMarkedIncomplete) {
    const Lines cut = {"211 Found inexact matches, list follows (until terminating `.')",
                       "rock 840e160b Nightwish / Once",
                       "soundtrack 840e1610 Various / Once Upon A Time"};
    ScriptServer query;
    query.connection().greet().expect_line(kOnceQuery).send_lines(cut).close();
    expect_json(lumo_query(with(at(query, {"-o", "json"}), with({"query"}, kOnceToc))),
                json_matches({kOnceJsonMatch, json_match("soundtrack", "840e1610", R"("Various")",
                                                         R"("Once Upon A Time")")},
                             false),
                library_error("unexpected end-of-file", closed_detail(query.port())), 10, "query");
    sent(query, "query");

    ScriptServer nothing;
    nothing.connection().greet().expect_line(kOnceQuery).send_lines({cut[0]}).close();
    expect_json(lumo_query(with(at(nothing, {"-q", "-o", "json"}), with({"query"}, kOnceToc))),
                json_matches({}, false), "", 10, "cut before any match, quiet");
    sent(nothing, "cut before any match, quiet");

    ScriptServer sites;
    sites.connection().http_reply(Lines(kSitesReply.begin(), kSitesReply.end() - 1));
    const ProcessResult r =
        lumo_query(with(at(sites, {"-P", "http", "-q", "-o", "json"}), {"sites"}));
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(canonical_json(r.out).find(R"("complete": false, "count": 2, "sites": [)"), 1u)
        << r.out;
    sent(sites, "sites");
}

TEST(Json, AlbumAndSearchListTheirMatches) {
    ScriptServer album;
    text_reply(
        album, "cddb album Nightwish / ",
        {"210 Found matches, list follows (until terminating `.')",
         "rock 840e160b Nightwish / Once", "rock 770bf909 Nightwish / Angels Fall First", "."});
    expect_json(lumo_query(with(at(album, {"-o", "json"}), {"album", "Nightwish"})),
                json_matches({kOnceJsonMatch, json_match("rock", "770bf909", R"("Nightwish")",
                                                         R"("Angels Fall First")")}),
                "", 0, "album");
    sent(album, "album");

    ScriptServer proxy;
    proxy.connection().http_reply(kResultPage);
    expect_json(
        lumo_query({"-o", "json", "-P", "proxy", "search", "blue moon"},
                   {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}}),
        json_matches({json_match("rock", "a50cc70c", R"("The Marcels")", R"("Blue Moon")"),
                      json_match("jazz", "6b0e4808", R"("Billie Holiday")", R"("Blue Moon")"),
                      json_match("misc", "12025d03", R"("Blue Moon")", R"("Blue Moon")")}),
        "", 0, "search");
    sent(proxy, "search");

    ScriptServer refusing;
    text_reply(refusing, "cddb album Nightwish / ", {"500 Unrecognized command"});
    expect_result(lumo_query(with(at(refusing, {"-o", "json"}), {"album", "Nightwish"})), "",
                  library_error("problem unknown", "500 Unrecognized command"), 4,
                  "a server without album");
    sent(refusing, "a server without album");
}

// The Nightwish record, every field of it.
std::string once_json() {
    const Lines titles = {"Dark Chest Of Wonders",
                          "Wish I Had An Angel",
                          "Nemo",
                          "Planet Hell",
                          "Creek Mary's Blood",
                          "The Siren",
                          "Dead Gardens",
                          "Romanticide",
                          "Ghost Love Score",
                          "Kuolema Tekee Taiteilijan",
                          "Higher Than Hope"};
    const int lengths[] = {268, 245, 276, 278, 509, 285, 268, 298, 602, 238, 335};
    std::string tracks;
    for (std::size_t i = 0; i < titles.size(); i++) {
        tracks += std::string(i ? ", " : "") + R"({"number": )" + std::to_string(i + 1) +
                  R"(, "title": ")" + titles[i] + R"(", "artist": "Nightwish", "frame_offset": )" +
                  kOnceToc[i + 2] + R"(, "length": )" + std::to_string(lengths[i]) +
                  R"(, "ext_data": null})";
    }
    return R"({"discid": "840e160b", "category": "rock", "genre": "Symphonic Metal",
               "year": 2004, "artist": "Nightwish", "title": "Once", "length": 3608,
               "revision": 3, "ext_data": " YEAR: 2004", "track_count": 11, "tracks": [)" +
           tracks + "]}";
}

TEST(Json, ReadGivesEveryFieldOfTheRecord) {
    ScriptServer text;
    text_reply(text, "cddb read rock 840e160b", read_reply("rock", "840e160b"));
    expect_json(
        lumo_query(with(at(text, {"-o", "json", "-c", "off"}), {"read", "rock", "840e160b"})),
        once_json(), "", 0, "from the server");
    sent(text, "from the server");

    const ScratchDir dir;
    const Lines only = at_no_server({"-o", "json", "-c", "only", "-D", copy_of_shipped_cache(dir)});
    expect_json(lumo_query(with(only, {"read", "rock", "840e160b"})), once_json(), "", 0,
                "from the cache");
    expect_result(lumo_query(with(only, {"read", "rock", "12345678"})), "",
                  "liblumo: error: disc not found\n" + error_text("could not read disc data"), 12,
                  "not found");
}

// No year is null, an unknown length null, a missing text null (the
// genre without a DGENRE is the category word read), a track's own
// artist and data are its own.
TEST(Json, ReadGivesUnknownsAsNull) {
    const ScratchDir dir;
    write_file(dir.file("rock/10025603"),
               "# xmcd\n#\n# Track frame offsets:\n#        150\n#      30000\n#      20000\n#\n"
               "# Disc length: 600 seconds\n#\n# Revision: 0\n#\nDISCID=10025603\n"
               "DTITLE=Some Artist / Some Title\nDYEAR=\nTTITLE0=Intro\n"
               "TTITLE1=Guest / Duet\nEXTD=\nEXTT0=first notes\nEXTT1=\nEXTT2=\n"
               "PLAYORDER=\n");
    const Lines only = at_no_server({"-o", "json", "-c", "only", "-D", dir.path()});
    expect_json(lumo_query(with(only, {"read", "rock", "10025603"})),
                R"({"discid": "10025603", "category": "rock", "genre": "rock", "year": null,
                    "artist": "Some Artist", "title": "Some Title", "length": 600,
                    "revision": 0, "ext_data": null, "track_count": 3, "tracks": [
                    {"number": 1, "title": "Intro", "artist": "Some Artist", "frame_offset": 150,
                     "length": 398, "ext_data": "first notes"},
                    {"number": 2, "title": "Duet", "artist": "Guest", "frame_offset": 30000,
                     "length": null, "ext_data": null},
                    {"number": 3, "title": null, "artist": "Some Artist", "frame_offset": 20000,
                     "length": 334, "ext_data": null}]})",
                "", 0, "unknowns");

    // A year and a length that the record saturated stay whole numbers.
    std::string record = file_text(record_path("840e160b"));
    record.replace(record.find("3608 seconds"), 4, "99999999999");
    record.replace(record.find("DYEAR=2004"), 10, "DYEAR=99999999999");
    write_file(dir.file("rock/840e160b"), record);
    const std::string saturated =
        canonical_json(lumo_query(with(only, {"read", "rock", "840e160b"})).out);
    EXPECT_NE(saturated.find(R"("length": 4294967295, "revision": 3)"), std::string::npos)
        << saturated;
    EXPECT_NE(saturated.find(R"("year": 4294967295})"), std::string::npos) << saturated;
}

TEST(Json, SitesGiveEveryField) {
    ScriptServer text;
    text_reply(text, "sites", kSitesReply);
    expect_json(lumo_query(with(at(text, {"-o", "json"}), {"sites"})),
                R"({"sites": [
                    {"address": "a.example", "protocol": "cddbp", "port": 888, "query_path": "-",
                     "description": "Sunnyvale, CA", "latitude": 37.39, "longitude": -122.03},
                    {"address": "b.example", "protocol": "http", "port": 80,
                     "query_path": "/~cddb/cddb.cgi", "description": "Sydney",
                     "latitude": -33.87, "longitude": 151.21}],
                    "count": 2, "complete": true})",
                "", 0, "two mirrors");
    sent(text, "two mirrors");

    ScriptServer other;
    text_reply(other, "sites", {"210 OK", "c.example gopher 70 - N52.50 W1.25 Elsewhere", "."});
    expect_json(lumo_query(with(at(other, {"-o", "json"}), {"sites"})),
                R"({"sites": [{"address": "c.example", "protocol": null, "port": 70,
                    "query_path": "-", "description": "Elsewhere", "latitude": 52.5,
                    "longitude": -1.25}], "count": 1, "complete": true})",
                "", 0, "unknown protocol");
    sent(other, "unknown protocol");

    ScriptServer empty;
    text_reply(empty, "sites", {"210 OK", "."});
    expect_json(lumo_query(with(at(empty, {"-o", "json"}), {"sites"})),
                R"({"sites": [], "count": 0, "complete": true})", "", 0, "no mirrors");
    sent(empty, "no mirrors");

    ScriptServer refusing;
    text_reply(refusing, "sites", {"401 No site information available"});
    expect_result(lumo_query(with(at(refusing, {"-o", "json"}), {"sites"})), "",
                  error_text("could not read sites data"), 4, "no site list");
    sent(refusing, "no site list");
    expect_result(lumo_query(with(at_no_server({"-o", "json", "-q"}), {"sites"})), "", "", 7,
                  "no server");
}

// Quotes, backslashes and control bytes escaped; bytes that are no UTF-8
// replaced; a text of another character set given back in UTF-8.
TEST(Json, TextsAreUtf8WithEscapes) {
    const ScratchDir dir;
    const std::string odd =
        "\"q\" \\ \xff Caf\xe9 \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 ok";
    write_file(dir.file("jazz/01003c01"), hostile_record(kHostile));
    write_file(dir.file("jazz/01003c02"), hostile_record(odd, "01003c02"));
    write_file(dir.file("jazz/01003c03"), hostile_record("Caf\xc3\xa9 \xe2\x82\xac", "01003c03"));
    const auto document = [](const std::string& text, const std::string& id) {
        return R"({"discid": ")" + id + R"(", "category": "jazz", "genre": )" + text +
               R"(, "year": 1999, "artist": )" + text + R"(, "title": )" + text +
               R"(, "length": 60, "revision": 1, "ext_data": )" + text +
               R"(, "track_count": 1, "tracks": [{"number": 1, "title": )" + text +
               R"(, "artist": )" + text + R"(, "frame_offset": 150, "length": 58, "ext_data": )" +
               text + "}]}";
    };
    const Lines only = at_no_server({"-o", "json", "-c", "only", "-D", dir.path()});
    const ProcessResult hostile = lumo_query(with(only, {"read", "jazz", "01003c01"}));
    expect_json(hostile,
                document(R"("A\u001b[2J\u001b]0;x\u0007\b\rB\u007f\u0085\u009b\tC")", "01003c01"),
                "", 0, "control bytes");
    // Not even a terminal that reads the document sees them raw.
    for (const char raw : {'\x1b', '\x07', '\b', '\r', '\x7f', '\t'}) {
        EXPECT_EQ(hostile.out.find(raw), std::string::npos) << static_cast<int>(raw);
    }
    EXPECT_EQ(hostile.out.find("\xc2\x85"), std::string::npos);

    const std::string fffd = "\\ufffd";
    expect_json(
        lumo_query(with(only, {"read", "jazz", "01003c02"})),
        document("\"\\\"q\\\" \\\\ " + fffd + " Caf" + fffd + " " + fffd + fffd + " " + fffd +
                     fffd + " " + fffd + fffd + fffd + " " + fffd + fffd + fffd + fffd + " ok\"",
                 "01003c02"),
        "", 0, "quotes, backslash and bytes that are no UTF-8");

    const std::string cafe = R"("Caf\u00e9 \u20ac")";
    expect_json(lumo_query(with(only, {"read", "jazz", "01003c03"})), document(cafe, "01003c03"),
                "", 0, "UTF-8");
    expect_json(lumo_query(with(only, {"-e", "CP1252", "read", "jazz", "01003c03"})),
                document(cafe, "01003c03"), "", 0, "CP1252 back in UTF-8");
}

TEST(Json, FailuresPrintNothing) {
    const Lines none = at_no_server({"-o", "json"});
    const std::string why = refused_detail(none.back());
    const RunCase cases[] = {
        {"query, no server", with(none, with({"query"}, kOnceToc)), "",
         library_error("connection error", why), 7},
        {"read, no server", with(none, {"read", "rock", "840e160b"}), "",
         library_error("connection error") + error_text("could not read disc data", why), 7},
        {"query of a disc without tracks",
         with(at_no_server({"-o", "json"}), {"query", "3822", "0"}), "",
         library_error("command data missing"), 13},
        {"a character set that does not convert the record",
         with(at_no_server({"-o", "json", "-c", "only", "-D",
                            std::string(LUMO_SOURCE_DIR) + "/examples/data/cache", "-e",
                            "no-such-charset-lumo"}),
              {"read", "rock", "840e160b"}),
         "", error_text("could not set character encoding"), 17},
    };
    for (const auto& c : cases) expect_runs(c);

    const ScratchDir dir;
    const Lines only = at_no_server({"-o", "json", "-c", "only", "-D", copy_of_shipped_cache(dir)});
    expect_result(lumo_query_redirected(">/dev/full", with(only, {"read", "rock", "840e160b"})), "",
                  error_text("could not write standard output: No space left on device"), 255,
                  "a full disk");
}

TEST(Json, TheFileSetsTheFormatAndTheCommandLineOverridesIt) {
    const ScratchDir dir;
    const std::string json = write_file(dir.file("json"), "output = json\n");
    const std::string text = write_file(dir.file("text"), "output = text\n");
    const Lines calc = {"calc", "3822", "0"};
    expect_json(lumo_query(calc, {{"LUMO_CONFIG", json}}), R"({"discid": "00000000"})", "", 0,
                "the file's json");
    expect_json(lumo_query(with({"-o", "json"}, calc), {{"LUMO_CONFIG", text}}),
                R"({"discid": "00000000"})", "", 0, "-o json over the file's text");
    const RunCase cases[] = {
        {"the file's text", calc, disc_id("00000000"), "", 0, {{"LUMO_CONFIG", text}}},
        {"-o text over the file's json",
         with({"-o", "text"}, calc),
         disc_id("00000000"),
         "",
         0,
         {{"LUMO_CONFIG", json}}},
    };
    for (const auto& c : cases) expect_runs(c);
}

// ---- The local index ----

struct IndexCounts {
    long entries, read, unchanged, removed, invalid;
};

// The summary line of index, its time and rate as with_timing_masked()
// leaves them.
std::string index_summary(const std::string& dir, const IndexCounts& n) {
    return "indexed " + dir + ": " + std::to_string(n.entries) + " entries (" +
           std::to_string(n.read) + " read, " + std::to_string(n.unchanged) + " unchanged, " +
           std::to_string(n.removed) + " removed, " + std::to_string(n.invalid) +
           " invalid) in T s, P records/s\n";
}

// The build's time and rate vary from run to run.
std::string with_timing_masked(const std::string& text) {
    static const std::regex timing(" in [0-9]+\\.[0-9]{2} s, [0-9]+ records/s\n");
    return std::regex_replace(text, timing, " in T s, P records/s\n");
}

void expect_index(const ProcessResult& r, const std::string& out, const std::string& name,
                  const std::string& err = "") {
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(with_timing_masked(r.out), out) << name;
    EXPECT_EQ(r.err, err) << name;
    EXPECT_EQ(r.status, 0) << name;
}

// A record of tests/records, filed in dir as a cache files it.
std::string file_record(const std::string& dir, const std::string& category,
                        const std::string& id) {
    return write_file(dir + "/" + category + "/" + id, file_text(record_path(id)));
}

// Four real records, in the categories a server gives them.
std::string four_records(const ScratchDir& scratch) {
    const std::string dir = scratch.file("db");
    file_record(dir, "rock", "840e160b");
    file_record(dir, "rock", "770bf909");
    file_record(dir, "misc", "12025d03");
    file_record(dir, "classical", "9c0eac0c");
    return dir;
}

TEST(Index, TakesTheDirectoryFromTheArgumentOrTheSettings) {
    const ScratchDir scratch;
    const std::string dir = four_records(scratch);
    const std::string config = write_file(scratch.file("config"), "cache_dir = " + dir + "\n");
    const std::string elsewhere = scratch.file("elsewhere");
    const IndexCounts first = {4, 4, 0, 0, 0};
    const IndexCounts again = {4, 0, 4, 0, 0};
    const struct {
        const char* name;
        Lines args;
        std::vector<EnvChange> env;
        IndexCounts counts;
    } cases[] = {
        {"the argument", {"index", dir}, {}, first},
        {"-D", {"-D", dir, "index"}, {}, again},
        {"cache_dir of the file", {"index"}, {{"LUMO_CONFIG", config}}, again},
        {"the argument over -D", {"-D", elsewhere, "index", dir}, {}, again},
        {"-D over the file",
         {"-D", dir, "index"},
         {{"LUMO_CONFIG", write_file(scratch.file("other"), "cache_dir = " + elsewhere + "\n")}},
         again},
        {"-i is ignored", {"-i", "/dev/null", "index", dir}, {}, again},
    };
    for (const auto& c : cases) {
        expect_index(lumo_query(c.args, c.env), index_summary(dir, c.counts), c.name);
    }
    EXPECT_TRUE(exists(dir + "/.lumo-index.sqlite"));
    EXPECT_FALSE(exists(elsewhere));
}

// A copy of one record under count disc IDs 00000001, 00000002, ...: more
// files than the build reports progress for at a time.
std::string many_records(const ScratchDir& scratch, int count) {
    const std::string dir = scratch.file("many");
    const std::string record = file_text(record_path("12025d03"));
    const auto id_line = record.find("DISCID=12025d03");
    EXPECT_NE(id_line, std::string::npos);
    for (int i = 1; i <= count; i++) {
        char id[9];
        std::snprintf(id, sizeof id, "%08x", i);
        std::string text = record;
        text.replace(id_line, 15, std::string("DISCID=") + id);
        write_file(dir + "/misc/" + id, text);
    }
    return dir;
}

TEST(Index, ShowsProgressOnlyOnATerminal) {
    const ScratchDir scratch;
    const int count = 600;
    const std::string dir = many_records(scratch, count);
    const ProcessResult shown = run_lumo_query({LUMO_QUERY_BIN, "index", dir}, {}, true);
    EXPECT_EQ(with_timing_masked(shown.out), index_summary(dir, {count, count, 0, 0, 0}));
    EXPECT_EQ(shown.status, 0);
    // Lines redrawn in place, then blanks over the last one; never a
    // line feed.
    static const std::regex progress(
        "(\rindexing: [0-9]+ of 600 records, [0-9]+ records/s, [0-9a-z ]+ left *)+\r *\r");
    EXPECT_TRUE(std::regex_match(shown.err, progress)) << shown.err;

    const struct {
        const char* name;
        Lines args;
        bool is_on_terminal;
    } silent[] = {
        {"standard error a pipe", {LUMO_QUERY_BIN, "index", dir}, false},
        {"-q on a terminal", {LUMO_QUERY_BIN, "-q", "index", dir}, true},
    };
    for (const auto& c : silent) {
        expect_index(run_lumo_query(c.args, {}, c.is_on_terminal),
                     index_summary(dir, {count, 0, count, 0, 0}), c.name);
    }
}

// A rejected file is named on stdout; standard error stays quiet.
const std::string kRejectedLog;

// Files the reader rejects are counted and named, after the summary, and
// stay as they were; other names are no records at all.
TEST(Index, RejectedFilesAreNamedAndKept) {
    const ScratchDir scratch;
    const std::string dir = scratch.file("db");
    file_record(dir, "rock", "840e160b");
    file_record(dir, "misc", "12025d03");
    const std::string bad = write_file(dir + "/rock/0badf00d", "no record\n\x01\xff\n");
    write_file(dir + "/rock/notes.txt", "not a record name\n");
    write_file(dir + "/jazz/.hidden", "a hidden file\n");
    write_file(dir + "/nocategory/01234567", "outside the categories\n");
    const std::string named = bad + "\n";
    expect_index(lumo_query({"index", dir}), index_summary(dir, {2, 2, 0, 0, 1}) + named,
                 "first build", kRejectedLog);
    expect_index(lumo_query({"index", dir}), index_summary(dir, {2, 0, 2, 0, 1}) + named,
                 "the same again", kRejectedLog);
    EXPECT_EQ(file_text(bad), "no record\n\x01\xff\n");
    EXPECT_TRUE(exists(dir + "/rock/notes.txt"));
}

// The build's time and rate, which vary, as 0.
std::string with_json_timing_masked(std::string text) {
    static const std::regex timing("\"(seconds|records_per_second)\":[0-9.e+-]+");
    return std::regex_replace(text, timing, "\"$1\":0");
}

TEST(Index, JsonGivesTheCountsAndTheRejectedFiles) {
    const ScratchDir scratch;
    const std::string dir = four_records(scratch);
    const std::string bad = write_file(dir + "/misc/0badf00d", "no record\n");
    ProcessResult r = lumo_query({"-o", "json", "index", dir});
    r.out = with_json_timing_masked(r.out);
    expect_json(r,
                R"({"directory": ")" + dir +
                    R"(", "entries": 4, "records": 5, "read": 4, "unchanged": 0, "removed": 0,
                    "invalid": 1, "seconds": 0, "records_per_second": 0, "rejected": [")" +
                    bad + R"("]})",
                kRejectedLog, 0, "a rejected file");
    std::filesystem::remove(bad);
    r = lumo_query({"-o", "json", "index", dir});
    r.out = with_json_timing_masked(r.out);
    expect_json(r,
                R"({"directory": ")" + dir +
                    R"(", "entries": 4, "records": 4, "read": 0, "unchanged": 4, "removed": 0,
                    "invalid": 0, "seconds": 0, "records_per_second": 0, "rejected": []})",
                "", 0, "none rejected");
}

// A file changed (also in the same size, with a later time), one new and
// one gone: only the two are read.
TEST(Index, ALaterBuildReadsOnlyWhatChanged) {
    const ScratchDir scratch;
    const std::string dir = four_records(scratch);
    expect_index(lumo_query({"index", dir}), index_summary(dir, {4, 4, 0, 0, 0}), "first build");

    const std::string changed = dir + "/rock/840e160b";
    std::string text = file_text(changed);
    const auto title = text.find("DTITLE=Nightwish / Once");
    ASSERT_NE(title, std::string::npos);
    text.replace(title, 23, "DTITLE=Nightwish / ONCE");
    write_file(changed, text);
    const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), later, 0), 0);
    std::filesystem::remove(dir + "/rock/770bf909");
    file_record(dir, "misc", "d1115d11");

    expect_index(lumo_query({"index", dir}), index_summary(dir, {4, 2, 2, 1, 0}), "second build");
    expect_index(lumo_query({"index", dir}), index_summary(dir, {4, 0, 4, 0, 0}), "third build");
    expect_result(
        lumo_query(with(at_no_server({"-c", "only", "-D", dir}), with({"query"}, kOnceToc))),
        matches_line(1) + match(1, "rock", 4, "840e160b", "ONCE", "Nightwish"), "", 0,
        "the changed record");
}

TEST(Index, FailuresEndNonZero) {
    const ScratchDir scratch;
    const std::string missing = scratch.file("missing");
    const std::string file = write_file(scratch.file("a-file"), "not a directory\n");
    const std::string no_dir = "the index command requires a directory (<dir>, -D or cache_dir)";
    const RunCase usage[] = {
        {"no directory", {"index"}, "", usage_error(no_dir), 255},
        {"an empty directory", {"index", ""}, "", usage_error(no_dir), 255},
        {"two directories",
         {"index", "a", "b"},
         "",
         usage_error("the index command takes at most one argument"),
         255},
        {"quiet", {"-q", "index"}, "", "", 255},
    };
    for (const auto& c : usage) expect_runs(c);

    const std::string busy = scratch.file("busy");
    std::filesystem::create_directory(busy);
    // The library's lock of a build, taken as a build elsewhere holds it.
    const int lock =
        ::open((busy + "/.lumo-index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const struct {
        const char* name;
        std::string dir;
        std::string log;
        std::string detail;
        int status;
    } unusable[] = {
        {"a directory that is not there", missing, "local index failed",
         missing + ": No such file or directory", 22},
        {"a file", file, "local index failed", file + ": not a directory", 22},
        {"another build running", busy, "local index is being built",
         "another build of " + busy + "/.lumo-index.sqlite is running", 23},
    };
    for (const auto& c : unusable) {
        expect_result(lumo_query({"index", c.dir}), "",
                      "error: " + c.log + "\n" +
                          error_text("could not build the index of '" + c.dir + "'", c.detail),
                      c.status, c.name);
        expect_result(lumo_query({"-q", "index", c.dir}), "", "", c.status,
                      std::string(c.name) + ", quiet");
    }
    ::close(lock);
    EXPECT_FALSE(exists(missing));
}

// The Nightwish record's table of contents with the disc the seconds longer,
// spread evenly over its tracks but the first: another disc ID.
Lines stretched_toc(int seconds) {
    Lines toc = kOnceToc;  // length, count, then the offsets
    const int tracks = 11;
    toc[0] = std::to_string(std::stoi(toc[0]) + seconds);
    for (int track = 2; track <= tracks; track++) {
        toc[1 + track] =
            std::to_string(std::stoi(toc[1 + track]) + seconds * 75 * (track - 1) / tracks);
    }
    return toc;
}

// Offline, the index answers a query as a server does: the exact disc
// first, else the discs within the inexact rule.
TEST(Index, OfflineQueriesFindExactThenInexactMatches) {
    const ScratchDir scratch;
    const std::string dir = four_records(scratch);
    const Lines only = at_no_server({"-c", "only", "-D", dir});
    const Lines near = stretched_toc(1);
    const std::string once = matches_line(1) + kOnceMatch;
    ASSERT_NE(lumo_query(with({"calc"}, near)).out, disc_id("840e160b"));
    expect_result(lumo_query(with(only, with({"query"}, near))), matches_line(0), "", 0,
                  "inexact before the build");

    expect_index(lumo_query({"index", dir}), index_summary(dir, {4, 4, 0, 0, 0}), "build");
    Lines track_too_far = kOnceToc;
    track_too_far[6] = std::to_string(std::stoi(track_too_far[6]) + 901);
    const RunCase cases[] = {
        {"exact", with(only, with({"query"}, kOnceToc)), once, "", 0},
        {"inexact", with(only, with({"query"}, near)), once, "", 0},
        {"inexact, the longest disc the rule allows",
         with(only, with({"query"}, stretched_toc(36))), once, "", 0},
        {"inexact, cache on and no server", with(at_no_server({"-D", dir}), with({"query"}, near)),
         once,
         "error: connection error\n"
         "warning: no connection to the server: answering from the local index\n",
         0},
        {"disc longer than the rule allows", with(only, with({"query"}, stretched_toc(37))),
         matches_line(0), "", 0},
        {"a track off by more than 900 frames", with(only, with({"query"}, track_too_far)),
         matches_line(0), "", 0},
        {"another track count", with(only, {"query", "3608", "2", "150", "20304"}), matches_line(0),
         "", 0},
    };
    for (const auto& c : cases) expect_runs(c);
}

}  // namespace
