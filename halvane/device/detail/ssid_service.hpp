#pragma once
// The last step of a scan: the Wi-Fi network the device is joined to (SSID, BSSID) and its own
// IPv4 address, handed over as the record's one `SSID` entry a second after the start.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/device/ssid_service_delegate.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {

struct SSIDInfo {
    std::string bssid;  // "Not Found" when unknown
    std::string ssid;   // "Not Found" when unknown
    std::optional<std::string> ipAddress;

    // As the console shows it.
    std::string description() const;
};

struct SSIDServiceOptions {
    // The interface in the Wi-Fi role (the deployment's); empty: that of the IPv4 default route
    // at start().
    std::string wifiInterface;
    // Interfaces in the role the phone's cellular interfaces play: after the Wi-Fi interface,
    // their IPv4 addresses are taken too (the last one listed by the system wins).
    std::vector<std::string> cellularInterfaces{"wwan0", "wwan1", "wwan2", "wwan3"};
    std::chrono::milliseconds finishDelay{1000};
};

class SSIDService : public Service<SSIDServiceDelegate> {
  public:
    using Options = SSIDServiceOptions;

    explicit SSIDService(Options options = {});
    ~SSIDService() override;

    // Main queue. Reads the network and the address at once; the end (ssidServiceDidFinish with
    // the entry) follows `finishDelay` after the start.
    void start(const StepInputs& inputs) override;
    // Drops a finish step still pending: no notification after stop.
    void stop() override;

    // What the last start read; none before the first. Main queue only.
    const std::optional<SSIDInfo>& info() const { return info_; }

  private:
    void finish();

    const Options options_;
    std::shared_ptr<Timer> finishTimer_;
    std::optional<SSIDInfo> info_;
};

}  // namespace halvane
