/*
 * lumo_query: the CDDB commands of liblumo on the command line.
 *
 * Only the specific public headers are included, never lumo/lumo.h: the
 * library's command table names constants CMD_QUERY, CMD_READ, ... with
 * other values than the program's own command enumeration below.
 */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <lumo/lumo_cmd.h>
#include <lumo/lumo_conn.h>
#include <lumo/lumo_disc.h>
#include <lumo/lumo_error.h>
#include <lumo/lumo_lib.h>
#include <lumo/lumo_version.h>

#include "lumo_query.h"
#include "json.h"
#include "printable.h"
#include "runners.h"

/*
 * The leading ":" reports a missing value as its own case and keeps getopt
 * silent. glibc permutes arguments unless the string starts with "+", and
 * the arguments behind the command word (calc -5 0) must never be taken
 * for options; glibc reads "+:" as both.
 */
#ifdef __GLIBC__
#define OPTION_STRING "+:c:D:e:hi:l:o:p:P:qs:t"
#else
#define OPTION_STRING ":c:D:e:hi:l:o:p:P:qs:t"
#endif

enum { CMD_NONE = 0, CMD_DISCID, CMD_QUERY, CMD_READ, CMD_SITES, CMD_SEARCH, CMD_ALBUM, CMD_INDEX };

int quiet = 0;
lumo_log_level_t log_level = LUMO_LOG_WARN;

static int command = CMD_NONE;
static char *category = NULL;
static unsigned int discid = 0;
static int dlength = 0;
static int tcount = 0;
static int *foffset = NULL;
static int use_cd = 0;
static char *device = NULL;
static int use_time = 0;
static char *charset = NULL;
static char *file_charset = NULL; /* the configuration file's, for the display */
static char *searchstr = NULL;
static char *artist = NULL;
static char *title = NULL;
static char *index_dir = NULL; /* the index command's argument */

/* The status error_exit() or error_usage() ends with; 0 before that. */
static int exit_status = 0;

/* What the command line set, which the configuration file then leaves alone. */
static struct {
    int server;
    int port; /* -p, or -P http or proxy, which bring port 80 */
    int protocol;
    int cache;
    int cache_dir;
    int output;
} given;

/* The configuration file named a cache directory, which index may use. */
static int file_cache_dir = 0;

static const char no_index_dir[] =
    "the index command requires a directory (<dir>, -D or cache_dir)";

/* The line of the configuration file being read (0: none, the value is an option's). */
static const char *config_path = NULL;
static int config_line = 0;

/* The file's protocol (-1: none) and port (0: none), applied once it has
   been read whole, so that its port wins over the protocol's 80 on any
   line. */
static int file_protocol = -1;
static int file_port = 0;

/* At file scope, so that what an error_exit() leaves behind is still
   reachable and leak checkers report only real leaks. */
static lumo_conn_t *connection = NULL;
static lumo_disc_t *disc_record = NULL;

