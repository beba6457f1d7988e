// The LAN discovery step over hand-driven engines: what the merged list holds, in which order and
// under which names, and that every way a run can end reports once (or, after stop, never).
#include "halvane/lanscan/detail/lan_scan_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "halvane/platform/main_queue.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using Names = std::map<std::string, std::string>;
using Result = TcpPresenceScanner::Result;

namespace {

class Delegate : public LanScanServiceDelegate {
  public:
    void lanScanServiceDidFinish(std::vector<LocalDevice> devices) override {
        std::lock_guard lock(mutex);
        lists.push_back(std::move(devices));
    }
    std::vector<std::vector<LocalDevice>> calls() {
        std::lock_guard lock(mutex);
        return lists;
    }
    std::mutex mutex;
    std::vector<std::vector<LocalDevice>> lists;
};

// Everything the fake engines saw and hold; main queue unless said otherwise.
struct Engines {
    struct FakeSweep : LanScanService::Sweep {
        FakeSweep(Engines& e, MMLANScannerDelegate& d) : engines(e), delegate(&d) {}
        ~FakeSweep() override { engines.liveSweep = nullptr; }
        void start() override {
            ++engines.sweepStarts;
            if (engines.failInsideStart)
                delegate->lanScanDidFailedToScan();
            if (engines.socketErrorInsideStart != 0)
                delegate->lanScanDidFailWithError(Error::posix(engines.socketErrorInsideStart));
        }
        void stop() override { ++engines.sweepStops; }
        Engines& engines;
        MMLANScannerDelegate* delegate;
    };

    LanScanService::Engines make() {
        LanScanService::Engines e;
        e.makeSweep = [this](MMLANScannerDelegate& delegate) {
            auto sweep = std::make_unique<FakeSweep>(*this, delegate);
            liveSweep = sweep.get();
            return sweep;
        };
        e.startPinging = [this](LANDevice& device, LANDevice::Completion done) {
            device.completion = std::move(done);
            pinged.push_back(device.shared_from_this());
        };
        e.tcpScan = [this](std::set<std::string> excluding, TcpPresenceScanner::Completion done) {
            tcpExcluding = std::move(excluding);
            tcpDone = std::move(done);
        };
        e.mdnsBrowse = [this](double timeout, MDNSBrowser::Completion done) {
            mdnsTimeout = timeout;
            mdnsDone = std::move(done);
        };
        return e;
    }

    bool failInsideStart = false;
    int socketErrorInsideStart = 0;  // the sweep cannot open its ICMP socket
    int sweepStarts = 0;
    int sweepStops = 0;
    FakeSweep* liveSweep = nullptr;
    std::vector<std::shared_ptr<LANDevice>> pinged;
    std::optional<std::set<std::string>> tcpExcluding;
    TcpPresenceScanner::Completion tcpDone;
    double mdnsTimeout = 0;
    MDNSBrowser::Completion mdnsDone;
};

MMDevice found(const std::string& ip, std::optional<std::string> hostname = std::nullopt,
               std::optional<std::string> mac = std::nullopt) {
    MMDevice d;
    d.ipAddress = ip;
    d.hostname = std::move(hostname);
    d.macAddress = std::move(mac);
    return d;
}

LocalDevice record(std::string name, std::string ip, std::string mac, std::int64_t dropped,
                   std::int64_t sent, std::vector<float> pings, bool phone = false) {
    LocalDevice r;
    r.deviceName = std::move(name);
    r.deviceIP = std::move(ip);
    r.deviceMacAddress = std::move(mac);
    r.manufacturer = "Unknown";
    r.packetsDropped = dropped;
    r.numPacketsSent = sent;
    r.pingValues = std::move(pings);
    r.isSubscriberPhone = phone;
    return r;
}

LocalDevice tcpRecord(std::string name, std::string ip, float ping) {
    return record(std::move(name), std::move(ip), "XX:XX:XX:XX:XX:XX", 0, 1, {ping});
}

class LanScanServiceTest : public testing::Test {
  protected:
    void SetUp() override { build(30.0); }
    // A service on the fake engines; `phone` as this phone's address.
    void build(double overallTimeout, std::optional<std::string> phone = std::nullopt) {
        if (service)
            onMain([&] { service.reset(); });
        LanScanService::Options options;
        options.packetsPerDevice = 3;
        options.pingInterval = 50ms;
        options.overallTimeout = overallTimeout;
        if (phone)
            options.subscriberPhoneAddress = [phone] { return phone; };
        service = std::make_unique<LanScanService>(options, engines.make());
        onMain([&] { service->setDelegate(&delegate); });
    }
    void TearDown() override {
        onMain([&] { service.reset(); });
    }
    static void onMain(const std::function<void()>& fn) { MainQueue::sync(fn); }
    static void settle() {
        // Two rounds: what the first posted may post again.
        for (int i = 0; i < 3; ++i)
            MainQueue::sync([] {});
    }

