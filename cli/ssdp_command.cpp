// `halvane ssdp`: one SSDP search; a line per answer (address, LOCATION, SERVER, ST, USN), and
// with --describe the UPnP description behind each distinct LOCATION.
#include <fmt/core.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "halvane/clients/network_layer.hpp"
#include "halvane/upnp/ssdp_device.hpp"
#include "halvane/upnp/ssdp_discovery.hpp"

namespace halvane::cli {
namespace {

struct SsdpOptions {
    CommonOptions common;
    double duration = 10;
    std::string target = "ssdp:all";
    int port = 1900;
    std::string address;
    bool describe = false;
};

// What devices send reaches a terminal: control characters (escape sequences, tabs that would
// shift the columns) are shown as \xNN.
std::string shownText(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string shownValue(const std::optional<std::string>& value) {
    return value ? shownText(*value) : "-";
}

class AnswerPrinter : public SSDPDiscoveryDelegate {
  public:
    void discoveryDidFindService(SSDPDiscovery&, const SSDPService& s) override {
        std::lock_guard lock(mutex_);
        fmt::print("{}\t{}\t{}\t{}\t{}\n", s.host, shownValue(s.location), shownValue(s.server),
                   shownValue(s.searchTarget), shownValue(s.uniqueServiceName));
        std::fflush(stdout);
        if (s.location && seen_.insert(*s.location).second)
            locations_.push_back(*s.location);
    }
    void discoveryDidFailWithError(SSDPDiscovery&, const std::error_code& error) override {
        end(error);
    }
    void discoveryDidFinish(SSDPDiscovery&) override { end(std::nullopt); }

    std::future<std::optional<std::error_code>> ended() { return ended_.get_future(); }
    std::vector<std::string> locations() const {
        std::lock_guard lock(mutex_);
        return locations_;
    }

  private:
    void end(std::optional<std::error_code> error) {
        std::lock_guard lock(mutex_);
        if (!hasEnded_)
            ended_.set_value(error);
        hasEnded_ = true;
    }

    mutable std::mutex mutex_;
    std::set<std::string> seen_;
    std::vector<std::string> locations_;
    std::promise<std::optional<std::error_code>> ended_;
    bool hasEnded_ = false;
};

std::string describeAnswer(const std::optional<std::string>& body,
                           const std::optional<HttpError>& error) {
    if (error)
        return "  error: " + shownText(error->message) + "\n";
    if (!body)
        return "  error: no description\n";
    auto decoded = decodeSSDPDeviceRoot(*body);
    if (!decoded)
        return "  error: " + describe(decoded.error()) + "\n";
    const SSDPDevice& d = decoded->device;
    return fmt::format(
        "  friendlyName: {}\n  manufacturer: {}\n  modelName: {}\n  modelNumber: {}\n"
        "  modelDescription: {}\n  deviceType: {}\n",
        shownText(d.friendlyName), shownText(d.manufacturer), shownText(d.modelName),
        shownValue(d.modelNumber), shownValue(d.modelDescription), shownText(d.deviceType));
}

// Fetches every location at once; prints them in order once all have answered or timed out.
void printDescriptions(const std::vector<std::string>& locations) {
    struct Results {
        std::mutex mutex;
        std::vector<std::optional<std::string>> texts;
        std::size_t pending;
        std::promise<void> done;
    };
    auto results = std::make_shared<Results>();
    results->texts.resize(locations.size());
    results->pending = locations.size();
    if (locations.empty())
        return;
    auto network = std::make_shared<NetworkLayer>();
    for (std::size_t i = 0; i < locations.size(); ++i) {
        network->request(
            Endpoint::url(locations[i]), {},
            [results, i](std::optional<std::string> body, std::optional<HttpError> error) {
                std::lock_guard lock(results->mutex);
                results->texts[i] = describeAnswer(body, error);
                if (--results->pending == 0)
                    results->done.set_value();
            });
    }
    // The layer's requests end after 10 seconds at the latest; this is only a backstop.
    results->done.get_future().wait_for(std::chrono::seconds(15));
    std::lock_guard lock(results->mutex);
    for (std::size_t i = 0; i < locations.size(); ++i) {
        fmt::print("{}\n{}", shownText(locations[i]),
                   results->texts[i].value_or("  error: no answer in time\n"));
    }
    std::fflush(stdout);
}

int runSsdp(const SsdpOptions& options) {
    if (!applyCommonOptions(options.common))
        return 2;
    AnswerPrinter printer;
    auto ended = printer.ended();
    SSDPDiscovery discovery;
    discovery.setDelegate(&printer);
    if (!options.address.empty()) {
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address_v4(options.address, ec);
        if (ec) {
            fmt::print(stderr, "halvane ssdp: --address: not an IPv4 address: {}\n",
                       options.address);
            return 2;
        }
        discovery.setDestination(
            boost::asio::ip::udp::endpoint(address, static_cast<unsigned short>(options.port)));
    }
    discovery.discoverService(options.duration, options.target, options.port);
    // The search stops itself after the duration; the margin only guards against a hang.
    auto limit = std::chrono::duration<double>(options.duration) + std::chrono::seconds(5);
    if (ended.wait_for(limit) != std::future_status::ready)
        discovery.stop();
    auto error = ended.get();
    discovery.setDelegate(nullptr);
    if (error) {
        fmt::print(stderr, "halvane ssdp: {}\n", error->message());
        return 1;
    }
    if (options.describe)
        printDescriptions(printer.locations());
    return 0;
}

CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static SsdpOptions options;
    auto* command = app.add_subcommand(
        "ssdp", "SSDP search: one line per answer (address, LOCATION, SERVER, ST, USN)");
    command->add_option("--duration", options.duration, "seconds to wait for answers")
        ->check(CLI::Range(0.0, 3600.0));
    command->add_option("--target", options.target, "search target (ST)");
    command->add_option("--port", options.port, "SSDP port")->check(CLI::Range(1, 65535));
    command->add_option("--address", options.address,
                        "send the search to this IPv4 host instead of 239.255.255.250");
    command->add_flag("--describe", options.describe,
                      "fetch and decode the UPnP description of each distinct LOCATION");
    addCommonOptions(*command, options.common);
    command->callback([&exitStatus] { exitStatus = runSsdp(options); });
});

}  // namespace
}  // namespace halvane::cli
