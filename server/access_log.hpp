#pragma once
// One line per request: time, address, method, path, status, bytes, duration. Report tokens in
// paths are cut short (a log is no place for a key to someone's report) and bytes that a
// terminal or a log reader would act on are written as %XX.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "halvane/base/expected.hpp"

namespace halvane::server {

struct AccessEntry {
    std::chrono::system_clock::time_point at;
    boost::asio::ip::address peer;
    std::string method;  // "-" when no request was read
    std::string target;  // as sent, query included; "-" when none
    unsigned status = 0;
    std::size_t bytes = 0;  // of the body sent
    std::chrono::microseconds duration{0};
};

// "2026-12-14T00:50:00.123Z 127.0.0.1 GET /healthz 200 3 0.4ms"
std::string formatAccessLine(const AccessEntry& entry);
// The path as logged: no query, view tokens cut to their first 6 digits, at most 200 bytes.
std::string loggedPath(std::string_view target);

class AccessLog {
  public:
    // Standard error.
    AccessLog() = default;
    // Appends to FILE (created readable by this user only).
    static Expected<std::unique_ptr<AccessLog>, std::string> open(const std::string& file);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    void write(const AccessEntry& entry);

  private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;  // none: standard error
};

}  // namespace halvane::server