static const char *const help_text[] = {
    "Usage: lumo_query [OPTION] COMMAND [ARG]",
    "",
    "Available options:",
    "  -c <mode>        local cache mode [on|off|only] (default = on)",
    "  -D <cache dir>   directory for local cache (default = ~/.ridazuviz)",
    "  -e <charset>     character set encoding (default = UTF-8, see iconv -l)",
    "  -h, --help       display this help and exit",
    "  -i <device>      use device to get disc data for commands",
    "  -l <level>       log level, one of debug, info, warning, error or",
    "                   critical (default = warning)",
    "  -o <format>      output format [text|json] (default = text)",
    "  -p <port>        port of CDDB server (default = 888)",
    "  -P <protocol>    server protocol [cddbp|http|https|proxy] (default = cddbp)",
    "  -q               quiet, do not print any error or log messages",
    "  -s <server>      name of CDDB server (default = gnudb.gnudb.org)",
    "  -t               use track times (in seconds) instead of frame offsets",
    "  --version        display version information and exit",
    "",
    "Available commands:",
    "  calc <len> <n> <fo_1> ... <fo_n>",
    "                   calculate disc ID",
    "  query <len> <n> <fo_1> ... <fo_n>",
    "                   query CDDB server and list all matching entries",
    "  read <cat> <id>  retrieve disc details from CDDB server",
    "  search <str>     perform a text search against the CDDB database",
    "  album <artist> <title>",
    "                   perform a text search against the CDDB database (only",
    "                   works on gnudb.org servers)",
    "  sites            retrieve a list of mirror sites",
    "  index [<dir>]    build the local index of a cache directory (default:",
    "                   the directory of -D or of the configuration file)",
    "",
    "Command arguments",
    "  <cat>            disc category (see below)",
    "  <dir>            cache directory, or a copy of a whole database",
    "  <fo_i>           without -t: frame offset of track i",
    "                   with -t:    length of track i in seconds",
    "  <id>             disc ID in hexadecimal",
    "  <len>            disc length in seconds",
    "  <n>              track count",
    "  <str>            search string",
    "",
    "If you do not specify any arguments for a command, the program",
    "will try to retrieve the needed disc data from a CD in your CD-ROM",
    "drive.",
    "",
    "Available CDDB categories are:",
    "  data, folk, jazz, misc, rock, country, blues, newage, reggae,",
    "  classical, and soundtrack",
    "",
    "Examples:",
    "  To calculate the disc ID of the CD 'Once' from Nightwish:",
    "",
    "\tlumo_query calc 3822 11 150 28690 51102 75910 102682 \\",
    "\t           121522 149040 175772 204387 231145 268065",
    "",
    "  To query for matches of the CD 'Once' from Nightwish:",
    "",
    "\tlumo_query query 3822 11 150 28690 51102 75910 102682 \\",
    "\t           121522 149040 175772 204387 231145 268065",
    "",
    "  To read the details of the CD 'Once' from Nightwish:",
    "",
    "\tlumo_query read misc 0x920ef00b",
    "",
    "  To search for all CDs with the string 'Once':",
    "",
    "\tlumo_query search Once",
    "  or",
    "\tlumo_query album '' Once",
};

void usage(void) {
    size_t i;
    for (i = 0; i < sizeof help_text / sizeof help_text[0]; i++) {
        fprintf(stderr, "%s\n", help_text[i]);
    }
}

void prt_detail(const char *detail) {
    if (!quiet && detail[0] != '\0') {
        fprintf(stderr, "  (%s)\n", detail);
    }
}

void prt_error(const char *fmt, va_list ap) {
    if (quiet) {
        return;
    }
    fputs("\nerror: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    /* The message may be about the library's last call: say why it failed. */
    prt_detail(connection != NULL ? lumo_error_detail(connection) : "");
    fputc('\n', stderr);
}

/* prt_error() with the arguments in the call. */
static void print_error(const char *fmt, ...) LQ_PRINTF(1, 2);
static void print_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    prt_error(fmt, ap);
    va_end(ap);
}

void error_exit(int err, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    prt_error(fmt, ap);
    va_end(ap);
    exit_status = err;
    exit(err);
}

void error_usage(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    prt_error(fmt, ap);
    va_end(ap);
    if (!quiet) {
        usage();
    }
    exit_status = -1;
    exit(-1);
}

/*
 * Run at exit: results lost to a full disk or a closed descriptor must
 * not end with 0. A failure keeps its own status; exit() may not be
 * called again from here, _exit() may.
 */
static void check_stdout(void) {
    int err;

    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) {
        return;
    }
    err = errno;
    if (err != 0) {
        print_error("could not write standard output: %s", strerror(err));
    } else {
        print_error("could not write standard output");
    }
    _exit(exit_status != 0 ? exit_status : -1);
}

/*
 * Ends the program for a bad value: "<what> missing" for NULL, else
 * "invalid <what> '<value>'", behind the option letter with the help, or
 * behind the file and line of the configuration file (where option may
 * be 0: a key without an option).
 */
static LQ_NORETURN void bad_value(int option, const char *what, const char *value) {
    if (config_line > 0) {
        if (value == NULL) {
            error_exit(-1, "%s:%d: %s missing", config_path, config_line, what);
        }
        error_exit(-1, "%s:%d: invalid %s '%s'", config_path, config_line, what, value);
    }
    if (value == NULL) {
        error_usage("-%c, %s missing", option, what);
    }
    error_usage("-%c, invalid %s '%s'", option, what, value);
}

/* text, which must not be empty. */
static const char *nonempty(int option, const char *what, const char *text) {
    if (*text == '\0') {
        bad_value(option, what, NULL);
    }
    return text;
}

