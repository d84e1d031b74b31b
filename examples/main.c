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

#include "lumo_query.h"
#include "runners.h"

/*
 * The leading ":" reports a missing value as its own case and keeps getopt
 * silent. glibc permutes arguments unless the string starts with "+", and
 * the arguments behind the command word (calc -5 0) must never be taken
 * for options; glibc reads "+:" as both.
 */
#ifdef __GLIBC__
#define OPTION_STRING "+:c:D:e:hi:l:p:P:qs:t"
#else
#define OPTION_STRING ":c:D:e:hi:l:p:P:qs:t"
#endif

enum { CMD_NONE = 0, CMD_DISCID, CMD_QUERY, CMD_READ, CMD_SITES, CMD_SEARCH, CMD_ALBUM };

int quiet = 0;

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
static char *searchstr = NULL;
static char *artist = NULL;
static char *title = NULL;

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
    "  -h               display this help and exit",
    "  -i <device>      use device to get disc data for commands",
    "  -l <level>       log level, one of debug, info, warning, error or",
    "                   critical (default = warning)",
    "  -p <port>        port of CDDB server (default = 888)",
    "  -P <protocol>    server protocol [cddbp|http|https|proxy] (default = cddbp)",
    "  -q               quiet, do not print any error or log messages",
    "  -s <server>      name of CDDB server (default = gnudb.gnudb.org)",
    "  -t               use track times (in seconds) instead of frame offsets",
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
    "",
    "Command arguments",
    "  <cat>            disc category (see below)",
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

void prt_error(const char *fmt, va_list ap) {
    if (quiet) {
        return;
    }
    fputs("\nerror: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputs("\n\n", stderr);
}

void error_exit(int err, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    prt_error(fmt, ap);
    va_end(ap);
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
    exit(-1);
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
 * The address the greeting sends, from LUMO_EMAIL: the public server's
 * operator may ban clients whose users cannot give theirs.
 */
static void email_from_environment(lumo_conn_t *conn) {
    const char *value = getenv("LUMO_EMAIL");
    const char *c;

    if (value == NULL) {
        return;
    }
    /* Its two parts travel as words of the greeting line, which a blank
       or a control byte would split or end. */
    for (c = value; *c != '\0'; c++) {
        if ((unsigned char)*c <= ' ' || *c == 0x7f) {
            error_exit(-1, "environment variable 'LUMO_EMAIL' invalid");
        }
    }
    if (!lumo_set_email_address(conn, value)) {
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

void init_protocol(lumo_conn_t *conn, const char *proto) {
    if (*proto == '\0') {
        error_usage("-P, server protocol missing");
    }
    if (strcmp(proto, "cddbp") == 0) {
        lumo_http_disable(conn);
    } else if (strcmp(proto, "http") == 0) {
        lumo_http_enable(conn);
        lumo_https_disable(conn);
        lumo_set_server_port(conn, 80);
    } else if (strcmp(proto, "https") == 0) {
        lumo_https_enable(conn);
        lumo_set_server_port(conn, 443);
        /* A tunnel through the proxy, when one is named. */
        if (getenv("https_proxy") != NULL) {
            lumo_http_proxy_enable(conn);
            proxy_from_variable(conn, "https_proxy");
        } else if (getenv("HTTPS_PROXY") != NULL) {
            lumo_http_proxy_enable(conn);
            proxy_from_variable(conn, "HTTPS_PROXY");
        }
    } else if (strcmp(proto, "proxy") == 0) {
        lumo_http_proxy_enable(conn);
        lumo_https_disable(conn);
        lumo_set_server_port(conn, 80);
        proxy_from_variable(conn, "http_proxy");
    } else {
        error_usage("-P, invalid server protocol '%s'", proto);
    }
}

static void set_cache_mode(lumo_conn_t *conn, const char *mode) {
    if (*mode == '\0') {
        error_usage("-c, cache mode missing");
    }
    if (strcmp(mode, "on") == 0) {
        lumo_cache_enable(conn);
    } else if (strcmp(mode, "off") == 0) {
        lumo_cache_disable(conn);
    } else if (strcmp(mode, "only") == 0) {
        lumo_cache_only(conn);
    } else {
        error_usage("-c, invalid cache mode '%s'", mode);
    }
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
            lumo_log_set_level(levels[i].level);
            return;
        }
    }
    error_usage("-l, invalid log level '%s'", name);
}

static void set_server_port(lumo_conn_t *conn, const char *text) {
    int port;

    if (*text == '\0') {
        error_usage("-p, server port missing");
    }
    if (!read_int(text, &port) || !is_port(port)) {
        error_usage("-p, invalid server port '%s'", text);
    }
    lumo_set_server_port(conn, port);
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

static void parse_cmdline(int argc, char **argv, lumo_conn_t *conn) {
    int opt;
    int count;
    const char *word;

    opterr = 0;
    while ((opt = getopt(argc, argv, OPTION_STRING)) != -1) {
        switch (opt) {
            case 'c':
                set_cache_mode(conn, optarg);
                break;
            case 'D':
                if (*optarg == '\0') {
                    error_usage("-D, cache directory missing");
                }
                lumo_cache_set_dir(conn, optarg);
                break;
            case 'e':
                if (*optarg == '\0') {
                    error_usage("-e, character set encoding missing");
                }
                replace_text(&charset, optarg);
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
            case 'p':
                set_server_port(conn, optarg);
                break;
            case 'P':
                init_protocol(conn, optarg);
                break;
            case 'q':
                lumo_log_set_level(LUMO_LOG_NONE);
                quiet = 1;
                break;
            case 's':
                if (*optarg == '\0') {
                    error_usage("-s, server name missing");
                }
                lumo_set_server_name(conn, optarg);
                break;
            case 't':
                use_time = 1;
                break;
            case ':':
                error_usage("-%c, option needs argument", optopt);
            case 'h':
            default:
                /* An unknown letter gets the same answer as -h. */
                usage();
                exit(0);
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
    } else {
        error_usage("unknown command '%s'", word);
    }

    /* These commands need no disc, so -i must not start a CD read. */
    if (command == CMD_SITES || command == CMD_SEARCH || command == CMD_ALBUM) {
        use_cd = 0;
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

static void run_command(lumo_conn_t *conn) {
    switch (command) {
        case CMD_DISCID:
            lumo_disc_calc_discid(disc_record);
            printf("CD disc ID is %08x\n", (unsigned int)lumo_disc_get_discid(disc_record));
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
        default:
            break;
    }
}

int main(int argc, char **argv) {
    connection = lumo_new();
    if (connection == NULL) {
        error_exit(-1, "unable to create connection structure");
    }
    parse_cmdline(argc, argv, connection);
    email_from_environment(connection);
    ca_file_from_environment(connection);
    if (charset != NULL && !lumo_set_charset(connection, charset)) {
        error_exit(failure_status(connection), "could not set character encoding");
    }
    disc_record = obtain_disc();
    run_command(connection);

    lumo_disc_destroy(disc_record);
    lumo_destroy(connection);
    liblumo_shutdown();
    free(charset);
    free(device);
    free(category);
    free(searchstr);
    free(artist);
    free(title);
    charset = device = category = searchstr = artist = title = NULL;
    return 0;
}
