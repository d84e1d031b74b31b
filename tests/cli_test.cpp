// Runs the lumo_query program and checks its output and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

using test_support::EnvChange;
using test_support::ProcessResult;
using test_support::ScratchDir;

const std::string kHelp =
    "Usage: lumo_query [OPTION] COMMAND [ARG]\n"
    "\n"
    "Available options:\n"
    "  -c <mode>        local cache mode [on|off|only] (default = on)\n"
    "  -D <cache dir>   directory for local cache (default = ~/.ridazuviz)\n"
    "  -e <charset>     character set encoding (default = UTF-8, see iconv -l)\n"
    "  -h               display this help and exit\n"
    "  -i <device>      use device to get disc data for commands\n"
    "  -l <level>       log level, one of debug, info, warning, error or\n"
    "                   critical (default = warning)\n"
    "  -p <port>        port of CDDB server (default = 888)\n"
    "  -P <protocol>    server protocol [cddbp|http|proxy] (default = cddbp)\n"
    "  -q               quiet, do not print any error or log messages\n"
    "  -s <server>      name of CDDB server (default = gnudb.gnudb.org)\n"
    "  -t               use track times (in seconds) instead of frame offsets\n"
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
    "\n"
    "Command arguments\n"
    "  <cat>            disc category (see below)\n"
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

std::string error_text(const std::string& message) { return "\nerror: " + message + "\n\n"; }
std::string usage_error(const std::string& message) { return error_text(message) + kHelp; }

// Every run gets a scratch HOME and no proxy unless a case says otherwise,
// so nothing depends on the user's environment.
ProcessResult lumo_query(const std::vector<std::string>& args,
                         const std::vector<EnvChange>& env = {}) {
    static const ScratchDir home;
    std::vector<EnvChange> changes = {
        {"HOME", home.path()}, {"http_proxy", std::nullopt}, {"POSIXLY_CORRECT", std::nullopt}};
    changes.insert(changes.end(), env.begin(), env.end());
    return test_support::run_process(with({LUMO_QUERY_BIN}, args), changes);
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

TEST(Help, HelpAndUnknownOptionsPrintOnlyTheHelpText) {
    const RunCase cases[] = {
        {"-h", {"-h"}, "", kHelp, 0},
        {"-h before a command", {"-h", "calc", "3822", "0"}, "", kHelp, 0},
        {"unknown letter", {"-x", "calc", "3822", "0"}, "", kHelp, 0},
        {"unknown letter in a group", {"-tx"}, "", kHelp, 0},
        {"-h after -q", {"-q", "-h"}, "", kHelp, 0},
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

TEST(ServerCommands, ValidArgumentsReachTheNotAvailableMessage) {
    auto refused = [](const std::string& word) {
        return error_text("the " + word + " command is not available in this version");
    };
    const RunCase cases[] = {
        {"query", with({"query"}, kOnce), "", refused("query"), 3},
        {"query with -t", {"-t", "query", "100", "2", "30", "70"}, "", refused("query"), 3},
        {"read", {"read", "misc", "0x920ef00b"}, "", refused("read"), 3},
        {"read with a non-hex ID", {"read", "misc", "zz"}, "", refused("read"), 3},
        {"sites", {"sites"}, "", refused("sites"), 3},
        {"search", {"search", "Once"}, "", refused("search"), 3},
        {"album with artist", {"album", "Nightwish"}, "", refused("album"), 3},
        {"album with empty artist and title", {"album", "", "Once"}, "", refused("album"), 3},
        {"after the character set", {"-e", "ISO-8859-1", "sites"}, "", refused("sites"), 3},
        {"quiet", {"-q", "search", "Once"}, "", "", 3},
    };
    for (const auto& c : cases) expect_runs(c);
}

}  // namespace
