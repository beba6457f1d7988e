#include "halvane/lanscan/detail/lan_device.hpp"

#include <fmt/core.h>

#include <cerrno>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/lansweep/detail/mac_finder.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/report/round_trip_time.hpp"

namespace halvane {

LANDevice::LANDevice(const MMDevice& device, int packets, std::string wifiInterface)
    : deviceIP(device.ipAddress),
      deviceName(device.hostname.value_or("Unknown")),
      deviceMac(device.macAddress.value_or("XX:XX:XX:XX:XX:XX")),
      deviceBrand(device.hasBrand() ? std::optional<std::string>(device.brand()) : std::nullopt),
      numberOfPacketsToSend(packets),
      neighbourFailed([wifiInterface = std::move(wifiInterface)](const std::string& ip) {
          return MacFinder::neighbourFailed(ip, wifiInterface);
      }) {}

LANDevice::~LANDevice() {
    if (series)
        series->stop();
}

std::shared_ptr<PingSeries> LANDevice::makeSeries() {
    PingSeries::Options options;
    options.count = numberOfPacketsToSend;
    options.interval = sendInterval;
    options.addressStyle = NewSimplePingAddressStyleICMPv4;
    series = PingSeries::create(deviceIP.value_or(""), std::move(options), weak_from_this());
    return series;
}

void LANDevice::startPinging(Completion done) {
    makeSeries();
    completion = std::move(done);
    series->start();
}

void LANDevice::stop() {
    log::debugOutput("stop");
    if (series)
        series->stop();
    auto done = std::move(completion);
    completion = nullptr;
    if (done)
        done(*this);
}

void LANDevice::pingSeriesDidSend(PingSeries& from, std::uint16_t sequenceNumber, bool counted) {
    log::debugOutput(fmt::format("#{} sent", sequenceNumber));
    // The log text is quoted as the scan has always written it, misspelling included.
    log::standardOutput(fmt::format("Number of packets has been sent {} - should sent {}",
                                    from.sentCount, numberOfPacketsToSend));
    // The send after the last counted one ends the run; its reply is not awaited.
    // The log text is quoted as the scan has always written it, misspelling included.
    log::standardOutput(counted ? "contiune" : "stop");
}

void LANDevice::pingSeriesDidReceive(PingSeries&, std::uint16_t sequenceNumber, std::size_t size) {
    log::debugOutput(fmt::format("#{} received, size={}", sequenceNumber, size));
}

void LANDevice::pingSeriesDidEnd(PingSeries&) {
    stop();
}

bool LANDevice::pingSeriesShouldEndAfterSendError(PingSeries&, const Error& error) {
    // "Host is down": nothing will answer. Other send errors pass; the timer goes on.
    if (error.domain != Error::kPOSIXErrorDomain)
        return false;
    return error.code == EHOSTDOWN || (error.code == EHOSTUNREACH && hostLeft());
}

// Linux says EHOSTUNREACH where BSD says EHOSTDOWN: when ARP resolution fails the kernel sends
// itself an ICMP host unreachable for the queued request, which the socket keeps as its pending
// error and hands to the next send. The same errno also comes from an unreachable route, and on
// raw sockets from another device's failure (every raw ICMP socket sees that ICMP), so only a
// FAILED neighbour entry for this device's own address counts as the device having left.
bool LANDevice::hostLeft() const {
    return deviceIP && neighbourFailed && neighbourFailed(*deviceIP);
}

// The same failure usually comes first as the ICMP message itself: the socket reads its error
// queue (IP_RECVERR) as soon as the error arrives, which also clears the error a later send
// would have returned.
bool LANDevice::pingSeriesShouldEndAfterUnexpectedPacket(PingSeries&,
                                                         const std::vector<std::uint8_t>& packet) {
    constexpr std::uint8_t kCodeHostUnreachable = 1;  // RFC 792
    std::size_t at = icmp::icmpOffsetInIPv4(packet, 8);
    if (at == icmp::kNotFound || packet[at] != icmp::kTypeDestinationUnreachable ||
        packet[at + 1] != kCodeHostUnreachable)
        return false;
    return hostLeft();
}

LocalDevice LANDevice::localDevice(const std::optional<std::string>& subscriberPhoneAddress) const {
    LocalDevice record;
    record.deviceName = deviceName;
    record.deviceIP = deviceIP;
    record.deviceMacAddress = deviceMac;
    // The sweep's vendor look-up, which the record used to drop for a fixed "Unknown".
    record.manufacturer = deviceBrand.value_or("Unknown");
    record.packetsDropped = dropedPacketCount();
    record.numPacketsSent = numberOfPacketsToSend;
    if (series)
        record.pingValues = reportedPingMilliseconds(series->roundTrips());
    record.isSubscriberPhone =
        subscriberPhoneAddress.has_value() && deviceIP == subscriberPhoneAddress;
    return record;
}

}  // namespace halvane