/* Copies of the argument vector; without memory nothing sensible is left to do. */
static char *copy_text(const char *text) {
    char *copy = malloc(strlen(text) + 1);
    if (copy == NULL) {
        error_exit(-1, "out of memory");
    }
    return strcpy(copy, text);
}

static void replace_text(char **field, const char *text) {
    free(*field);
    *field = copy_text(text);
}

/*
 * A whole decimal int, as strtol reads it (leading white space and a sign
 * allowed). Returns 0 when text is no such number or does not fit.
 */
static int read_int(const char *text, int *value) {
    char *end;
    long number;

    errno = 0;
    number = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        return 0;
    }
    *value = (int)number;
    return 1;
}

/* Any other port would silently dial somewhere else. */
static int is_port(long port) { return port >= 1 && port <= 65535; }

/*
 * The proxy in the variable name (http_proxy for "-P proxy", https_proxy
 * for "-P https"): "http://" [user [":" password] "@"] host [":" port [path]].
 */
static void proxy_from_variable(lumo_conn_t *conn, const char *name) {
    static const char scheme[] = "http://";
    const char *value = getenv(name);
    char *rest;
    char *host;
    char *end_of_host;
    char *at;
    char *colon;

    if (value == NULL) {
        error_exit(-1, "environment variable '%s' not set", name);
    }
    if (strncmp(value, scheme, sizeof scheme - 1) != 0) {
        error_exit(-1, "environment variable '%s' invalid", name);
    }
    rest = copy_text(value + sizeof scheme - 1);
    host = rest;
    at = strchr(rest, '@');
    if (at != NULL) {
        char *password = NULL;
        *at = '\0';
        host = at + 1;
        colon = strchr(rest, ':');
        if (colon != NULL) {
            *colon = '\0';
            password = colon + 1;
        }
        lumo_set_http_proxy_credentials(conn, rest, password);
    }
    /* The host ends at a port or at a path: a "/" kept in the name
       ("http://proxy.example/") could never be resolved. */
    end_of_host = host + strcspn(host, ":/");
    if (*end_of_host == ':') {
        char *end;
        long port;
        *end_of_host = '\0';
        errno = 0;
        port = strtol(end_of_host + 1, &end, 10);
        /* An empty port would read as 0. */
        if (end == end_of_host + 1 || (*end != '\0' && *end != '/') || errno == ERANGE ||
            !is_port(port)) {
            error_exit(-1, "environment variable '%s' port invalid", name);
        }
        lumo_set_http_proxy_server_name(conn, host);
        lumo_set_http_proxy_server_port(conn, (int)port);
    } else {
        *end_of_host = '\0';
        lumo_set_http_proxy_server_name(conn, host);
        lumo_set_http_proxy_server_port(conn, 80);
    }
    free(rest);
}

/*
 * Sets the address the greeting sends (the public server's operator may
 * ban clients whose users cannot give theirs); 0 when it cannot be sent.
 */
static int set_email(lumo_conn_t *conn, const char *address) {
    const char *c;

    /* Its two parts travel as words of the greeting line, which a blank
       or a control byte would split or end. */
    for (c = address; *c != '\0'; c++) {
        if ((unsigned char)*c <= ' ' || *c == 0x7f) {
            return 0;
        }
    }
    return lumo_set_email_address(conn, address);
}

static void email_from_environment(lumo_conn_t *conn) {
    const char *value = getenv("LUMO_EMAIL");

    if (value != NULL && !set_email(conn, value)) {
        error_exit(-1, "environment variable 'LUMO_EMAIL' invalid");
    }
}

/* A private CA for HTTPS, from LUMO_CA_FILE, instead of the system's. */
static void ca_file_from_environment(lumo_conn_t *conn) {
    const char *value = getenv("LUMO_CA_FILE");

    if (value == NULL) {
        return;
    }
    if (*value == '\0') {
        error_exit(-1, "environment variable 'LUMO_CA_FILE' invalid");
    }
    lumo_set_ca_file(conn, value);
}

enum { PROTOCOL_CDDBP, PROTOCOL_HTTP, PROTOCOL_HTTPS, PROTOCOL_PROXY };

