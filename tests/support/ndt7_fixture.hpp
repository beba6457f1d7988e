#pragma once
// The local ndt7 server and Locate stand-in (ndt7_server.py, run by Debian's /usr/bin/python3)
// as a test fixture: started on loopback, its ports and events read from its standard output,
// stopped with the fixture.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvane/device/ndt7_settings.hpp"

namespace halvane::test {

class Ndt7ServerFixture {
  public:
    struct Options {
        std::string host = "127.0.0.1";
        double downloadSeconds = 1.5;
        double uploadLimitSeconds = 13.0;
    };

    // One server for the whole test program, started on first use with the default options;
    // check startError() before using it.
    static Ndt7ServerFixture& shared();
    const std::string& startError() const { return startError_; }

    Ndt7ServerFixture() = default;
    ~Ndt7ServerFixture();
    Ndt7ServerFixture(const Ndt7ServerFixture&) = delete;
    Ndt7ServerFixture& operator=(const Ndt7ServerFixture&) = delete;

    // Starts the server and waits (at most `deadline`) for its ready line; false with a reason.
    bool start(const Options& options, std::string* error,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));
    void stop();

    // "http://HOST:PORT/<scenario>" (https with the fixture's certificate when `tls`).
    std::string locateBase(std::string_view scenario, bool tls = false) const;
    // A test URL of a server kind ("normal", "stall", ...), with the access token.
    std::string testUrl(std::string_view kind, std::string_view scheme,
                        std::string_view test) const;
    // Settings for a short ws:// run through the Locate scenario: 1.5 s upload, 6 s per
    // direction, the given I/O time-out.
    Ndt7Settings shortSettings(std::string_view scenario,
                               std::chrono::milliseconds ioTimeout) const;
    std::string caFile() const;

    std::vector<nlohmann::json> events() const;
    // The first event (in arrival order) for which `match` holds, waiting at most `deadline`.
    std::optional<nlohmann::json> waitForEvent(
        const std::function<bool(const nlohmann::json&)>& match,
        std::chrono::milliseconds deadline) const;
    void clearEvents();

  private:
    void readLoop();

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string dir_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<nlohmann::json> ready_;
    bool ended_ = false;
    std::vector<nlohmann::json> events_;
    std::string startError_;
};

}  // namespace halvane::test
