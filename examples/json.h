/*
 * The JSON document that -o json prints instead of the lines of text.
 */
#ifndef LUMO_QUERY_JSON_H
#define LUMO_QUERY_JSON_H

/* Set by -o json: every command prints one JSON document instead of lines. */
extern int json_output;

/*
 * The drive lines of -i: printed as they come in text mode, kept for the
 * document's "drive" object in JSON mode.
 */
void show_drive_device(const char *device);
void show_drive_tracks(int tracks);

/*
 * The document is built in memory and printed whole by json_finish(), so
 * that a program that fails before leaves standard output empty.
 * json_begin() opens the top object (with "drive" after -i); values go
 * into the innermost open object, each behind json_key(), or array.
 */
void json_begin(void);
void json_finish(void);
void json_key(const char *key);
void json_open_object(void);
void json_close_object(void);
void json_open_array(void);
void json_close_array(void);
/* A text of the library, in the output character set; NULL gives null. */
void json_text(const char *text);
/* Bytes taken as UTF-8 (a device name, a category word); NULL gives null. */
void json_string(const char *text);
void json_unsigned(unsigned long value);
void json_int(long value);
/* A number of up to 7 significant digits, as a float holds; null when not finite. */
void json_float(double value);
void json_bool(int value);
void json_null(void);

#endif /* LUMO_QUERY_JSON_H */