    void startRun() {
        onMain([&] { service->start({}); });
    }
    void sweepFinds(const std::vector<MMDevice>& devices, std::int32_t status) {
        onMain([&] {
            ASSERT_NE(engines.liveSweep, nullptr);
            for (const auto& d : devices)
                engines.liveSweep->delegate->lanScanDidFindNewDevice(d);
            engines.liveSweep->delegate->lanScanDidFinishScanningWithStatus(status);
        });
        settle();
    }
    // What a device's series would hold after these replies (times in ms).
    static void giveReplies(LANDevice& device, const std::vector<float>& replies) {
        if (!device.series)
            device.makeSeries();
        const auto sent = std::chrono::system_clock::now();
        device.series->replies.clear();
        for (float ms : replies) {
            auto rtt = std::chrono::round<std::chrono::nanoseconds>(
                std::chrono::duration<double, std::milli>(ms));
            device.series->replies.push_back({0, sent, sent + rtt});
        }
        device.series->missingCount =
            device.numberOfPacketsToSend - static_cast<std::int64_t>(replies.size());
    }
    // The measurement of `ip` ends with these replies (times in ms) out of packetsPerDevice.
    void measured(const std::string& ip, std::vector<float> replies) {
        onMain([&] {
            for (const auto& device : engines.pinged) {
                if (device->deviceIP != ip)
                    continue;
                giveReplies(*device, replies);
                device->stop();
                return;
            }
            ADD_FAILURE() << "no pinger for " << ip;
        });
    }
    // The TCP sweep's completion comes from a pool thread.
    void tcpDelivers(std::vector<Result> results) {
        TcpPresenceScanner::Completion done;
        onMain([&] { done = std::move(engines.tcpDone); });
        ASSERT_TRUE(done);
        std::thread([&] { done(std::move(results)); }).join();
        settle();
    }
    void mdnsDelivers(Names names) {
        MDNSBrowser::Completion done;
        onMain([&] { done = std::move(engines.mdnsDone); });
        ASSERT_TRUE(done);
        onMain([&] { done(std::move(names)); });
        settle();
    }
    std::vector<std::vector<LocalDevice>> calls() { return delegate.calls(); }

