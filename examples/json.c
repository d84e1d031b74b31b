/*
 * The JSON document of -o json, written into memory and printed whole at
 * the end, so that scripts never get half a document from a failed run.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumo_query.h"
#include "json.h"
#include "printable.h"

int json_output = 0;

/* The drive lines of -i, for the document. */
static char *drive_device = NULL;
static int drive_tracks = -1;

/* At file scope, so that what an error_exit() leaves behind is still
   reachable and leak checkers report only real leaks. */
static FILE *document = NULL;
static char *document_text = NULL;
static size_t document_size = 0;

/* Open objects and arrays; whether each has a value yet; whether a key
   waits for its value. */
#define MAX_DEPTH 8
static int depth = 0;
static int has_values[MAX_DEPTH];
static int after_key = 0;

void show_drive_device(const char *device) {
    if (!json_output) {
        printf("CD-ROM device: %s\n", device);
        return;
    }
    free(drive_device);
    drive_device = malloc(strlen(device) + 1);
    if (drive_device == NULL) {
        error_exit(-1, "out of memory");
    }
    strcpy(drive_device, device);
}

void show_drive_tracks(int tracks) {
    if (!json_output) {
        printf("CD contains %d track(s)\n", tracks);
        return;
    }
    drive_tracks = tracks;
}

static void before_value(void) {
    if (after_key) {
        after_key = 0;
        return;
    }
    if (depth > 0) {
        if (has_values[depth - 1]) {
            fputc(',', document);
        }
        has_values[depth - 1] = 1;
    }
}

static void open_nested(char bracket) {
    if (depth == MAX_DEPTH) {
        error_exit(-1, "JSON document nested too deep");
    }
    before_value();
    fputc(bracket, document);
    has_values[depth++] = 0;
}

static void close_nested(char bracket) {
    depth--;
    fputc(bracket, document);
}

void json_open_object(void) { open_nested('{'); }
void json_close_object(void) { close_nested('}'); }
void json_open_array(void) { open_nested('['); }
void json_close_array(void) { close_nested(']'); }

void json_begin(void) {
    document = open_memstream(&document_text, &document_size);
    if (document == NULL) {
        error_exit(-1, "out of memory");
    }
    json_open_object();
    if (drive_device != NULL) {
        json_key("drive");
        json_open_object();
        json_key("device");
        json_string(drive_device);
        json_key("tracks");
        json_int(drive_tracks);
        json_close_object();
    }
}

void json_finish(void) {
    json_close_object();
    if (ferror(document) || fclose(document) != 0) {
        document = NULL;
        error_exit(-1, "out of memory");
    }
    document = NULL;
    fwrite(document_text, 1, document_size, stdout);
    putchar('\n');
    free(document_text);
    document_text = NULL;
    free(drive_device);
    drive_device = NULL;
}

/*
 * The length of the valid UTF-8 sequence at c (no overlong form, no
 * surrogate, nothing past U+10FFFF), or 0; its code point in *point.
 */
static int utf8_sequence(const unsigned char *c, unsigned long *point) {
    int length;
    int i;
    unsigned long value;
    unsigned long least;

    if (*c < 0x80) {
        *point = *c;
        return 1;
    }
    if (*c >= 0xc2 && *c <= 0xdf) {
        length = 2;
        value = *c & 0x1fUL;
        least = 0x80;
    } else if (*c >= 0xe0 && *c <= 0xef) {
        length = 3;
        value = *c & 0x0fUL;
        least = 0x800;
    } else if (*c >= 0xf0 && *c <= 0xf4) {
        length = 4;
        value = *c & 0x07UL;
        least = 0x10000;
    } else {
        return 0;
    }
    for (i = 1; i < length; i++) {
        if ((c[i] & 0xc0) != 0x80) {
            return 0;
        }
        value = value << 6 | (c[i] & 0x3fUL);
    }
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return 0;
    }
    *point = value;
    return length;
}

void json_string(const char *text) {
    const unsigned char *c;

    before_value();
    if (text == NULL) {
        fputs("null", document);
        return;
    }
    fputc('"', document);
    for (c = (const unsigned char *)text; *c != '\0';) {
        unsigned long point;
        const int length = utf8_sequence(c, &point);
        if (length == 0) {
            fputs("\xef\xbf\xbd", document);
            c++;
            continue;
        }
        if (point == '"' || point == '\\') {
            fprintf(document, "\\%c", (int)point);
        } else if (point == '\n') {
            fputs("\\n", document);
        } else if (point == '\t') {
            fputs("\\t", document);
        } else if (point == '\r') {
            fputs("\\r", document);
        } else if (point == '\b') {
            fputs("\\b", document);
        } else if (point == '\f') {
            fputs("\\f", document);
        } else if (point < 0x20 || (point >= 0x7f && point <= 0x9f)) {
            /* DEL and C1 need no escape in JSON, but a terminal acts on them. */
            fprintf(document, "\\u%04lx", point);
        } else {
            fwrite(c, 1, (size_t)length, document);
        }
        c += length;
    }
    fputc('"', document);
}

void json_text(const char *text) {
    char *utf8 = text_as_utf8(text);
    json_string(utf8);
    free(utf8);
}

void json_key(const char *key) {
    json_string(key);
    fputc(':', document);
    after_key = 1;
}

void json_unsigned(unsigned long value) {
    before_value();
    fprintf(document, "%lu", value);
}

void json_int(long value) {
    before_value();
    fprintf(document, "%ld", value);
}

void json_float(double value) {
    before_value();
    if (!isfinite(value)) {
        fputs("null", document);
        return;
    }
    fprintf(document, "%.7g", value);
}

void json_bool(int value) {
    before_value();
    fputs(value ? "true" : "false", document);
}

void json_null(void) {
    before_value();
    fputs("null", document);
}
