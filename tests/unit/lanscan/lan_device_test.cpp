// LANDevice's counting and its report record, driven through its series' engine reports with an
// engine that is never started (no packet leaves). The lab tests run it against real hosts.
#include "halvane/lanscan/detail/lan_device.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <memory>

using namespace halvane;

namespace {

MMDevice found(const char* ip, std::optional<std::string> name, std::optional<std::string> mac) {
    MMDevice d;
    d.ipAddress = ip;
    d.hostname = std::move(name);
    d.macAddress = std::move(mac);
    return d;
}

struct DeviceRun {
    using Clock = std::chrono::system_clock;

    explicit DeviceRun(int packets)
        : device(
              std::make_shared<LANDevice>(found("10.0.0.7", "nas", "AA:BB:CC:00:11:22"), packets)) {
        device->completion = [this](LANDevice&) { ++completions; };
        device->makeSeries();
        // The same series, on a clock the test moves: the engine knows no times of its own.
        PingSeries::Options options = device->series->options();
        options.clock = [this] { return now; };
        device->series = PingSeries::create("10.0.0.7", options, device);
    }
    void send(std::uint16_t sequence) {
        device->series->newSimplePingDidSendPacketSequenceNumber(engine, {}, sequence);
    }
    void reply(std::uint16_t sequence) {
        device->series->newSimplePingDidReceivePingResponsePacketSequenceNumber(engine, {0x00},
                                                                                sequence);
    }

    NewSimplePing engine{"10.0.0.7"};
    Clock::time_point now = Clock::now();
    std::shared_ptr<LANDevice> device;
    int completions = 0;
};

}  // namespace

TEST(LANDevice, CountsTheRunAndEndsOnTheSendAfterTheLast) {
    DeviceRun run(3);
    run.reply(0);  // before any counted send: not timed, not counted
    EXPECT_EQ(run.device->replyCount(), 0u);
    for (std::uint16_t seq = 0; seq < 3; ++seq) {
        run.send(seq);
        run.reply(seq);
    }
    EXPECT_EQ(run.device->sentPacketCount(), 3);
    EXPECT_EQ(run.device->replyCount(), 3u);
    EXPECT_EQ(run.device->dropedPacketCount(), 0);
    EXPECT_EQ(run.completions, 0);
    run.send(3);  // the fourth send ends the run
    EXPECT_EQ(run.completions, 1);
    run.device->stop();
    EXPECT_EQ(run.completions, 1);
    for (float value : run.device->localDevice(std::nullopt).pingValues)
        EXPECT_GE(value, 0.0f);
}

TEST(LANDevice, DroppedCountNeverGoesBelowZero) {
    DeviceRun run(2);
    run.send(0);
    for (int i = 0; i < 4; ++i)
        run.reply(0);  // duplicates count as replies, the dropped count stops at 0
    EXPECT_EQ(run.device->replyCount(), 4u);
    EXPECT_EQ(run.device->dropedPacketCount(), 0);
}