    Engines engines;
    Delegate delegate;
    std::unique_ptr<LanScanService> service;
    test::LogCapture log;
};

const std::string kFinalLinePrefix = "finished lan devices:";

TEST_F(LanScanServiceTest, MergesMeasuredThenTcpOnlyDevicesAndNamesThemFromMdns) {
    build(30.0, "10.0.0.3");
    startRun();
    sweepFinds({found("10.0.0.2", "alpha.home", "AA:BB:CC:00:00:02"), found("10.0.0.3"),
                found("10.0.0.4", std::nullopt, "AA:BB:CC:00:00:04")},
               MMLanScannerStatusFinished);

    // Every found device is measured; the TCP sweep leaves them out; the browse has 4 s.
    onMain([&] {
        ASSERT_EQ(engines.pinged.size(), 3u);
        for (const auto& device : engines.pinged) {
            EXPECT_EQ(device->numberOfPacketsToSend, 3);
            EXPECT_EQ(device->sendInterval, 50ms);
        }
        EXPECT_EQ(engines.tcpExcluding,
                  (std::set<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4"}));
        EXPECT_EQ(engines.mdnsTimeout, 4.0);
    });
    EXPECT_TRUE(log.contains(
        "scan finished \xe2\x80\x94 ICMP devices found 3; pinging + TCP-presence sweep"));

    // Completion order, not sweep order; the report waits for all three parts.
    measured("10.0.0.4", {1.5f, 2.25f});
    measured("10.0.0.2", {0.5f, 0.75f, 1.0f});
    tcpDelivers({{"10.0.0.9", 1.25f}, {"10.0.0.10", std::nullopt}});
    measured("10.0.0.3", {});
    EXPECT_TRUE(calls().empty()) << "reported before the browse ended";
    EXPECT_TRUE(log.contains("Device 10.0.0.4 - result 2 loss: 1"));
    EXPECT_TRUE(log.contains("Device 10.0.0.3 - result 0 loss: 3"));

    mdnsDelivers(
        {{"10.0.0.3", "Office Printer"}, {"10.0.0.10", "Family NAS"}, {"10.0.0.77", "bob-laptop"}});
    ASSERT_TRUE(test::waitUntil([&] { return !calls().empty(); }, 5s));
    settle();
    auto all = calls();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0],
              (std::vector<LocalDevice>{
                  record("Unknown", "10.0.0.4", "AA:BB:CC:00:00:04", 1, 3, {1.5f, 2.25f}),
                  record("alpha.home", "10.0.0.2", "AA:BB:CC:00:00:02", 0, 3, {0.5f, 0.75f, 1.0f}),
                  record("Office Printer", "10.0.0.3", "XX:XX:XX:XX:XX:XX", 3, 3, {}, true),
                  tcpRecord("Unknown", "10.0.0.9", 1.25f),
                  tcpRecord("Family NAS", "10.0.0.10", 0.0f),
              }));
    // The mDNS count is not part of the total.
    EXPECT_TRUE(log.contains("finished lan devices: 3 ICMP + 2 TCP-only + 3 mDNS names = 5"));
    onMain([&] {
        EXPECT_TRUE(service->didFinish());
        EXPECT_EQ(engines.liveSweep, nullptr) << "the sweep outlived the run";
    });
}

TEST_F(LanScanServiceTest, AnEmptySweepStillRunsTheTcpSweepAndTheBrowse) {
    startRun();
    sweepFinds({}, MMLanScannerStatusFinished);
    onMain([&] { EXPECT_EQ(engines.tcpExcluding, std::set<std::string>{}); });
    mdnsDelivers({{"10.0.0.30", "Garage Pi"}});
    tcpDelivers({{"10.0.0.30", std::nullopt}, {"10.0.0.31", 4.5f}});
    ASSERT_TRUE(test::waitUntil([&] { return !calls().empty(); }, 5s));
    EXPECT_EQ(calls(),
              (std::vector<std::vector<LocalDevice>>{{tcpRecord("Garage Pi", "10.0.0.30", 0.0f),
                                                      tcpRecord("Unknown", "10.0.0.31", 4.5f)}}));
    EXPECT_TRUE(log.contains("finished lan devices: 0 ICMP + 2 TCP-only + 1 mDNS names = 2"));
}

// Every device of the step's record carries its times as the record writes pings (two decimals
// read back as a float): the measured ones and those only the TCP sweep found.
TEST_F(LanScanServiceTest, EveryDeviceTimeGoesThroughTheRecordsPingRule) {
    startRun();
    sweepFinds({found("10.0.0.2")}, MMLanScannerStatusFinished);
    measured("10.0.0.2", {1.23456f, 0.004f, 7.0f});
    tcpDelivers({{"10.0.0.31", 12.3456f}, {"10.0.0.32", 0.126f}});
    mdnsDelivers({});
    ASSERT_TRUE(test::waitUntil([&] { return !calls().empty(); }, 5s));
    EXPECT_EQ(calls(),
              (std::vector<std::vector<LocalDevice>>{{
                  record("Unknown", "10.0.0.2", "XX:XX:XX:XX:XX:XX", 0, 3, {1.23f, 0.0f, 7.0f}),
                  tcpRecord("Unknown", "10.0.0.31", 12.35f),
                  tcpRecord("Unknown", "10.0.0.32", 0.13f),
              }}));
}

// Without an ICMP socket the sweep does not begin: the step logs why, tells the failure once,
// and still runs what needs no ICMP.
TEST_F(LanScanServiceTest, ASweepWithoutAnICMPSocketIsReportedAndTheRestStillRuns) {
    std::vector<std::pair<Error, std::string>> failures;  // main queue
    onMain([&] {
        engines.socketErrorInsideStart = EPERM;
        service->setFailureHandler([&](const Error& error, const std::string& text) {
            failures.emplace_back(error, text);
        });
    });
    startRun();
    settle();
    const std::string why =
        "cannot open an ICMP socket: Operation not permitted (ping sockets need a group in "
        "net.ipv4.ping_group_range, raw sockets need CAP_NET_RAW)";
    onMain([&] {
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].first, Error::posix(EPERM));
        EXPECT_EQ(failures[0].second, why);
        EXPECT_EQ(engines.tcpExcluding, std::set<std::string>{});
    });
    EXPECT_EQ(log.count("scan failed: " + why), 1);
    mdnsDelivers({});
    tcpDelivers({{"10.0.0.31", 4.5f}});
    ASSERT_TRUE(test::waitUntil([&] { return !calls().empty(); }, 5s));
    EXPECT_EQ(calls(),
              (std::vector<std::vector<LocalDevice>>{{tcpRecord("Unknown", "10.0.0.31", 4.5f)}}));
    onMain([&] {
        EXPECT_EQ(failures.size(), 1u);
        service->setFailureHandler(nullptr);
    });
}

