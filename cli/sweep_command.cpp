// `halvane sweep [CIDR]`: the LAN ping sweep of the Wi-Fi interface's subnet, or of a range given
// (a /16 at most). The devices found, sorted by address (address, MAC address, vendor, host name,
// tab-separated, under a header on a terminal; MAC and vendor only for addresses on the link),
// progress on standard error while it runs (not with -q), then a last line with the count. Ctrl-C
// stops the sweep (status 130) and lists what it found.
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/parse.hpp"
#include "cli/terminal_text.hpp"
#include "halvane/lansweep/mm_lan_scanner.hpp"
#include "halvane/lansweep/network_calculator.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/sdk/deployment.hpp"

namespace halvane::cli {
namespace {

// What is not known is "-" in the table and null in JSON.
struct Found {
    std::uint32_t order = 0;
    std::string address;
    std::optional<std::string> mac, vendor, hostname;
};

std::string shown(const std::optional<std::string>& value) {
    return value ? terminalText(*value) : "-";
}

nlohmann::json jsonOf(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

// Collects the reports (they come on the main queue, one at a time) and shows progress.
class SweepPrinter : public MMLANScannerDelegate {
  public:
    SweepPrinter(bool terminal, bool quiet) : terminal_(terminal), quiet_(quiet) {}

    void lanScanDidFailedToScan() override {
        const std::string& interface = Deployment::current().wifiInterface;
        fail(interface.empty()
                 ? "no interface with an IPv4 default route; give --interface IF or a range"
                 : fmt::format("no IPv4 address on interface {}", interface));
    }
    void lanScanDidFailWithError(const Error& error) override {
        fail(describeIcmpOpenFailure(error.errorCode()));
    }
    void lanScanDidFindNewDevice(const MMDevice& device) override {
        std::lock_guard lock(mutex_);
        auto known = [](const std::string& text) {
            return text.empty() ? std::nullopt : std::optional<std::string>(text);
        };
        found_.push_back({parseIPv4(device.ipAddress).value_or(0), device.ipAddress,
                          device.macAddress, known(device.brand()), device.hostname});
    }
    void lanScanProgressPingedFrom(float pinged, std::int64_t overall) override {
        if (overall <= 0 || quiet_)
            return;
        // Whole addresses: a half-done one (pinged, MAC not looked up) does not count yet.
        const auto done = static_cast<std::int64_t>(pinged);
        const int percent = static_cast<int>(100 * done / overall);
        if (terminal_) {
            fmt::print(stderr, "\rswept {} of {} addresses ({}%)", done, overall, percent);
            shown_ = true;
        } else if (percent / 10 > lastDecile_) {
            // Off a terminal one line per tenth, not one per address.
            lastDecile_ = percent / 10;
            fmt::print(stderr, "swept {} of {} addresses ({}%)\n", done, overall, percent);
        }
    }
    void lanScanDidFinishScanningWithStatus(std::int32_t status) override {
        clearProgress();
        std::lock_guard lock(mutex_);
        status_ = status;
        done_.notify_all();
    }

    // The finish status, or none when the scan could not begin; `stopScan` on the first signal.
    std::optional<std::int32_t> wait(const sigset_t& signals, const std::function<void()>& stopScan,
                                     bool& interrupted) {
        while (true) {
            {
                std::unique_lock lock(mutex_);
                if (failed_ || status_)
                    return failed_ ? std::nullopt : status_;
            }
            const timespec tick{0, 100'000'000};
            if (sigtimedwait(&signals, nullptr, &tick) > 0 && !interrupted) {
                interrupted = true;
                stopScan();
            }
        }
    }
    std::vector<Found> found() const {
        std::lock_guard lock(mutex_);
        auto sorted = found_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Found& a, const Found& b) { return a.order < b.order; });
        return sorted;
    }
    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    void fail(std::string why) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
        failed_ = true;
    }
    void clearProgress() {
        if (terminal_ && shown_) {
            fmt::print(stderr, "\r\033[K");
            shown_ = false;
        }
    }

    bool terminal_;
    bool quiet_;
    bool shown_ = false;
    int lastDecile_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool failed_ = false;
    std::string failure_;
    std::vector<Found> found_;
    std::optional<std::int32_t> status_;
};

struct SweepOptions {
    CommonOptions common;
    std::string range;
    double timeout = 1.0;
    bool json = false;
    bool quiet = false;
};

