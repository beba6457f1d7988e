#include "server/key_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace halvane::server {
namespace {

constexpr double kDay = 86400;
// A body larger than a whole day's quota never fits: it is told to come back in a day.
constexpr double kLongestWait = kDay;

}  // namespace

KeyLimiter::Bucket& KeyLimiter::refill(std::int64_t key, Clock::time_point now) {
    auto [it, fresh] = buckets_.try_emplace(key);
    Bucket& b = it->second;
    if (fresh) {
        b.submissions = limits_.submissionsPerMinute;
        b.bytes = static_cast<double>(limits_.bytesPerDay);
        b.at = now;
        return b;
    }
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.at).count());
    b.submissions = std::min(limits_.submissionsPerMinute,
                             b.submissions + elapsed * limits_.submissionsPerMinute / 60);
    const double dayBytes = static_cast<double>(limits_.bytesPerDay);
    b.bytes = std::min(dayBytes, b.bytes + elapsed * dayBytes / kDay);
    b.at = std::max(b.at, now);
    return b;
}

std::optional<std::chrono::seconds> KeyLimiter::take(std::int64_t key, std::uint64_t bytes,
                                                     Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Bucket& b = refill(key, now);
    double delay = 0;
    const double perMinute = limits_.submissionsPerMinute;
    if (perMinute > 0 && b.submissions < 1)
        delay = std::max(delay, (1 - b.submissions) * 60 / perMinute);
    const double dayBytes = static_cast<double>(limits_.bytesPerDay);
    const double want = static_cast<double>(bytes);
    if (dayBytes > 0 && b.bytes < want) {
        delay =
            std::max(delay, want > dayBytes ? kLongestWait : (want - b.bytes) * kDay / dayBytes);
    }
    if (delay > 0) {
        auto whole = static_cast<long>(std::ceil(std::min(delay, kLongestWait)));
        return std::chrono::seconds(std::max(1L, whole));
    }
    if (perMinute > 0)
        b.submissions -= 1;
    if (dayBytes > 0)
        b.bytes -= want;
    return std::nullopt;
}

void KeyLimiter::addBytes(std::int64_t key, std::uint64_t bytes, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Bucket& b = refill(key, now);
    if (limits_.bytesPerDay > 0)
        b.bytes -= static_cast<double>(bytes);
}

}  // namespace halvane::server
