// The protocol's command table and the building of command texts, for the
// text protocol and for the HTTP form.
#ifndef LUMO_PROTO_COMMANDS_H
#define LUMO_PROTO_COMMANDS_H

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/lumo_session.h"
#include "conn_core.h"

namespace lumo {

// The format of each command, indexed by lumo_cmd_t; the words are the
// protocol's own.
extern const char* const kCommands[CMD_LAST];

enum class CommandForm {
    kLine,  // a text-protocol line, without its line end
    kForm,  // the value of an HTTP query parameter
};

// Formats command cmd with its arguments, read from a copy of ap. In the
// HTTP form each string argument is form-encoded and each space of the
// format becomes "+". Null on failure, with the error recorded:
// LUMO_ERR_INVALID for an unknown command or a string argument that is
// null or holds a control byte (a line break could start a protocol line
// or header of its own), or a greeting value that holds a space;
// LUMO_ERR_LINE_SIZE (critical) when the line needs the connection's
// buffer size or more.
std::optional<std::string> format_command(Connection* conn, int cmd, va_list ap, CommandForm form);

}  // namespace lumo

#endif
