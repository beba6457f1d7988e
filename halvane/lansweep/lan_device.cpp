#include "halvane/lansweep/lan_device.hpp"

#include <fmt/core.h>

#include <cerrno>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/icmp/detail/ping_milliseconds.hpp"
#include "halvane/lansweep/detail/mac_finder.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"

namespace halvane {

LANDevice::LANDevice(const MMDevice& device, int packets)
    : deviceIP(device.ipAddress),
      deviceName(device.hostname.value_or("Unknown")),
      deviceMac(device.macAddress.value_or("XX:XX:XX:XX:XX:XX")),
      deviceBrand(device.hasBrand() ? std::optional<std::string>(device.brand()) : std::nullopt),
      dropedPacketCount(packets),
      numberOfPacketsToSend(packets),
      neighbourFailed([](const std::string& ip) { return MacFinder::neighbourFailed(ip); }) {}

LANDevice::~LANDevice() {
    if (sendTimer)
        sendTimer->invalidate();
    if (pinger) {
        pinger->stop();
        // An owner that lets go of this device in its completion does so inside one of the
        // engine's own reports: the engine must outlive that report, so it goes afterwards.
        MainQueue::post([engine = std::shared_ptr<NewSimplePing>(std::move(pinger))] {});
    }
}

void LANDevice::startPinging(Completion done) {
    pinger = std::make_unique<NewSimplePing>(deviceIP.value_or(""));
    pinger->setAddressStyle(NewSimplePingAddressStyleICMPv4);
    pinger->setDelegate(std::weak_ptr<NewSimplePingDelegate>(shared_from_this()));
    completion = std::move(done);
    pinger->start();
}

void LANDevice::sendPing() {
    if (pinger)
        pinger->sendPingWithData(std::nullopt);
}

void LANDevice::stop() {
    log::debugOutput("stop");
    if (pinger)
        pinger->stop();
    if (sendTimer)
        sendTimer->invalidate();
    sendTimer.reset();
    auto done = std::move(completion);
    completion = nullptr;
    if (done)
        done(*this);
}

void LANDevice::newSimplePingDidStartWithAddress(NewSimplePing&, const SocketAddress&) {
    std::weak_ptr<LANDevice> weak = weak_from_this();
    MainQueue::post([weak] {
        if (auto self = weak.lock())
            self->sendPing();
    });
    sendTimer = Timer::scheduled(sendInterval, true, [weak] {
        if (auto self = weak.lock())
            self->sendPing();
    });
}

void LANDevice::newSimplePingDidSendPacketSequenceNumber(NewSimplePing&,
                                                         const std::vector<std::uint8_t>&,
                                                         std::uint16_t sequenceNumber) {
    log::debugOutput(fmt::format("#{} sent", sequenceNumber));
    log::standardOutput(fmt::format("Number of packets has been sent {} - should sent {}",
                                    sentPacketCount, numberOfPacketsToSend));
    if (sentPacketCount >= numberOfPacketsToSend) {
        // The send after the last counted one ends the run; its reply is not awaited.
        log::standardOutput("stop");
        stop();
        return;
    }
    log::standardOutput("contiune");
    ++sentPacketCount;
    dateReference = std::chrono::system_clock::now();
}

void LANDevice::newSimplePingDidReceivePingResponsePacketSequenceNumber(
    NewSimplePing& from, const std::vector<std::uint8_t>& packet, std::uint16_t sequenceNumber) {
    log::debugOutput(fmt::format("#{} received, size={}", sequenceNumber, packet.size()));
    if (!dateReference)
        return;
    // Each reply is timed from its own request, by the kernel's receive time: a reply that comes
    // after the next request went out would otherwise be timed from that later request and
    // report a time shorter than the real one.
    TimePoint sent = from.sendTimeForSequenceNumber(sequenceNumber).value_or(*dateReference);
    TimePoint received = from.lastReceiveTime().value_or(std::chrono::system_clock::now());
    double milliseconds = std::chrono::duration<double, std::milli>(received - sent).count();
    pingResult.push_back(reportedMilliseconds(milliseconds));
    if (dropedPacketCount >= 1)
        --dropedPacketCount;
}

void LANDevice::newSimplePingDidFailToSendPacketSequenceNumberError(
    NewSimplePing&, const std::vector<std::uint8_t>&, std::uint16_t, const Error& error) {
    // "Host is down": nothing will answer. Other send errors pass; the timer goes on.
    if (error.domain != Error::kPOSIXErrorDomain)
        return;
    if (error.code == EHOSTDOWN || (error.code == EHOSTUNREACH && hostLeft()))
        stop();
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
void LANDevice::newSimplePingDidReceiveUnexpectedPacket(NewSimplePing&,
                                                        const std::vector<std::uint8_t>& packet) {
    constexpr std::uint8_t kCodeHostUnreachable = 1;  // RFC 792
    std::size_t at = icmp::icmpOffsetInIPv4(packet, 8);
    if (at == icmp::kNotFound || packet[at] != icmp::kTypeDestinationUnreachable ||
        packet[at + 1] != kCodeHostUnreachable)
        return;
    if (hostLeft())
        stop();
}

void LANDevice::newSimplePingDidFailWithError(NewSimplePing&, const Error&) {
    stop();
}

float LANDevice::reportedMilliseconds(double milliseconds) {
    return reportedPingMilliseconds(milliseconds);
}

LocalDevice LANDevice::localDevice(const std::optional<std::string>& subscriberPhoneAddress) const {
    LocalDevice record;
    record.deviceName = deviceName;
    record.deviceIP = deviceIP;
    record.deviceMacAddress = deviceMac;
    // The sweep's vendor look-up, which the record used to drop for a fixed "Unknown".
    record.manufacturer = deviceBrand.value_or("Unknown");
    record.packetsDropped = dropedPacketCount;
    record.numPacketsSent = numberOfPacketsToSend;
    record.pingValues = pingResult;
    record.isSubscriberPhone =
        subscriberPhoneAddress.has_value() && deviceIP == subscriberPhoneAddress;
    return record;
}

}  // namespace halvane
