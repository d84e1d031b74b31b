#include "proto_commands.h"

#include <cstdio>
#include <cstring>

#include "http_request.h"
#include "text_lines.h"

namespace lumo {

const char* const kCommands[CMD_LAST] = {
    "cddb hello %s %s %s %s",    // CMD_HELLO
    "quit",                      // CMD_QUIT
    "cddb read %s %08x",         // CMD_READ
    "cddb query %08x %d %s %d",  // CMD_QUERY
    "cddb write %s %08x",        // CMD_WRITE
    "proto %d",                  // CMD_PROTO
    "sites",                     // CMD_SITES
    "words=%s%s",                // CMD_SEARCH
    "cddb album %s / %s",        // CMD_ALBUM
};

namespace {

// The search command's second argument is the library's own string of
// further query parameters ("&fields=..."): its "&" and "=" must stay.
bool is_parameter_string(int cmd, int string_index) noexcept {
    return cmd == CMD_SEARCH && string_index == 1;
}

// The greeting's four values are separated by spaces on the line and by
// "+" in HTTP, so a space inside one would shift every later value.
bool is_accepted_argument(int cmd, std::string_view text) noexcept {
    if (has_control_byte(text)) return false;
    return cmd != CMD_HELLO || text.find(' ') == std::string_view::npos;
}

void append_spaces_as_plus(std::string& out, std::string_view text) {
    for (char c : text) out += c == ' ' ? '+' : c;
}

// The command texts, plain and form-encoded, built side by side so that
// the length rule reads the plain text in both modes.
struct Texts {
    std::string plain;
    std::string form;

    void literal(std::string_view text) {
        plain += text;
        append_spaces_as_plus(form, text);
    }
};

// Formats the table's number conversions ("%d", "%08x"): conversion is the
// conversion text, flags and width included.
template <class T>
std::string format_number(const std::string& conversion, T value) {
    char digits[32];
    const int length = std::snprintf(digits, sizeof digits, conversion.c_str(), value);
    return length > 0 ? std::string(digits, static_cast<std::size_t>(length)) : std::string();
}

// False when a string argument is refused.
bool format_into(Texts& texts, int cmd, const char* format, va_list args) {
    int string_index = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            texts.literal(std::string_view(p, 1));
            continue;
        }
        const char* conversion_start = p++;
        while (*p >= '0' && *p <= '9') ++p;
        const std::string conversion(conversion_start,
                                     static_cast<std::size_t>(p - conversion_start) + 1);
        switch (*p) {
            case 's': {
                const char* text = va_arg(args, const char*);
                if (!text || !is_accepted_argument(cmd, text)) return false;
                texts.plain += text;
                if (is_parameter_string(cmd, string_index)) {
                    append_spaces_as_plus(texts.form, text);
                } else {
                    texts.form += form_encode(text);
                }
                ++string_index;
                break;
            }
            case 'd':
                texts.literal(format_number(conversion, va_arg(args, int)));
                break;
            case 'x':
                texts.literal(format_number(conversion, va_arg(args, unsigned int)));
                break;
            default:  // "%%"; the table holds no other conversion
                texts.literal("%");
                break;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> format_command(Connection* conn, int cmd, va_list ap, CommandForm form) {
    if (cmd < 0 || cmd >= CMD_LAST) {
        record_error(conn, LUMO_ERR_INVALID);
        return std::nullopt;
    }
    Texts texts;
    va_list args;
    va_copy(args, ap);
    const bool is_accepted = format_into(texts, cmd, kCommands[cmd], args);
    va_end(args);
    if (!is_accepted) {
        record_error(conn, LUMO_ERR_INVALID);
        return std::nullopt;
    }
    if (texts.plain.size() >= conn->buf_size) {
        record_error(conn, LUMO_ERR_LINE_SIZE, LUMO_LOG_CRITICAL);
        return std::nullopt;
    }
    return form == CommandForm::kLine ? std::move(texts.plain) : std::move(texts.form);
}

}  // namespace lumo
