/*
 * Runs a child process with its output captured, optionally with standard error on a
 * pseudo-terminal, and makes scratch directories. Both entry points only choose how the error
 * channel is opened; run_with_error_to then spawns the child, closes its own write ends, lets
 * collect() drain both streams and reaps the child last. Descriptors and spawn actions sit in
 * owning objects, so an exception on the way releases them. System call failures are thrown as
 * std::system_error.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace test_support {
namespace {

// Owns one descriptor, with -1 for none. Move assignment swaps, so in "pipe.read_end = Fd(n)" the
// temporary leaves with the old descriptor and closes it.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

[[noreturn]] void fail(const char* what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// Close-on-exec, so that only the descriptors duplicated onto the child's
// standard output and error stay open in it.
void take_ends(Pipe& pipe, int read_end, int write_end) {
    // Both ends get an owner before the first fcntl, so a failure there closes them both.
    pipe.read_end = Fd(read_end);
    pipe.write_end = Fd(write_end);
    for (int fd : {read_end, write_end}) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl", errno);
    }
}

void open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe", errno);
    take_ends(pipe, fds[0], fds[1]);
}

// The master is read as a pipe's read end; the child writes the slave.
// Without output processing the terminal passes "\n" on as it is.
void open_terminal(Pipe& pipe) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty", errno);
    take_ends(pipe, master, slave);
    termios settings;
    if (::tcgetattr(slave, &settings) != 0) fail("tcgetattr", errno);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (::tcsetattr(slave, TCSANOW, &settings) != 0) fail("tcsetattr", errno);
}

// Copies the test's environment without the changed names, then appends those that have a value. A
// name matches only when "=" follows it at once: a change to "PATH" leaves "PATHX=1" alone, since
// the character at index 4 is "X".
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        bool changed = false;
        for (const auto& change : changes) {
            if (text.size() > change.name.size() && text[change.name.size()] == '=' &&
                text.substr(0, change.name.size()) == change.name) {
                changed = true;
            }
        }
        if (!changed) result.emplace_back(text);
    }
    for (const auto& change : changes) {
        if (change.value) result.push_back(change.name + "=" + *change.value);
    }
    return result;
}

// The pointers lead into the strings of texts, which must outlive the result and stay unmodified.
// The closing null pointer is the end mark that posix_spawn needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

class FileActions {
  public:
    FileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) fail("file actions", rc);
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Drains both pipes until the child closes them or the deadline passes.
bool collect(Pipe& out_pipe, Pipe& err_pipe, ProcessResult& result, int timeout_ms) {
    // One deadline covers both streams and the whole run, so a child that keeps writing cannot
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Fd* sources[2] = {&out_pipe.read_end, &err_pipe.read_end};
    std::string* sinks[2] = {&result.out, &result.err};
    while (sources[0]->get() >= 0 || sources[1]->get() >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2];
        // A source that has ended has descriptor -1, which poll skips and reports with no events,
        // so the other stream is still waited for.
        for (int i = 0; i < 2; ++i) fds[i] = pollfd{sources[i]->get(), POLLIN, 0};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("poll", errno);
        }
        for (int i = 0; i < 2; ++i) {
            // No test for POLLIN: a hang-up alone must also lead to read(), whose result of 0 ends
            // the source.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // An error ends the source as well as 0 does: on Linux, reading a terminal's
                // master fails with EIO once the slave is closed everywhere.
                sources[i]->reset();
            }
        }
    }
    return true;
}

// Runs the child with standard error on err_pipe, which open_pipe or
// open_terminal made.
ProcessResult run_with_error_to(const std::vector<std::string>& argv,
                                const std::vector<EnvChange>& env, int timeout_ms, Pipe& err_pipe) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
    Pipe out_pipe;
    open_pipe(out_pipe);

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 makes copies without the close-on-exec flag, so these two stay open in the child while
    // the originals vanish at exec.
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write_end.get(), STDERR_FILENO);

    // Own copies, because posix_spawn takes pointers to non-const characters. They are complete
    // before pointers() runs, as growing a vector later could move the texts.
    std::vector<std::string> args(argv);
    std::vector<std::string> environment = child_environment(env);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(environment);

    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, args[0].c_str(), actions.get(), nullptr, arg_pointers.data(),
                             env_pointers.data());
        rc != 0) {
        fail("posix_spawn", rc);
    }
    // Only the child may hold the write ends, or the reads never see EOF.
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();

    ProcessResult result;
    if (!collect(out_pipe, err_pipe, result, timeout_ms)) {
        // What was read up to now stays in the result. The wait below still has to run after the
        // kill, or the child would remain a zombie.
        result.timed_out = true;
        ::kill(pid, SIGKILL);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) fail("waitpid", errno);
    }
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        // A child ended by SIGKILL, signal 9, gives 137.
        result.status = 128 + WTERMSIG(wait_status);
    }
    return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                          int timeout_ms) {
    Pipe err_pipe;
    open_pipe(err_pipe);
    return run_with_error_to(argv, env, timeout_ms, err_pipe);
}

ProcessResult run_process_on_terminal(const std::vector<std::string>& argv,
                                      const std::vector<EnvChange>& env, int timeout_ms) {
    Pipe err_pipe;
    open_terminal(err_pipe);
    return run_with_error_to(argv, env, timeout_ms, err_pipe);
}

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumo-test-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", errno);
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code remove_all reports a failed removal there instead of throwing, which in a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

}  // namespace test_support
