// The xmcd record writer for code inside the library.
#ifndef LUMO_RECORD_WRITE_H
#define LUMO_RECORD_WRITE_H

#include <cstddef>
#include <string>

#include "lumo_conn_internal.h"
#include "lumo_records.h"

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
bool render_record(const lumo_conn_t& conn, const lumo_disc_t& disc, std::string& out);

}  // namespace lumo

#endif