static int read_protocol(int option, const char *text) {
    nonempty(option, "server protocol", text);
    if (strcmp(text, "cddbp") == 0) {
        return PROTOCOL_CDDBP;
    }
    if (strcmp(text, "http") == 0) {
        return PROTOCOL_HTTP;
    }
    if (strcmp(text, "https") == 0) {
        return PROTOCOL_HTTPS;
    }
    if (strcmp(text, "proxy") == 0) {
        return PROTOCOL_PROXY;
    }
    bad_value(option, "server protocol", text);
}

/* http and proxy bring port 80 along, https port 443, when with_port is
   set. */
static void use_protocol(lumo_conn_t *conn, int protocol, int with_port) {
    if (protocol == PROTOCOL_CDDBP) {
        lumo_http_disable(conn);
        return;
    }
    if (protocol == PROTOCOL_HTTPS) {
        lumo_https_enable(conn);
        if (with_port) {
            lumo_set_server_port(conn, 443);
        }
        /* A tunnel through the proxy, when one is named. */
        if (getenv("https_proxy") != NULL) {
            lumo_http_proxy_enable(conn);
            proxy_from_variable(conn, "https_proxy");
        } else if (getenv("HTTPS_PROXY") != NULL) {
            lumo_http_proxy_enable(conn);
            proxy_from_variable(conn, "HTTPS_PROXY");
        }
        return;
    }
    lumo_https_disable(conn);
    if (protocol == PROTOCOL_HTTP) {
        lumo_http_enable(conn);
    } else {
        lumo_http_proxy_enable(conn);
    }
    if (with_port) {
        lumo_set_server_port(conn, 80);
    }
    if (protocol == PROTOCOL_PROXY) {
        proxy_from_variable(conn, "http_proxy");
    }
}

int init_protocol(lumo_conn_t *conn, const char *proto) {
    const int protocol = read_protocol('P', proto);
    use_protocol(conn, protocol, 1);
    return protocol != PROTOCOL_CDDBP;
}

typedef void (*cache_mode_t)(lumo_conn_t *conn);

static cache_mode_t read_cache_mode(int option, const char *text) {
    nonempty(option, "cache mode", text);
    if (strcmp(text, "on") == 0) {
        return lumo_cache_enable;
    }
    if (strcmp(text, "off") == 0) {
        return lumo_cache_disable;
    }
    if (strcmp(text, "only") == 0) {
        return lumo_cache_only;
    }
    bad_value(option, "cache mode", text);
}

/* 1 for json, 0 for text. */
static int read_output_format(int option, const char *text) {
    nonempty(option, "output format", text);
    if (strcmp(text, "text") == 0) {
        return 0;
    }
    if (strcmp(text, "json") == 0) {
        return 1;
    }
    bad_value(option, "output format", text);
}

/* The library keeps its level to itself. */
static void use_log_level(lumo_log_level_t level) {
    lumo_log_set_level(level);
    log_level = level;
}

static void set_log_level(const char *name) {
    static const struct {
        const char *name;
        lumo_log_level_t level;
    } levels[] = {
        {"debug", LUMO_LOG_DEBUG}, {"info", LUMO_LOG_INFO},         {"warning", LUMO_LOG_WARN},
        {"error", LUMO_LOG_ERROR}, {"critical", LUMO_LOG_CRITICAL},
    };
    size_t i;

    if (*name == '\0') {
        error_usage("-l, log level missing");
    }
    for (i = 0; i < sizeof levels / sizeof levels[0]; i++) {
        if (strcmp(name, levels[i].name) == 0) {
            use_log_level(levels[i].level);
            return;
        }
    }
    error_usage("-l, invalid log level '%s'", name);
}

static int read_port(int option, const char *text) {
    int port;

    nonempty(option, "server port", text);
    if (!read_int(text, &port) || !is_port(port)) {
        bad_value(option, "server port", text);
    }
    return port;
}

/* Whole seconds; 0 would give every wait no time at all. */
static unsigned int read_timeout(const char *text) {
    int seconds;

    nonempty(0, "time-out", text);
    if (!read_int(text, &seconds) || seconds < 1) {
        bad_value(0, "time-out", text);
    }
    return (unsigned int)seconds;
}

/*
 * The disc ID of read, hexadecimal with an optional "0x". Text without a
 * number reads as 0, which the library refuses; a number with a sign,
 * followed by other text or beyond 32 bits would name another disc.
 */
