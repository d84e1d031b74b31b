// The C boundary of lumo_session.h: argument checks and forwards.
#include "lumo/lumo_session.h"

#include "cmd_conn.h"
#include "lumo_guard.h"
#include "proto_session.h"

extern "C" {

// A null connection gives 0, the same result as a failed connect or an exception.
int lumo_connect(lumo_conn_t* conn) {
    return lumo::guarded(0, conn, [&] { return conn && lumo::connect(conn) ? 1 : 0; });
}

void lumo_disconnect(lumo_conn_t* conn) {
    if (conn) lumo::disconnect(conn);
}

// The result is held in a variable so that va_end() runs on every path, including the one where
// guarded() turns an exception into 0.
int lumo_send_cmd(lumo_conn_t* conn, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const int is_sent =
        lumo::guarded(0, conn, [&] { return conn && lumo::send_cmdv(conn, cmd, ap) ? 1 : 0; });
    va_end(ap);
    return is_sent;
}

char* lumo_read_line(lumo_conn_t* conn) {
    return lumo::guarded<char*>(nullptr, conn,
                                [&] { return conn ? lumo::read_line(conn) : nullptr; });
}

// -1 stands for both a null connection and an exception.
int lumo_get_response_code(lumo_conn_t* conn, char** message) {
    return lumo::guarded(-1, conn,
                         [&] { return conn ? lumo::get_response_code(conn, message) : -1; });
}

// The caller started ap and must end it; after this call its value can no longer be read from.
int lumo_http_send_cmd(lumo_conn_t* conn, int cmd, va_list ap) {
    return lumo::guarded(0, conn,
                         [&] { return conn && lumo::http_send_cmd(conn, cmd, ap) ? 1 : 0; });
}

int lumo_http_parse_response(lumo_conn_t* conn) {
    return lumo::guarded(0, conn, [&] { return conn && lumo::http_parse_response(conn) ? 1 : 0; });
}

void lumo_http_parse_headers(lumo_conn_t* conn) {
    lumo::guarded(lumo::kNoResult, conn, [&] {
        if (conn) lumo::http_parse_headers(conn);
    });
}

}  // extern "C"
