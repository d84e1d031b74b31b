/*
 * The configuration file of lumo_query: where it is and how its lines
 * read. What the keys mean is main.c's.
 */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "lumo_query.h"

/* At file scope, so that what an error_exit() leaves behind is still
   reachable and leak checkers report only real leaks. */
static char *default_path = NULL;
static FILE *file = NULL;
static char *line_buffer = NULL;

static const char *from_environment(const char *name) {
    const char *value = getenv(name);
    return value != NULL && *value != '\0' ? value : NULL;
}

static char *joined(const char *head, const char *tail) {
    char *text = malloc(strlen(head) + strlen(tail) + 1);
    if (text == NULL) {
        error_exit(-1, "out of memory");
    }
    strcpy(text, head);
    return strcat(text, tail);
}

/* The file to read (NULL: none), and whether it has to be there. */
static const char *config_file(int *is_required) {
    const char *value = from_environment("LUMO_CONFIG");

    *is_required = value != NULL;
    if (value != NULL) {
        return value;
    }
    /* A relative XDG_CONFIG_HOME is to be ignored. */
    value = from_environment("XDG_CONFIG_HOME");
    if (value != NULL && value[0] == '/') {
        default_path = joined(value, "/lumo/config");
    } else if ((value = from_environment("HOME")) != NULL) {
        default_path = joined(value, "/.config/lumo/config");
    }
    return default_path;
}

static char *trimmed(char *text) {
    char *end;

    while (isspace((unsigned char)*text)) {
        text++;
    }
    end = text + strlen(text);
    while (end > text && isspace((unsigned char)end[-1])) {
        end--;
    }
    *end = '\0';
    return text;
}

void read_config(lumo_conn_t *conn, void (*setting)(lumo_conn_t *conn, const char *path, int line,
                                                    const char *key, const char *value)) {
    int is_required;
    const char *path = config_file(&is_required);
    size_t size = 0;
    ssize_t length;
    int number = 0;

    if (path == NULL) {
        return;
    }
    file = fopen(path, "r");
    if (file == NULL) {
        /* Without a file of their own, users get the defaults. */
        if (!is_required && (errno == ENOENT || errno == ENOTDIR)) {
            return;
        }
        error_exit(-1, "could not read configuration file '%s': %s", path, strerror(errno));
    }
    while ((length = getline(&line_buffer, &size, file)) != -1) {
        char *text;
        char *equals;

        number++;
        /* The rest of the line would be dropped unseen. */
        if (memchr(line_buffer, '\0', (size_t)length) != NULL) {
            error_exit(-1, "%s:%d: NUL byte in line", path, number);
        }
        text = trimmed(line_buffer);
        if (*text == '\0' || *text == '#') {
            continue;
        }
        equals = strchr(text, '=');
        if (equals == NULL || equals == text) {
            error_exit(-1, "%s:%d: expected 'key = value'", path, number);
        }
        *equals = '\0';
        setting(conn, path, number, trimmed(text), trimmed(equals + 1));
    }
    if (ferror(file)) {
        error_exit(-1, "could not read configuration file '%s': %s", path, strerror(errno));
    }
    fclose(file);
    file = NULL;
    free(line_buffer);
    line_buffer = NULL;
    free(default_path);
    default_path = NULL;
}
