// What many tests share: the library's log lines captured while an object
// lives. handles.h, included here, has the owning handles.
#ifndef LUMO_TESTS_LOG_CAPTURE_H
#define LUMO_TESTS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumo/lumo_error.h"
#include "handles.h"

namespace lumo_test {

// The library's log lines while an instance lives (threads included; one
// instance at a time).
class LogCapture {
  public:
    using Line = std::pair<lumo_log_level_t, std::string>;
    using IsPaused = bool (*)();

    // Lines logged while is_paused() holds are not kept: keeping one
    // allocates, so a test that makes allocations fail passes
    // lumo_test::is_failure_armed.
    explicit LogCapture(IsPaused is_paused = nullptr) {
        std::lock_guard<std::mutex> hold(lock());
        lines().clear();
        paused() = is_paused;
        previous_ = lumo_log_set_handler(&LogCapture::handle);
    }
    ~LogCapture() { lumo_log_set_handler(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear() {
        std::lock_guard<std::mutex> hold(lock());
        lines().clear();
    }
    bool has(lumo_log_level_t level, const std::string& message) const {
        std::lock_guard<std::mutex> hold(lock());
        for (const auto& line : lines()) {
            if (line.first == level && line.second == message) return true;
        }
        return false;
    }
    // Lines at the level holding text.
    std::vector<std::string> containing(lumo_log_level_t level, const std::string& text) const {
        std::lock_guard<std::mutex> hold(lock());
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.first == level && line.second.find(text) != std::string::npos) {
                found.push_back(line.second);
            }
        }
        return found;
    }
    // Every line, with its level, in the order logged.
    std::vector<Line> all() const {
        std::lock_guard<std::mutex> hold(lock());
        return lines();
    }
    // The lines at the level, in the order logged.
    std::vector<std::string> lines_at(lumo_log_level_t level) const {
        std::lock_guard<std::mutex> hold(lock());
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.first == level) found.push_back(line.second);
        }
        return found;
    }
    int count(const std::string& message) const {
        std::lock_guard<std::mutex> hold(lock());
        int found = 0;
        for (const auto& line : lines()) found += line.second == message ? 1 : 0;
        return found;
    }
    int count_at(lumo_log_level_t level) const {
        std::lock_guard<std::mutex> hold(lock());
        int found = 0;
        for (const auto& line : lines()) found += line.first == level ? 1 : 0;
        return found;
    }

  private:
    static std::mutex& lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<Line>& lines() {
        static std::vector<Line> captured;
        return captured;
    }
    static IsPaused& paused() {
        static IsPaused is_paused = nullptr;
        return is_paused;
    }
    static void handle(lumo_log_level_t level, const char* message) {
        std::lock_guard<std::mutex> hold(lock());
        if (paused() && paused()()) return;
        lines().emplace_back(level, message);
    }

    lumo_log_handler_t previous_ = nullptr;
};

}  // namespace lumo_test

#endif
