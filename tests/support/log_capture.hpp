#pragma once
// Collects the library's log lines for the life of the object (every channel).
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvane/platform/log.hpp"

namespace halvane::test {

class LogCapture {
  public:
    LogCapture() {
        // The sink owns its storage: a line logged while this object goes away stays harmless.
        previous_ = log::setSink([state = state_](log::Channel, std::string_view text) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(text);
        });
    }
    ~LogCapture() { log::setSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    int count(const std::string& line) const {
        auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    bool contains(const std::string& line) const { return count(line) > 0; }
    bool containsPrefix(const std::string& prefix) const {
        auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    log::Sink previous_;
};

}  // namespace halvane::test
