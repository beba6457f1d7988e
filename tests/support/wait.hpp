#pragma once
// Waiting helpers for tests: every wait has a deadline so a broken path fails instead of hanging.
#include <chrono>
#include <functional>
#include <thread>

namespace halvane::test {

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace halvane::test