int runSweep(const SweepOptions& options) {
    std::optional<std::vector<std::string>> addresses;
    if (!options.range.empty()) {
        auto subnet = parseSubnet(options.range);
        if (!subnet) {
            fmt::print(stderr, "halvane sweep: {}\n", subnet.error());
            return exitUsage;
        }
        if (subnet->prefix < 16) {
            fmt::print(stderr, "halvane sweep: {}: wider than a /16; sweep a part of it\n",
                       subnet->text());
            return exitUsage;
        }
        addresses = NetworkCalculator::getAllHostsForIPAndSubnet(formatIPv4(subnet->address),
                                                                 formatIPv4(subnet->mask));
        if (!addresses || addresses->empty()) {
            fmt::print(stderr, "halvane sweep: {}: no host address to sweep\n", subnet->text());
            return exitUsage;
        }
    }
    if (!applyCommonOptions("sweep", options.common) || !icmpSocketAvailable("sweep", AF_INET))
        return exitUsage;
    // Every request would fail alike (no interface, no route): one line says why, up front.
    if (addresses) {
        if (int error = routeError(addresses->front(), AF_INET, options.common.interface);
            error != 0) {
            fmt::print(stderr, "halvane sweep: {}: {}\n", options.range, std::strerror(error));
            return exitUsage;
        }
    }
    // Taken by sigtimedwait on this thread: every thread the library starts inherits the mask.
    const sigset_t signals = blockStopSignals();

    const bool terminal = isatty(STDOUT_FILENO) == 1;
    SweepPrinter printer(isatty(STDERR_FILENO) == 1, options.quiet);
    const Deployment deployment = Deployment::current();
    MMLANScanner scanner(&printer, deployment.vendorDictionary, deployment.wifiInterface);
    scanner.pingTimeout = std::chrono::milliseconds(static_cast<long>(options.timeout * 1000));
    scanner.addresses = std::move(addresses);
    // A range may lie beyond a router: whoever answers is listed, with a MAC only on the link.
    scanner.reportAnswering = true;
    scanner.start();
    bool interrupted = false;
    auto status = printer.wait(
        signals, [&scanner] { scanner.stop(); }, interrupted);
    if (!status) {
        fmt::print(stderr, "halvane sweep: {}\n", printer.failure());
        return exitUsage;
    }
    const auto found = printer.found();
    const bool completed = *status == MMLanScannerStatusFinished;
    if (options.json) {
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& d : found) {
            devices.push_back({{"address", d.address},
                               {"mac", jsonOf(d.mac)},
                               {"vendor", jsonOf(d.vendor)},
                               {"hostname", jsonOf(d.hostname)}});
        }
        fmt::print("{}\n", nlohmann::json{{"devices", devices}, {"completed", completed}}.dump(
                               -1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        if (terminal)
            fmt::print("ADDRESS\tMAC\tVENDOR\tHOSTNAME\n");
        for (const auto& d : found)
            fmt::print("{}\t{}\t{}\t{}\n", d.address, shown(d.mac), shown(d.vendor),
                       shown(d.hostname));
        fmt::print("{} device{}{}\n", found.size(), found.size() == 1 ? "" : "s",
                   completed ? "" : " (stopped before the end)");
    }
    std::fflush(stdout);
    if (interrupted)
        return exitInterrupted;
    return found.empty() ? exitNothingFound : exitSuccess;
}

CommandRegistration reg([](CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<SweepOptions>();
    auto* cmd = app.add_subcommand(
        "sweep", "ping every address of a subnet and list the devices found, sorted by address");
    cmd->add_option("CIDR", options->range,
                    "the range, ADDR/N up to a /16 (default: the interface's subnet, a /22 at "
                    "most around this device)");
    addCommonOptions(*cmd, options->common);
    cmd->add_option("-W", options->timeout, "seconds to wait for each echo reply (default 1)")
        ->check(CLI::Range(0.001, 60.0));
    // The earlier spelling, kept working but no longer shown.
    addHiddenAlias(*cmd, "--timeout", options->timeout, CLI::Range(0.001, 60.0));
    cmd->add_flag("-q", options->quiet, "no progress on standard error, only the devices");
    cmd->add_flag("--json", options->json,
                  "print one JSON document: devices (address, mac, vendor, hostname; null when "
                  "unknown), completed");
    addExamples(*cmd,
                "  halvane sweep\n"
                "  halvane sweep -q -W 0.3 --interface wlan0 192.168.1.0/24");
    cmd->callback([options, &exitStatus] { exitStatus = runSweep(*options); });
});

}  // namespace
}  // namespace halvane::cli
