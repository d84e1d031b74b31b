/*
 * Gives a JSON text one comparable spelling by writing it to a scratch file, running a Python
 * script on it through run_process and returning the line it prints. Both bad JSON and a Python
 * that did not run come back as a text starting with "not JSON: ".
 */
#include "json_check.h"

#include <fstream>

#include "process.h"

namespace test_support {
namespace {

// Strict: UTF-8 only, no NaN or Infinity, no key twice.
const char kCanonicalize[] = R"(
import json, sys
def refuse_constant(name):
    raise ValueError('constant ' + name)
def refuse_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError('duplicate key')
    return dict(pairs)
try:
    text = open(sys.argv[1], 'rb').read().decode('utf-8')
    value = json.loads(text, parse_constant=refuse_constant, object_pairs_hook=refuse_duplicates)
except ValueError as e:
    print('not JSON: %s' % e)
    sys.exit(0)
print(json.dumps(value, sort_keys=True, ensure_ascii=True))
)";

}  // namespace

std::string canonical_json(const std::string& text) {
    const ScratchDir dir;
    const std::string path = dir.file("document.json");
    // The unnamed stream is closed at the end of this statement, so the bytes are on file before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << text;
    // Through the shell, which finds python3 in PATH.
    const ProcessResult r =
        run_process({"/bin/sh", "-c", "exec python3 -c \"$0\" \"$1\"", kCanonicalize, path});
    if (r.status != 0 || !r.err.empty()) {
        return "not JSON: python3 ended with " + std::to_string(r.status) + ": " + r.err;
    }
    if (!r.out.empty() && r.out.back() == '\n') return r.out.substr(0, r.out.size() - 1);
    return r.out;
}

}  // namespace test_support
