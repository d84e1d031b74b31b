/*
 * Texts of servers and records on the terminal, their control bytes
 * shown as visible escapes.
 */
#ifndef LUMO_QUERY_PRINTABLE_H
#define LUMO_QUERY_PRINTABLE_H

/*
 * The character set that the library converts texts into (-e or the
 * configuration file's charset), NULL for none: texts then stay the
 * UTF-8 the server sent. Call once before any text is shown; a name that
 * iconv does not know counts as UTF-8.
 */
void set_output_charset(const char *charset);

/*
 * Print a text on standard output, "(null)" for NULL. Bytes that a
 * terminal would act on show as escapes: C0 controls but tab, and DEL, as
 * "\x1b"; the C1 controls U+0080 to U+009F as "\u0085" in UTF-8, or as
 * "\x85" in a character set that has them as single bytes (ISO 8859).
 */
void print_text(const char *text);

/*
 * A new copy of a text of the output character set in UTF-8, bytes that
 * do not convert replaced by U+FFFD; NULL for NULL. Free it.
 */
char *text_as_utf8(const char *text);

#endif /* LUMO_QUERY_PRINTABLE_H */