TEST(LANDevice, FailuresThatEndTheRun) {
    struct Case {
        const char* what;
        std::function<void(DeviceRun&)> event;
        bool ends;
        bool neighbourFailed = false;
    };
    auto unreachable = [](DeviceRun& r) {
        r.device->series->newSimplePingDidFailToSendPacketSequenceNumberError(
            r.engine, {}, 0, Error::posix(EHOSTUNREACH));
    };
    // The kernel's own ICMP destination unreachable with `code`, as the error queue hands it on.
    auto icmpUnreachable = [](std::uint8_t code) {
        return [code](DeviceRun& r) {
            const std::vector<std::uint8_t> datagram = {
                0x45, 0,    0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 1,  // IPv4, ICMP
                3,    code, 0, 0,  0, 0, 0, 0};
            r.device->series->newSimplePingDidReceiveUnexpectedPacket(r.engine, datagram);
        };
    };
    const std::vector<Case> cases = {
        {"host is down",
         [](DeviceRun& r) {
             r.device->series->newSimplePingDidFailToSendPacketSequenceNumberError(
                 r.engine, {}, 0, Error::posix(EHOSTDOWN));
         },
         true},
        {"another send error",
         [](DeviceRun& r) {
             r.device->series->newSimplePingDidFailToSendPacketSequenceNumberError(
                 r.engine, {}, 0, Error::posix(ENOBUFS));
         },
         false},
        {"the engine failed",
         [](DeviceRun& r) {
             r.device->series->newSimplePingDidFailWithError(r.engine, Error::posix(EACCES));
         },
         true},
        // Linux's "host is down": unreachable once the neighbour entry has failed.
        {"unreachable after the neighbour entry failed", unreachable, true, true},
        // An unreachable route, or another device's failure seen on a raw socket.
        {"unreachable while the neighbour entry stands", unreachable, false, false},
        {"ICMP host unreachable after the neighbour entry failed", icmpUnreachable(1), true, true},
        {"ICMP host unreachable while the neighbour entry stands", icmpUnreachable(1), false,
         false},
        {"ICMP port unreachable", icmpUnreachable(3), false, true},
    };
    for (const auto& c : cases) {
        DeviceRun run(30);
        std::vector<std::string> asked;
        run.device->neighbourFailed = [&](const std::string& ip) {
            asked.push_back(ip);
            return c.neighbourFailed;
        };
        c.event(run);
        if (!asked.empty()) {
            EXPECT_EQ(asked, std::vector<std::string>{"10.0.0.7"}) << c.what;
        }
        EXPECT_EQ(run.completions, c.ends ? 1 : 0) << c.what;
        // Nothing collected: the record says every packet was lost.
        EXPECT_EQ(run.device->localDevice(std::nullopt).packetsDropped, 30) << c.what;
    }
}

TEST(LANDevice, ReportRecord) {
    DeviceRun run(30);
    run.send(0);
    run.now += std::chrono::microseconds(12346);
    run.reply(0);
    auto record = run.device->localDevice(std::nullopt);
    EXPECT_EQ(record.deviceName, "nas");
    EXPECT_EQ(record.deviceIP, "10.0.0.7");
    EXPECT_EQ(record.deviceMacAddress, "AA:BB:CC:00:11:22");
    EXPECT_EQ(record.manufacturer, "Unknown");
    EXPECT_EQ(record.packetsDropped, 29);
    EXPECT_EQ(record.numPacketsSent, 30);
    // The record's rule: two decimals, read back as a float.
    EXPECT_EQ(record.pingValues, std::vector<float>{12.35f});

    struct Subscriber {
        std::optional<std::string> phone;
        bool isSubscriberPhone;
    };
    for (const auto& s :
         std::vector<Subscriber>{{"10.0.0.7", true}, {"10.0.0.8", false}, {std::nullopt, false}}) {
        EXPECT_EQ(run.device->localDevice(s.phone).isSubscriberPhone, s.isSubscriberPhone)
            << s.phone.value_or("none");
    }

    // The vendor the sweep found is the record's manufacturer.
    MMDevice branded = found("10.0.0.10", "printer", "B8:27:EB:00:00:01");
    branded.setBrand("Raspberry Pi Foundation");
    EXPECT_EQ(LANDevice(branded).localDevice(std::nullopt).manufacturer, "Raspberry Pi Foundation");

    LANDevice anonymous(found("10.0.0.9", std::nullopt, std::nullopt));
    EXPECT_EQ(anonymous.deviceName, "Unknown");
    EXPECT_EQ(anonymous.deviceMac, "XX:XX:XX:XX:XX:XX");
    EXPECT_FALSE(anonymous.deviceBrand.has_value());
    EXPECT_EQ(anonymous.dropedPacketCount(), 30);
    EXPECT_EQ(anonymous.localDevice(std::nullopt).packetsDropped, 30);
    EXPECT_EQ(anonymous.numberOfPacketsToSend, 30);
}
