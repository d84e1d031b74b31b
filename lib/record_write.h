// The xmcd record writer for code inside the library.
#ifndef LUMO_RECORD_WRITE_H
#define LUMO_RECORD_WRITE_H

#include <cstddef>
#include <string>

#include "conn_core.h"
#include "record_disc.h"

namespace lumo {

// The longest line the writer produces, keyword and "=" included, line
// end not counted: the record format's limit, which servers enforce.
inline constexpr std::size_t kMaxRecordLineBytes = 256;

// Renders disc as an xmcd record into out (replacing what it held). A line
// break inside a value becomes the escape "\n"; a value too long for one
// line goes on several lines with the same keyword, which the reader joins
// back. False when a text holds any other control byte, or a genre (which
// the reader never joins) does not fit on one line: no record can carry
// those. Throws std::bad_alloc.
bool render_record(const Connection& conn, const lumo_disc_s& disc, std::string& out);

// lumo_write_data(): the record rendered into buf as snprintf would (what
// fits of size bytes, terminated), returning the full length; -1 with
// LUMO_ERR_INVALID when no record can carry the disc's texts.
int render_record_into(Connection* conn, char* buf, int size, const lumo_disc_s& disc);

}  // namespace lumo

#endif
