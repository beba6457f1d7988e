#pragma once
// The ping measurement of one device the LAN sweep found: an echo request a second, the
// round-trip times of the replies and the count of the missing ones, then a completion. Turned
// into the report's LocalDevice record when it is over.
//
// Threads: main queue. The pinger is started there, its reports, the send timer and the
// completion come there; call stop() there too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/lansweep/mm_device.hpp"
#include "halvane/platform/timer.hpp"
#include "halvane/report/report.hpp"

namespace halvane {

class LANDevice : public NewSimplePingDelegate, public std::enable_shared_from_this<LANDevice> {
  public:
    using Completion = std::function<void(LANDevice& device)>;
    using TimePoint = std::chrono::system_clock::time_point;

    // From a found device; `numberOfPacketsToSend` is the run length (30; tests may lower it).
    explicit LANDevice(const MMDevice& device, int numberOfPacketsToSend = 30);
    ~LANDevice() override;

    std::optional<std::string> deviceIP;
    std::string deviceName;  // the record's host name, or "Unknown"
    std::string deviceMac;   // the record's MAC address, or "XX:XX:XX:XX:XX:XX"
    std::optional<std::string> deviceBrand;
    std::vector<float> pingResult;  // milliseconds, in arrival order
    std::unique_ptr<NewSimplePing> pinger;
    std::shared_ptr<Timer> sendTimer;
    std::optional<TimePoint> dateReference;  // the most recent counted send
    int sentPacketCount = 0;
    int dropedPacketCount;  // numberOfPacketsToSend minus the replies, not below 0
    int numberOfPacketsToSend;
    Completion completion;
    // Between two sends.
    std::chrono::milliseconds sendInterval{1000};
    // Whether the kernel's neighbour entry for an address has failed (nobody answered its ARP
    // requests); asked only on a send failing with EHOSTUNREACH or an ICMP "host unreachable".
    // The neighbour table by default.
    std::function<bool(const std::string& ip)> neighbourFailed;

    // The owner's part, in one call: an IPv4 NewSimplePing for deviceIP with this device as its
    // delegate, the completion, and the pinger started on the main queue. Main queue.
    void startPinging(Completion done);
    // One echo request with the default payload (the send timer's action).
    void sendPing();
    // Ends the run: the pinger stops, the timer goes, the completion is called (once).
    void stop();

    // The report's record of this measurement. `subscriberPhoneAddress` is this phone's own
    // IPv4 address as the Wi-Fi information step last recorded it (none: not recorded).
    LocalDevice localDevice(const std::optional<std::string>& subscriberPhoneAddress) const;

    // NewSimplePingDelegate
    void newSimplePingDidStartWithAddress(NewSimplePing& pinger,
                                          const SocketAddress& address) override;
    void newSimplePingDidFailWithError(NewSimplePing& pinger, const Error& error) override;
    void newSimplePingDidSendPacketSequenceNumber(NewSimplePing& pinger,
                                                  const std::vector<std::uint8_t>& packet,
                                                  std::uint16_t sequenceNumber) override;
    void newSimplePingDidFailToSendPacketSequenceNumberError(
        NewSimplePing& pinger, const std::vector<std::uint8_t>& packet,
        std::uint16_t sequenceNumber, const Error& error) override;
    void newSimplePingDidReceivePingResponsePacketSequenceNumber(
        NewSimplePing& pinger, const std::vector<std::uint8_t>& packet,
        std::uint16_t sequenceNumber) override;
    void newSimplePingDidReceiveUnexpectedPacket(NewSimplePing& pinger,
                                                 const std::vector<std::uint8_t>& packet) override;

    // A round-trip time as the report keeps it: formatted "%.02f" and read back as a 32-bit
    // float (0 when the text does not read back).
    static float reportedMilliseconds(double milliseconds);

  private:
    bool hostLeft() const;
};

}  // namespace halvane
