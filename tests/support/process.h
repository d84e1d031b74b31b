// Helpers for tests that run a program: capture its output and exit
// status, and give it a scratch directory to work in.
#ifndef LUMO_TESTS_SUPPORT_PROCESS_H
#define LUMO_TESTS_SUPPORT_PROCESS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// One change to the child's environment; no value removes the variable.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct ProcessResult {
    // The exit status 0..255; 128 + signal number when the child was killed.
    int status = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path, not searched in PATH) with the given arguments,
// the test's own environment changed by env, and standard input from
// /dev/null. A child still running after timeout_ms is killed.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<EnvChange>& env = {}, int timeout_ms = 30000);

// The same with standard error on a pseudo-terminal, for a program that
// acts on isatty(2); err holds its bytes as written, "\n" untranslated.
ProcessResult run_process_on_terminal(const std::vector<std::string>& argv,
                                      const std::vector<EnvChange>& env = {},
                                      int timeout_ms = 30000);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in
// it when the object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;

  private:
    std::string path_;
};

}  // namespace test_support

#endif  // LUMO_TESTS_SUPPORT_PROCESS_H
