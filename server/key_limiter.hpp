#pragma once
// How much one API key may submit: a number of submissions a minute and a number of bytes a day,
// each a bucket that fills at that rate and holds one period's worth (a burst is allowed, a
// stream is not). Kept in memory by each instance.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace halvane::server {

struct KeyLimits {
    double submissionsPerMinute = 600;                  // 0: no limit
    std::uint64_t bytesPerDay = 1024ull * 1024 * 1024;  // 0: no limit
};

class KeyLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit KeyLimiter(KeyLimits limits) : limits_(limits) {}

    // Counts one submission of `bytes` for the key and returns none when it is within the
    // limits; otherwise nothing is counted and the answer is how long until it would be.
    std::optional<std::chrono::seconds> take(std::int64_t key, std::uint64_t bytes,
                                             Clock::time_point now);
    // Bytes learnt only once the body has arrived (a body without a Content-Length).
    void addBytes(std::int64_t key, std::uint64_t bytes, Clock::time_point now);

  private:
    struct Bucket {
        double submissions = 0;
        double bytes = 0;
        Clock::time_point at;
    };
    Bucket& refill(std::int64_t key, Clock::time_point now);

    KeyLimits limits_;
    std::mutex mutex_;
    std::unordered_map<std::int64_t, Bucket> buckets_;
};

}  // namespace halvane::server
