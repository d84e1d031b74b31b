// Reads a program's JSON output with Python's json module, a parser that
// is not the program's own, so that tests compare values, not spelling.
#ifndef LUMO_TESTS_SUPPORT_JSON_CHECK_H
#define LUMO_TESTS_SUPPORT_JSON_CHECK_H

#include <string>

namespace test_support {

// The one JSON document in text, written back in a canonical form (keys
// sorted, no blanks but after ":" and ",", non-ASCII as \u escapes).
// Text that is no strict JSON (not UTF-8, a duplicate key, NaN, trailing
// data) gives "not JSON: " and Python's reason, which never equals a
// canonical form.
std::string canonical_json(const std::string& text);

}  // namespace test_support

#endif  // LUMO_TESTS_SUPPORT_JSON_CHECK_H
