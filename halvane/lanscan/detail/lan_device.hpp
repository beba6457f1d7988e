#pragma once
// The ping measurement of one device the LAN sweep found: a PingSeries of an echo request a
// second, ended early when the device has left, then a completion. Turned into the report's
// LocalDevice record when it is over.
//
// Threads: main queue. The series is started there, its reports and the completion come there;
// call stop() there too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/icmp/detail/ping_series.hpp"
#include "halvane/lansweep/mm_device.hpp"
#include "halvane/report/report.hpp"

namespace halvane {

class LANDevice : public PingSeriesObserver, public std::enable_shared_from_this<LANDevice> {
  public:
    using Completion = std::function<void(LANDevice& device)>;

    // From a found device; `numberOfPacketsToSend` is the run length (30; tests may lower it).
    // `wifiInterface`: the interface whose neighbour table neighbourFailed reads by default
    // (empty: that of the default route).
    explicit LANDevice(const MMDevice& device, int numberOfPacketsToSend = 30,
                       std::string wifiInterface = {});
    ~LANDevice() override;

    std::optional<std::string> deviceIP;
    std::string deviceName;  // the record's host name, or "Unknown"
    std::string deviceMac;   // the record's MAC address, or "XX:XX:XX:XX:XX:XX"
    std::optional<std::string> deviceBrand;
    // The measurement; none before it starts (or for a device without an address).
    std::shared_ptr<PingSeries> series;
    int numberOfPacketsToSend;
    Completion completion;
    // Between two sends.
    std::chrono::milliseconds sendInterval{1000};
    // Whether the kernel's neighbour entry for an address has failed (nobody answered its ARP
    // requests); asked only on a send failing with EHOSTUNREACH or an ICMP "host unreachable".
    // The neighbour table by default.
    std::function<bool(const std::string& ip)> neighbourFailed;

    // The owner's part, in one call: an IPv4 series for deviceIP with this device as its
    // observer, the completion, and the series started on the main queue. Main queue.
    void startPinging(Completion done);
    // The series startPinging() runs (not started).
    std::shared_ptr<PingSeries> makeSeries();
    // Ends the run: the series stops, the completion is called (once).
    void stop();

    // Requests counted so far, and replies still missing.
    int sentPacketCount() const { return series ? static_cast<int>(series->sentCount) : 0; }
    int dropedPacketCount() const {
        return series ? static_cast<int>(series->missingCount) : numberOfPacketsToSend;
    }
    // Replies kept so far.
    std::size_t replyCount() const { return series ? series->replies.size() : 0; }

    // The report's record of this measurement. `subscriberPhoneAddress` is this phone's own
    // IPv4 address as the Wi-Fi information step last recorded it (none: not recorded).
    LocalDevice localDevice(const std::optional<std::string>& subscriberPhoneAddress) const;

    // PingSeriesObserver
    void pingSeriesDidSend(PingSeries& series, std::uint16_t sequenceNumber, bool counted) override;
    void pingSeriesDidReceive(PingSeries& series, std::uint16_t sequenceNumber,
                              std::size_t size) override;
    bool pingSeriesShouldEndAfterSendError(PingSeries& series, const Error& error) override;
    bool pingSeriesShouldEndAfterUnexpectedPacket(PingSeries& series,
                                                  const std::vector<std::uint8_t>& packet) override;
    void pingSeriesDidEnd(PingSeries& series) override;

  private:
    bool hostLeft() const;
};

}  // namespace halvane
