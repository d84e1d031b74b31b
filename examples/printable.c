/*
 * Texts of the server on the terminal: a title holding "ESC [2J" must not
 * clear the screen, nor an OSC sequence retitle the window.
 */
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumo_query.h"
#include "printable.h"

static int is_utf8 = 1;

/* Which single bytes 0x80..0x9f the output set reads as C1 controls. */
static unsigned char c1_byte[32];

/* From the output set to UTF-8; open only for a set other than UTF-8. */
static iconv_t to_utf8 = (iconv_t)-1;

/* Makes room for at least need more bytes behind out; 0 when out of memory. */
static int grow(char **result, size_t *capacity, char **out, size_t *out_left, size_t need) {
    const size_t used = (size_t)(*out - *result);
    char *larger;

    if (*out_left >= need) {
        return 1;
    }
    larger = realloc(*result, *capacity * 2 + need);
    if (larger == NULL) {
        return 0;
    }
    *out_left += *capacity + need;
    *capacity = *capacity * 2 + need;
    *result = larger;
    *out = larger + used;
    return 1;
}

/* Converts size bytes of input with to_utf8; the result ends with a NUL.
   Returns NULL when out of memory. */
static char *converted(const char *input, size_t size) {
    size_t capacity = 4 * size + 16;
    char *result = malloc(capacity);
    char *in = (char *)input;
    char *out = result;
    size_t in_left = size;
    size_t out_left = capacity - 1; /* the NUL's place */

    if (result == NULL) {
        return NULL;
    }
    iconv(to_utf8, NULL, NULL, NULL, NULL);
    while (in_left > 0) {
        if (iconv(to_utf8, &in, &in_left, &out, &out_left) != (size_t)-1) {
            continue;
        }
        if (errno == E2BIG) {
            if (!grow(&result, &capacity, &out, &out_left, 16)) {
                free(result);
                return NULL;
            }
            continue;
        }
        /* A byte the set does not read (EILSEQ, or EINVAL for a sequence
           cut at the end) stands for a character that was lost. */
        if (!grow(&result, &capacity, &out, &out_left, 3)) {
            free(result);
            return NULL;
        }
        memcpy(out, "\xef\xbf\xbd", 3);
        out += 3;
        out_left -= 3;
        in++;
        in_left--;
        iconv(to_utf8, NULL, NULL, NULL, NULL);
    }
    *out = '\0';
    return result;
}

void set_output_charset(const char *charset) {
    /* U+0085 and U+20AC, which only UTF-8 gives back unchanged. */
    static const char probe[] = "\xc2\x85\xe2\x82\xac";
    char *text;
    int byte;

    if (charset == NULL) {
        return;
    }
    to_utf8 = iconv_open("UTF-8", charset);
    if (to_utf8 == (iconv_t)-1) {
        return;
    }
    text = converted(probe, sizeof probe - 1);
    if (text == NULL) {
        error_exit(-1, "out of memory");
    }
    is_utf8 = strcmp(text, probe) == 0;
    free(text);
    if (is_utf8) {
        iconv_close(to_utf8);
        to_utf8 = (iconv_t)-1;
        return;
    }
    for (byte = 0x80; byte <= 0x9f; byte++) {
        const char single = (char)byte;
        text = converted(&single, 1);
        if (text == NULL) {
            error_exit(-1, "out of memory");
        }
        c1_byte[byte - 0x80] =
            (unsigned char)text[0] == 0xc2 && (unsigned char)text[1] == byte && text[2] == '\0';
        free(text);
    }
}

void print_text(const char *text) {
    const unsigned char *c;

    if (text == NULL) {
        fputs("(null)", stdout);
        return;
    }
    for (c = (const unsigned char *)text; *c != '\0'; c++) {
        if ((*c < 0x20 && *c != '\t') || *c == 0x7f) {
            printf("\\x%02x", *c);
        } else if (is_utf8 && *c == 0xc2 && c[1] >= 0x80 && c[1] <= 0x9f) {
            printf("\\u%04x", c[1]);
            c++;
        } else if (!is_utf8 && *c >= 0x80 && *c <= 0x9f && c1_byte[*c - 0x80]) {
            printf("\\x%02x", *c);
        } else {
            putchar(*c);
        }
    }
}

char *text_as_utf8(const char *text) {
    char *copy;

    if (text == NULL) {
        return NULL;
    }
    if (to_utf8 != (iconv_t)-1) {
        copy = converted(text, strlen(text));
    } else {
        copy = malloc(strlen(text) + 1);
        if (copy != NULL) {
            strcpy(copy, text);
        }
    }
    if (copy == NULL) {
        error_exit(-1, "out of memory");
    }
    return copy;
}