static unsigned int read_disc_id(const char *text) {
    const char *start = text;
    char *end;
    unsigned long value;

    while (isspace((unsigned char)*start)) {
        start++;
    }
    errno = 0;
    value = strtoul(start, &end, 16);
    if (end == start) {
        return 0;
    }
    if (*start == '-' || *start == '+' || *end != '\0' || errno == ERANGE || value > 0xffffffffUL) {
        error_usage("invalid disc ID '%s'", text);
    }
    return (unsigned int)value;
}

/* Reads "<len> <n> <fo_1> ... <fo_n>" behind the command word at idx. */
static void parse_disc_data(int cmd, int argc, char **argv, int idx) {
    int count = argc - idx - 1;
    int i;

    if (count < 2) {
        error_usage("the %s command requires at least two arguments",
                    cmd == CMD_DISCID ? "calc" : "query");
    }
    if (!read_int(argv[idx + 1], &dlength)) {
        error_usage("invalid disc length '%s'", argv[idx + 1]);
    }
    if (!read_int(argv[idx + 2], &tcount)) {
        error_usage("invalid track count '%s'", argv[idx + 2]);
    }
    if (count - 2 != tcount) {
        error_usage("track count is %d, but %d frame offset(s) specified", tcount, count - 2);
    }
    if (tcount > 0) {
        char problem[160];
        foffset = calloc((size_t)tcount, sizeof *foffset);
        if (foffset == NULL) {
            error_exit(-1, "out of memory");
        }
        for (i = 0; i < tcount; i++) {
            const char *value = argv[idx + 3 + i];
            if (!read_int(value, &foffset[i])) {
                error_usage(use_time ? "invalid track length '%s'" : "invalid frame offset '%s'",
                            value);
            }
        }
        if (toc_problem(dlength, tcount, foffset, use_time, 1, problem, sizeof problem) != NULL) {
            error_usage("%s", problem);
        }
    }
}

/* The program's and the library's version, on standard output. */
static void print_version(void) {
    printf("lumo_query %s\n", LUMO_QUERY_VERSION);
    printf("liblumo %s\n", LUMO_VERSION_STRING);
}

/* An argument "--name": only the two long options, written whole. */
static void long_option(const char *arg) {
    if (strcmp(arg, "--help") == 0) {
        usage();
        exit(0);
    }
    if (strcmp(arg, "--version") == 0) {
        print_version();
        exit(0);
    }
    error_usage("%s, unknown option", arg);
}

