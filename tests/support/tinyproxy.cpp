/*
 * Runs one real tinyproxy process for as long as a test object lives. The constructor makes a
 * temporary directory and calls start() up to three times; start() writes a configuration for a
 * fresh port, spawns the proxy and polls until the port accepts. pid_ links the steps: it is -1
 * unless a child is still to be reaped, and stop() relies on that. Configuration, log and error
 * output share the directory, which is removed with the object.
 */
#include "tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace lumo_test {
namespace {

constexpr char kProgram[] = "/usr/bin/tinyproxy";
// The limit holds for each attempt, so three that time out take about 15 s before the constructor
// throws. The message at the end of start() spells it out as 5 s and has to change with it.
constexpr std::chrono::seconds kStartLimit{5};

// The configuration is plain text with one directive per line, so a space or line break in a word
// would change what tinyproxy reads. An empty text fails too, so a user needs a non-empty
// password.
bool is_config_word(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool is_word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!is_word_char) return false;
    }
    return true;
}

// Connects to 127.0.0.1:port; 0 means the connect succeeded.
int try_connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // errno is saved first, because close() may change it.
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// A port that was free a moment ago; tinyproxy binds it itself, so a race
// with another process shows up as a failed start, which is retried.
uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in the zeroed address lets the kernel pick a port; getsockname() writes it back in
    // network byte order.
    const bool is_bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    if (!is_bound) throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TinyProxy::TinyProxy(std::string user, std::string password, uint16_t connect_port) {
    if (!user.empty() && (!is_config_word(user) || !is_config_word(password))) {
        throw std::invalid_argument("TinyProxy: user and password must be plain words");
    }
    if (::access(kProgram, X_OK) != 0) {
        throw std::runtime_error(std::string("TinyProxy: ") + kProgram +
                                 " is missing; install tinyproxy-bin");
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumo-tinyproxy-XXXXXX";
    // mkdtemp() replaces the X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("TinyProxy: mkdtemp: ") + std::strerror(errno));
    }
    directory_ = pattern;
    std::string reason;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start(user, password, connect_port, reason)) return;
    }
    // The log is read before its directory goes. The cleanup is needed here because the destructor
    // does not run when the constructor throws.
    const std::string output = log();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw std::runtime_error("TinyProxy: " + reason + "\n" + output);
}

TinyProxy::~TinyProxy() {
    // The proxy has to be gone first, as it writes its log in the directory.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string TinyProxy::log() const {
    return file_text(directory_ + "/tinyproxy.log") + file_text(directory_ + "/stderr.txt");
}

bool TinyProxy::start(const std::string& user, const std::string& password, uint16_t connect_port,
                      std::string& reason) {
    port_ = free_port();
    const std::string config = directory_ + "/tinyproxy.conf";
    {
        // The block closes the stream before the spawn, so that tinyproxy finds the whole text;
        // truncating drops an earlier attempt's port.
        std::ofstream out(config, std::ios::trunc);
        out << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\n"
            << "MaxClients 32\nLogLevel Info\nLogFile \"" << directory_ << "/tinyproxy.log\"\n";
        if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
        if (connect_port != 0) out << "ConnectPort " << connect_port << "\n";
        if (!out) {
            reason = "cannot write " + config;
            return false;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string errors = directory_ + "/stderr.txt";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in the order they were added, so stdout is already the file when stderr is made
    // a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string arguments[] = {kProgram, "-d", "-c", config};
    char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(),
                    arguments[3].data(), nullptr};
    const int rc = ::posix_spawn(&pid_, kProgram, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself. After a failure pid_ has no defined value, so
    // it goes back to -1.
    if (rc != 0) {
        pid_ = -1;
        reason = std::string("posix_spawn: ") + std::strerror(rc);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The exit is checked before the connect, so that a proxy already gone does not count as
        // started because another process answers on the port. The status is the raw wait status:
        // on Linux exit code 1 reads as 256.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            reason = "tinyproxy exited at start with status " + std::to_string(status);
            return false;
        }
        if (try_connect(port_) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    reason = "tinyproxy did not accept on port " + std::to_string(port_) + " within 5 s";
    return false;
}

void TinyProxy::stop() {
    // Without this check kill() would get -1, which signals every process the user may signal.
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // 0 means the child still runs. SIGTERM gets 2 s to work, then SIGKILL ends the child and the
    // blocking waitpid() reaps it.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

}  // namespace lumo_test
