#pragma once
// Reports older than the retention period are deleted by a thread of their own: a batch at a
// time, each in a short transaction, so submissions go on between batches. Once at start, then
// every few minutes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "server/store.hpp"

namespace halvane::server {

class Retention {
  public:
    // `say` receives one line per sweep that deleted something, and errors.
    Retention(Store& store, int days, std::function<void(const std::string&)> say);
    ~Retention();  // stops and joins
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    static constexpr std::size_t kBatch = 500;
    static constexpr std::chrono::minutes kEvery{5};

  private:
    void run();
    void sweep();
    // False once stopping.
    bool pause(std::chrono::milliseconds wait);

    Store& store_;
    const int days_;
    std::function<void(const std::string&)> say_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace halvane::server