static void parse_cmdline(int argc, char **argv, lumo_conn_t *conn) {
    int opt;
    int count;
    const char *word;

    opterr = 0;
    for (;;) {
        /* getopt would read "--help" as the letters '-', 'h', 'e', ... */
        if (optind < argc && strncmp(argv[optind], "--", 2) == 0 && argv[optind][2] != '\0') {
            long_option(argv[optind]);
        }
        opt = getopt(argc, argv, OPTION_STRING);
        if (opt == -1) {
            break;
        }
        switch (opt) {
            case 'c':
                read_cache_mode('c', optarg)(conn);
                given.cache = 1;
                break;
            case 'D':
                lumo_cache_set_dir(conn, nonempty('D', "cache directory", optarg));
                given.cache_dir = 1;
                break;
            case 'e':
                replace_text(&charset, nonempty('e', "character set encoding", optarg));
                break;
            case 'i':
                if (*optarg == '\0') {
                    error_usage("-i, device name missing");
                }
                use_cd = 1;
                replace_text(&device, optarg);
                break;
            case 'l':
                set_log_level(optarg);
                break;
            case 'o':
                json_output = read_output_format('o', optarg);
                given.output = 1;
                break;
            case 'p':
                lumo_set_server_port(conn, read_port('p', optarg));
                given.port = 1;
                break;
            case 'P':
                if (init_protocol(conn, optarg)) {
                    given.port = 1;
                }
                given.protocol = 1;
                break;
            case 'q':
                use_log_level(LUMO_LOG_NONE);
                quiet = 1;
                break;
            case 's':
                lumo_set_server_name(conn, nonempty('s', "server name", optarg));
                given.server = 1;
                break;
            case 't':
                use_time = 1;
                break;
            case ':':
                error_usage("-%c, option needs argument", optopt);
            case 'h':
                usage();
                exit(0);
            default:
                /* A typo must not pass for a request for help. */
                error_usage("-%c, unknown option", optopt);
        }
    }

    count = argc - optind;
    if (count == 0) {
        error_usage("command missing");
    }
    if (count == 1) {
        use_cd = 1;
    }
    word = argv[optind];
    count--;

    if (strcmp(word, "calc") == 0 || strcmp(word, "query") == 0) {
        command = word[0] == 'c' ? CMD_DISCID : CMD_QUERY;
        if (!use_cd) {
            parse_disc_data(command, argc, argv, optind);
        }
    } else if (strcmp(word, "read") == 0) {
        command = CMD_READ;
        if (!use_cd) {
            if (count != 2) {
                error_usage("the read command requires two arguments");
            }
            category = copy_text(argv[optind + 1]);
            discid = read_disc_id(argv[optind + 2]);
        }
    } else if (strcmp(word, "sites") == 0) {
        command = CMD_SITES;
        if (count != 0) {
            error_usage("the sites command expects no arguments");
        }
    } else if (strcmp(word, "search") == 0) {
        command = CMD_SEARCH;
        if (count != 1) {
            error_usage("the search command requires one argument");
        }
        searchstr = copy_text(argv[optind + 1]);
    } else if (strcmp(word, "album") == 0) {
        command = CMD_ALBUM;
        if (count < 1 || count > 2) {
            error_usage("the album command requires one or two arguments");
        }
        artist = copy_text(argv[optind + 1]);
        if (count == 2) {
            title = copy_text(argv[optind + 2]);
        }
    } else if (strcmp(word, "index") == 0) {
        command = CMD_INDEX;
        if (count > 1) {
            error_usage("the index command takes at most one argument");
        }
        if (count == 1) {
            if (argv[optind + 1][0] == '\0') {
                error_usage("%s", no_index_dir);
            }
            index_dir = copy_text(argv[optind + 1]);
        }
    } else {
        error_usage("unknown command '%s'", word);
    }

    /* These commands need no disc, so -i must not start a CD read. */
    if (command == CMD_SITES || command == CMD_SEARCH || command == CMD_ALBUM ||
        command == CMD_INDEX) {
        use_cd = 0;
    }
}

/*
 * One "key = value" of the configuration file. The values are checked as
 * the options' are; those of what the command line set count for nothing.
 */
static void config_setting(lumo_conn_t *conn, const char *path, int line, const char *key,
                           const char *value) {
    config_path = path;
    config_line = line;
    if (strcmp(key, "server") == 0) {
        nonempty('s', "server name", value);
        if (!given.server) {
            lumo_set_server_name(conn, value);
        }
    } else if (strcmp(key, "protocol") == 0) {
        file_protocol = read_protocol('P', value);
    } else if (strcmp(key, "port") == 0) {
        file_port = read_port('p', value);
    } else if (strcmp(key, "email") == 0) {
        if (!set_email(conn, nonempty(0, "e-mail address", value))) {
            bad_value(0, "e-mail address", value);
        }
    } else if (strcmp(key, "cache") == 0) {
        const cache_mode_t mode = read_cache_mode('c', value);
        if (!given.cache) {
            mode(conn);
        }
    } else if (strcmp(key, "cache_dir") == 0) {
        nonempty('D', "cache directory", value);
        file_cache_dir = 1;
        if (!given.cache_dir) {
            lumo_cache_set_dir(conn, value);
        }
    } else if (strcmp(key, "charset") == 0) {
        /* Opened now to name the line; a later -e replaces it. */
        if (!lumo_set_charset(conn, nonempty('e', "character set encoding", value))) {
            bad_value('e', "character set encoding", value);
        }
        replace_text(&file_charset, value);
    } else if (strcmp(key, "timeout") == 0) {
        lumo_set_timeout(conn, read_timeout(value));
    } else if (strcmp(key, "output") == 0) {
        const int is_json = read_output_format('o', value);
        if (!given.output) {
            json_output = is_json;
        }
    } else {
        error_exit(-1, "%s:%d: unknown key '%s'", path, line, key);
    }
    config_line = 0;
}