// A run that ends before Measure reports an empty list, once, and measures nothing it found.
TEST_F(LanScanServiceTest, ARunEndedDuringTheSweepReportsAnEmptyListOnce) {
    enum class End { failedInsideStart, cancelled, watchdog };
    struct Row {
        const char* name;
        End end;
        const char* line;  // printed when the sweep ended, or none
    };
    for (const Row& row : {Row{"failed", End::failedInsideStart, "scan failed"},
                           Row{"cancelled", End::cancelled, "scan cancelled"},
                           Row{"watchdog", End::watchdog, nullptr}}) {
        SCOPED_TRACE(row.name);
        TearDown();
        engines = Engines{};
        delegate.lists.clear();
        test::LogCapture lines;
        build(row.end == End::watchdog ? 0.2 : 30.0);
        onMain([&] { engines.failInsideStart = row.end == End::failedInsideStart; });
        startRun();
        if (row.end == End::cancelled)
            sweepFinds({found("10.0.0.2")}, MMLanScannerStatusCancelled);
        if (row.end == End::watchdog)
            onMain(
                [&] { engines.liveSweep->delegate->lanScanDidFindNewDevice(found("10.0.0.2")); });

        ASSERT_TRUE(test::waitUntil([&] { return !calls().empty(); }, 5s));
        settle();
        EXPECT_EQ(calls(), std::vector<std::vector<LocalDevice>>{{}});
        onMain([&] {
            EXPECT_EQ(engines.sweepStarts, 1);
            EXPECT_EQ(engines.liveSweep, nullptr) << "the sweep outlived the run";
            EXPECT_TRUE(engines.pinged.empty());
            EXPECT_FALSE(engines.tcpDone);
            EXPECT_FALSE(engines.mdnsDone);
        });
        if (row.line != nullptr) {
            EXPECT_EQ(lines.count(row.line), 1);
        }
        EXPECT_FALSE(lines.containsPrefix("scan finished"));
        EXPECT_FALSE(lines.containsPrefix(kFinalLinePrefix));
    }
}

TEST_F(LanScanServiceTest, TheWatchdogDuringMeasureReportsWhatWasMeasuredSoFar) {
    // Long enough for the steps below on a loaded machine, short for the test.
    build(2.0);
    startRun();
    sweepFinds({found("10.0.0.2"), found("10.0.0.3")}, MMLanScannerStatusFinished);
    measured("10.0.0.2", {0.5f, 0.5f, 0.5f});
    onMain([&] {
        // 10.0.0.3 is part-way through its pings when the watchdog fires.
        giveReplies(*engines.pinged[1], {2.0f});
    });
    tcpDelivers({{"10.0.0.9", 1.0f}});
    EXPECT_TRUE(calls().empty()) << "the browse has not ended yet";

    ASSERT_TRUE(test::waitUntil([&] { return !calls().empty(); }, 5s));
    EXPECT_EQ(calls(),
              (std::vector<std::vector<LocalDevice>>{{
                  record("Unknown", "10.0.0.2", "XX:XX:XX:XX:XX:XX", 0, 3, {0.5f, 0.5f, 0.5f}),
                  record("Unknown", "10.0.0.3", "XX:XX:XX:XX:XX:XX", 2, 3, {2.0f}),
                  tcpRecord("Unknown", "10.0.0.9", 1.0f),
              }}));
    // A browse that ends after the report changes nothing and reports nothing more.
    mdnsDelivers({{"10.0.0.2", "late name"}});
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(log.count("finished lan devices: 2 ICMP + 1 TCP-only + 1 mDNS names = 3"), 1);
}

