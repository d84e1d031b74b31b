// The xmcd record reader for code inside the library.
#ifndef LUMO_RECORD_READ_H
#define LUMO_RECORD_READ_H

#include "lumo_conn_internal.h"

namespace lumo {

// lumo_parse_record(): applies the record read line by line through
// read_line() to disc; while it reads from the link (not from the cache)
// and the cache is on, the lines are copied into a new cache entry, kept
// only when the record was applied.
bool parse_record(lumo_conn_t* conn, lumo_disc_t* disc);

}  // namespace lumo

#endif
