// `halvane sweep`: the LAN ping sweep of the Wi-Fi interface's subnet. One line per device
// found (address, MAC address, vendor, host name, tab-separated), progress on standard error
// while it runs, the finish status at the end. Ctrl-C stops the sweep (status 1).
#include <fmt/core.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/command.hpp"
#include "halvane/lansweep/mm_lan_scanner.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/sdk/deployment.hpp"

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int) {
    interrupted = 1;
}

std::string orDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// Prints as the reports come (they come on the main queue, one at a time).
class SweepPrinter : public halvane::MMLANScannerDelegate {
  public:
    explicit SweepPrinter(bool terminal) : terminal_(terminal) {}

    void lanScanDidFailedToScan() override { fail("no IPv4 address on the Wi-Fi interface"); }
    void lanScanDidFailWithError(const halvane::Error& error) override {
        fail(halvane::describeIcmpOpenFailure(error.code));
    }
    void lanScanDidFindNewDevice(const halvane::MMDevice& device) override {
        clearProgress();
        fmt::print("{}\t{}\t{}\t{}\n", device.ipAddress, device.macAddressLabel(),
                   orDash(device.brand()), device.hostname.value_or("-"));
        std::fflush(stdout);
        ++devices_;
    }
    void lanScanProgressPingedFrom(float pinged, std::int64_t overall) override {
        if (overall <= 0)
            return;
        int percent = static_cast<int>(100.0f * pinged / static_cast<float>(overall));
        if (terminal_) {
            fmt::print(stderr, "\rswept {:.1f} of {} addresses ({}%)", pinged, overall, percent);
            shown_ = true;
        } else if (percent / 10 > lastDecile_) {
            // Off a terminal one line per tenth, not one per address.
            lastDecile_ = percent / 10;
            fmt::print(stderr, "swept {:.1f} of {} addresses ({}%)\n", pinged, overall, percent);
        }
    }
    void lanScanDidFinishScanningWithStatus(std::int32_t status) override {
        clearProgress();
        std::lock_guard lock(mutex_);
        status_ = status;
        done_.notify_all();
    }

    // The finish status, or none when the scan could not begin; polls `stop` while waiting.
    std::optional<std::int32_t> wait(const std::function<void()>& stopScan) {
        std::unique_lock lock(mutex_);
        bool stopping = false;
        while (!failed_ && !status_) {
            done_.wait_for(lock, std::chrono::milliseconds(100));
            if (interrupted && !stopping) {
                stopping = true;
                lock.unlock();
                stopScan();
                lock.lock();
            }
        }
        return failed_ ? std::nullopt : status_;
    }
    int devices() const { return devices_; }
    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    void fail(std::string why) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
        failed_ = true;
        done_.notify_all();
    }
    void clearProgress() {
        if (terminal_ && shown_) {
            fmt::print(stderr, "\r\033[K");
            shown_ = false;
        }
    }

    bool terminal_;
    bool shown_ = false;
    int lastDecile_ = -1;
    std::atomic<int> devices_{0};
    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool failed_ = false;
    std::string failure_;
    std::optional<std::int32_t> status_;
};

struct SweepOptions {
    halvane::cli::CommonOptions common;
    int timeoutMs = 1000;
};

halvane::cli::CommandRegistration reg([](CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<SweepOptions>();
    auto* cmd = app.add_subcommand(
        "sweep", "ping every address of the Wi-Fi interface's subnet; list the devices found");
    halvane::cli::addCommonOptions(*cmd, options->common);
    cmd->add_option("--timeout", options->timeoutMs, "wait for each echo reply, in ms")
        ->check(CLI::Range(1, 60000));
    cmd->callback([options, &exitStatus] {
        if (!halvane::cli::applyCommonOptions(options->common) ||
            !halvane::cli::icmpSocketAvailable("sweep", AF_INET)) {
            exitStatus = 2;
            return;
        }
        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        SweepPrinter printer(isatty(STDERR_FILENO) == 1);
        halvane::MMLANScanner scanner(&printer, halvane::Deployment::current().vendorDictionary);
        scanner.pingTimeout = std::chrono::milliseconds(options->timeoutMs);
        scanner.start();
        auto status = printer.wait([&scanner] { scanner.stop(); });
        if (!status) {
            fmt::print(stderr, "halvane sweep: {}\n", printer.failure());
            exitStatus = 1;
            return;
        }
        fmt::print("finished with status {} ({}), {} devices\n", *status,
                   *status == halvane::MMLanScannerStatusFinished ? "completed" : "stopped",
                   printer.devices());
        exitStatus = *status == halvane::MMLanScannerStatusFinished ? 0 : 1;
    });
});

}  // namespace
