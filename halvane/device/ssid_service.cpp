#include "halvane/device/detail/ssid_service.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "halvane/lansweep/detail/lan_properties.hpp"
#include "halvane/lansweep/detail/wifi_network.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"

namespace halvane {
namespace {

constexpr const char* kNotFound = "Not Found";

SSIDInfo readNetwork(const std::optional<std::string>& wifi) {
    // Without a Wi-Fi interface there is nothing to ask: both names stay unknown.
    WifiNetwork network;
    if (wifi)
        network = WifiNetworkReader::current(*wifi);
    return SSIDInfo{network.bssid.value_or(kNotFound), network.ssid.value_or(kNotFound),
                    std::nullopt};
}

// The IPv4 address of the Wi-Fi or a cellular-role interface; the last listed entry wins.
std::optional<std::string> deviceAddress(const std::vector<std::string>& names) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> address;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_name == nullptr)
            continue;
        if (std::find(names.begin(), names.end(), entry->ifa_name) == names.end())
            continue;
        log::standardOutput(entry->ifa_name);
        std::array<char, 1025> host{};
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host.data(), host.size(), nullptr, 0,
                        NI_NUMERICHOST) != 0 ||
            host[0] == '\0')
            continue;
        address = std::string(host.data());
    }
    freeifaddrs(list);
    return address;
}

}  // namespace

std::string SSIDInfo::description() const {
    return "SSIDInfo(bssid: \"" + bssid + "\", ssid: \"" + ssid +
           "\", ipAddress: " + (ipAddress ? "\"" + *ipAddress + "\"" : std::string("nil")) + ")";
}

SSIDService::SSIDService(Options options) : options_(std::move(options)) {}

SSIDService::~SSIDService() {
    // The timer runs on the main queue; invalidated there, its action can no longer run.
    MainQueue::sync([this] { stop(); });
}

void SSIDService::start(const StepInputs&) {
    const auto started = std::chrono::steady_clock::now();

    auto wifi = LANProperties::wifiInterface(options_.wifiInterface);
    auto& info = info_;
    info = readNetwork(wifi);

    std::vector<std::string> names;
    if (wifi)
        names.push_back(*wifi);
    names.insert(names.end(), options_.cellularInterfaces.begin(),
                 options_.cellularInterfaces.end());
    info->ipAddress = deviceAddress(names);
    log::standardOutput(info->description());

    // A second after the start, however long the reads above took.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    auto delay = std::max(options_.finishDelay - elapsed, std::chrono::milliseconds::zero());
    finishTimer_ = Timer::scheduled(delay, false, [this] { finish(); });
}

void SSIDService::stop() {
    if (finishTimer_)
        finishTimer_->invalidate();
    finishTimer_.reset();
}

void SSIDService::finish() {
    finishTimer_.reset();
    std::vector<SSID> ssids;
    if (info_ && info_->ipAddress)
        ssids.push_back(SSID{info_->ssid, *info_->ipAddress, info_->bssid});
    if (delegate_ != nullptr)
        delegate_->ssidServiceDidFinish(std::move(ssids));
}

}  // namespace halvane