/* The file beneath the environment beneath the command line. */
static void apply_config(lumo_conn_t *conn) {
    read_config(conn, config_setting);
    if (file_protocol >= 0 && !given.protocol) {
        use_protocol(conn, file_protocol, !given.port);
    }
    if (file_port != 0 && !given.port) {
        lumo_set_server_port(conn, file_port);
    }
}

static lumo_disc_t *obtain_disc(void) {
    lumo_disc_t *disc = NULL;

    if (use_cd) {
        disc = cd_read(device);
        if (disc == NULL) {
            error_exit(-1, "could not read CD in CD-ROM drive");
        }
    } else if (command == CMD_DISCID || command == CMD_QUERY) {
        disc = cd_create(dlength, tcount, foffset, use_time);
        if (disc == NULL) {
            error_exit(-1, "could not create disc structure");
        }
        free(foffset);
        foffset = NULL;
    } else if (command == CMD_SEARCH || command == CMD_ALBUM) {
        disc = lumo_disc_new();
        if (disc == NULL) {
            error_exit(-1, "could not create disc structure");
        }
        if (command == CMD_ALBUM) {
            lumo_disc_set_artist(disc, artist);
            if (title != NULL) {
                lumo_disc_set_title(disc, title);
            }
        }
    }
    return disc;
}

/* read: a disc from the drive is first queried for its category and ID. */
static void run_read(lumo_conn_t *conn) {
    if (use_cd) {
        const char *word;
        int matches;
        lumo_disc_calc_discid(disc_record);
        matches = lumo_query(conn, disc_record);
        if (matches < 0) {
            error_exit(failure_status(conn), "could not query");
        }
        if (matches == 0) {
            error_exit(LUMO_ERR_DISC_NOT_FOUND, "no matching discs found");
        }
        word = lumo_disc_get_category_str(disc_record);
        replace_text(&category, word != NULL ? word : "");
        discid = lumo_disc_get_discid(disc_record);
        lumo_disc_destroy(disc_record);
        disc_record = NULL;
    }
    disc_record = do_read(conn, category, discid, quiet);
    if (disc_record == NULL) {
        error_exit(failure_status(conn), "could not read disc data");
    }
    free(category);
    category = NULL;
    do_display(disc_record);
}

/* index: its argument, else a cache directory that the user chose; the
   default one is never indexed unasked. */
static void run_index(lumo_conn_t *conn) {
    const char *dir = index_dir;

    if (dir == NULL && (given.cache_dir || file_cache_dir)) {
        dir = lumo_cache_get_dir(conn);
    }
    if (dir == NULL) {
        error_usage("%s", no_index_dir);
    }
    do_index(conn, dir, quiet);
}

static void run_command(lumo_conn_t *conn) {
    switch (command) {
        case CMD_DISCID:
            do_calc(disc_record);
            break;
        case CMD_QUERY:
            do_query(conn, disc_record, quiet);
            break;
        case CMD_READ:
            run_read(conn);
            break;
        case CMD_SITES:
            do_sites(conn);
            break;
        case CMD_SEARCH:
            do_search(conn, disc_record, searchstr, quiet);
            break;
        case CMD_ALBUM:
            do_album(conn, disc_record, quiet);
            break;
        case CMD_INDEX:
            run_index(conn);
            break;
        default:
            break;
    }
}

int main(int argc, char **argv) {
    if (atexit(check_stdout) != 0) {
        error_exit(-1, "could not register the check of standard output");
    }
    connection = lumo_new();
    if (connection == NULL) {
        error_exit(-1, "unable to create connection structure");
    }
    parse_cmdline(argc, argv, connection);
    apply_config(connection);
    email_from_environment(connection);
    ca_file_from_environment(connection);
    if (charset != NULL && !lumo_set_charset(connection, charset)) {
        error_exit(failure_status(connection), "could not set character encoding");
    }
    set_output_charset(charset != NULL ? charset : file_charset);
    disc_record = obtain_disc();
    run_command(connection);

    lumo_disc_destroy(disc_record);
    disc_record = NULL;
    lumo_destroy(connection);
    /* The check of standard output at exit may still print an error. */
    connection = NULL;
    liblumo_shutdown();
    free(charset);
    free(file_charset);
    free(device);
    free(category);
    free(searchstr);
    free(artist);
    free(title);
    free(index_dir);
    charset = file_charset = device = category = searchstr = artist = title = index_dir = NULL;
    return 0;
}
