#include "server/retention.hpp"

#include <ctime>

namespace halvane::server {

Retention::Retention(Store& store, int days, std::function<void(const std::string&)> say)
    : store_(store), days_(days), say_(std::move(say)), thread_([this] { run(); }) {}

Retention::~Retention() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Retention::run() {
    do
        sweep();
    while (pause(kEvery));
}

void Retention::sweep() {
    const std::time_t cutoffTime = std::time(nullptr) - static_cast<std::time_t>(days_) * 86400;
    const std::string cutoff = utcTimestamp(cutoffTime);
    std::size_t total = 0;
    for (;;) {
        auto deleted = store_.deleteReportsBefore(cutoff, kBatch);
        if (!deleted) {
            say_("retention: " + deleted.error());
            break;
        }
        total += *deleted;
        // A short pause between batches lets waiting submissions commit first.
        if (*deleted < kBatch || !pause(std::chrono::milliseconds(20)))
            break;
    }
    if (total > 0)
        say_("retention: deleted " + std::to_string(total) + " reports created before " + cutoff);
}

bool Retention::pause(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, wait, [this] { return stopping_; });
    return !stopping_;
}

}  // namespace halvane::server