TEST_F(LanScanServiceTest, AFinishedRunIsNotReportedAgainByItsWatchdog) {
    build(0.3);
    startRun();
    sweepFinds({}, MMLanScannerStatusFinished);
    tcpDelivers({});
    mdnsDelivers({});
    ASSERT_TRUE(test::waitUntil([&] { return !calls().empty(); }, 5s));
    std::this_thread::sleep_for(500ms);  // past the watchdog
    settle();
    EXPECT_EQ(calls(), std::vector<std::vector<LocalDevice>>{{}});
}

TEST_F(LanScanServiceTest, StopEndsTheRunWithoutAReportWhateverStillArrives) {
    build(0.3);
    startRun();
    sweepFinds({found("10.0.0.2")}, MMLanScannerStatusFinished);
    onMain([&] { service->stop(); });
    onMain([&] {
        EXPECT_EQ(engines.sweepStops, 1);
        EXPECT_EQ(engines.liveSweep, nullptr);
        // The stopped device ran its completion with what it had.
        EXPECT_EQ(service->finishedDevices().size(), 1u);
        EXPECT_FALSE(engines.pinged[0]->completion);
    });
    // The TCP sweep and the browse are not cancelled; their ends update the state only.
    tcpDelivers({{"10.0.0.9", 1.0f}});
    mdnsDelivers({{"10.0.0.9", "NAS"}});
    std::this_thread::sleep_for(500ms);  // past the watchdog
    settle();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log.contains("finished lan devices: 1 ICMP + 1 TCP-only + 1 mDNS names = 2"));
}

TEST_F(LanScanServiceTest, ADestroyedServiceIgnoresEnginesThatEndLater) {
    startRun();
    sweepFinds({found("10.0.0.2")}, MMLanScannerStatusFinished);
    TcpPresenceScanner::Completion tcp;
    MDNSBrowser::Completion mdns;
    onMain([&] {
        tcp = std::move(engines.tcpDone);
        mdns = std::move(engines.mdnsDone);
        service.reset();
    });
    std::thread([&] { tcp({{"10.0.0.9", 1.0f}}); }).join();
    onMain([&] { mdns({}); });
    settle();
    EXPECT_TRUE(calls().empty());
}

TEST_F(LanScanServiceTest, ANewRunIsNotDisturbedByWhatAStoppedRunLeftInFlight) {
    startRun();
    sweepFinds({found("10.0.0.2")}, MMLanScannerStatusFinished);
    TcpPresenceScanner::Completion oldTcp;
    MDNSBrowser::Completion oldMdns;
    onMain([&] {
        oldTcp = std::move(engines.tcpDone);
        oldMdns = std::move(engines.mdnsDone);
        service->stop();
    });
    startRun();
    sweepFinds({found("10.0.0.5")}, MMLanScannerStatusFinished);
    std::thread([&] { oldTcp({{"10.0.0.66", 1.0f}}); }).join();
    onMain([&] { oldMdns({{"10.0.0.5", "stale"}}); });
    settle();
    EXPECT_TRUE(calls().empty()) << "the old run's ends completed the new run";

    measured("10.0.0.5", {1.0f, 1.0f, 1.0f});
    tcpDelivers({});
    mdnsDelivers({});
    ASSERT_TRUE(test::waitUntil([&] { return !calls().empty(); }, 5s));
    EXPECT_EQ(calls(), (std::vector<std::vector<LocalDevice>>{
                           {record("Unknown", "10.0.0.5", "XX:XX:XX:XX:XX:XX", 0, 3, {1, 1, 1})}}));
}

TEST(LanScanServiceRecords, TcpOnlyDevice) {
    struct Row {
        Result result;
        std::optional<std::string> phone;
        float ping;
        bool isPhone;
    };
    // The connect time is written like every ping time: two decimals, read back as a float.
    for (const Row& row : {Row{{"10.0.0.9", 3.5f}, std::nullopt, 3.5f, false},
                           Row{{"10.0.0.9", std::nullopt}, "10.0.0.8", 0.0f, false},
                           Row{{"10.0.0.9", 0.25f}, "10.0.0.9", 0.25f, true},
                           Row{{"10.0.0.9", 12.3456f}, std::nullopt, 12.35f, false},
                           Row{{"10.0.0.9", 0.004f}, std::nullopt, 0.0f, false}}) {
        auto r = LanScanService::tcpOnlyDevice(row.result, row.phone);
        EXPECT_EQ(
            r, record("Unknown", "10.0.0.9", "XX:XX:XX:XX:XX:XX", 0, 1, {row.ping}, row.isPhone));
    }
}

}  // namespace
