// The LAN sweep and the device pings on the lab's /24, from the phone's namespace:
// router .1, phone .10, live .20 (answers echo), silent .21 (ignores echo, answers ARP),
// delayed .22 (echo after 20 ms), lossy .23, and nobody behind the other addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvane/lanscan/detail/lan_device.hpp"
#include "halvane/lansweep/mm_lan_scanner.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/lab/lab_env.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// A lab node's MAC address, upper case, from its own namespace.
std::string macOf(const std::string& node) {
    std::string prefix = lab::value("PREFIX");
    std::string command =
        "ip netns exec " + prefix + "-" + node + " cat /sys/class/net/eth0/address";
    std::string text = halvane::test::runShell(command).output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string ouiKey(const std::string& mac) {
    std::string key = mac.substr(0, 8);
    for (char& c : key)
        if (c == ':')
            c = '-';
    return key;
}

// The lab's deployment with a vendor dictionary that knows the live node's vendor only.
class SweepLab : public ::testing::Test {
  protected:
    void SetUp() override {
        // Other labs run this binary too, in namespaces without these nodes.
        const char* phone = std::getenv("HALVANE_LAB_PHONE_IPV4");
        if (phone == nullptr || *phone == '\0')
            GTEST_SKIP() << "outside the lab: run tests/lab/run-lab-tests";
        saved_ = Deployment::current();
        liveMac_ = macOf("live");
        ASSERT_EQ(liveMac_.size(), 17u);
        std::string assignment = ouiKey(liveMac_);
        assignment.erase(std::remove(assignment.begin(), assignment.end(), '-'), assignment.end());
        dictionary_ = std::filesystem::temp_directory_path() /
                      ("halvane-sweep-vendors-" + std::to_string(getpid()) + ".csv");
        std::ofstream(dictionary_)
            << "Registry,Assignment,Organization Name,Organization Address\r\n"
            << "MA-L," << assignment << ",\"Lab Live, Inc.\",Lab\r\n";
        Deployment d = lab::deployment();
        d.vendorDictionary = dictionary_.string();
        Deployment::setCurrent(d);
    }
    void TearDown() override {
        if (!saved_)
            return;  // skipped
        Deployment::setCurrent(*saved_);
        std::filesystem::remove(dictionary_);
        // A sweep leaves neighbour entries resolving for the empty addresses; when they fail the
        // kernel sends "host unreachable" for the queued echo requests, which every raw ICMP
        // socket of a later test would see. Dropping the entries drops those packets quietly.
        EXPECT_EQ(std::system("ip neigh flush dev eth0"), 0);
    }

    std::optional<Deployment> saved_;
    std::string liveMac_;
    std::filesystem::path dictionary_;
};

// Everything the scanner reports, in order, with the thread each report came on.
struct Recorder : MMLANScannerDelegate {
    struct Event {
        enum Kind { kFailed, kDevice, kProgress, kFinish } kind;
        MMDevice device;
        float pinged = 0;
        std::int64_t overall = 0;
        std::int32_t status = -1;
        bool onMainQueue = false;
    };

    void lanScanDidFailedToScan() override { add({Event::kFailed}); }
    void lanScanDidFindNewDevice(const MMDevice& device) override {
        Event e{Event::kDevice};
        e.device = device;
        add(e);
    }
    void lanScanProgressPingedFrom(float pinged, std::int64_t overall) override {
        Event e{Event::kProgress};
        e.pinged = pinged;
        e.overall = overall;
        add(e);
    }
    void lanScanDidFinishScanningWithStatus(std::int32_t status) override {
        Event e{Event::kFinish};
        e.status = status;
        add(e);
    }

    std::vector<Event> events() {
        std::lock_guard lock(mutex);
        return list;
    }
    int count(Event::Kind kind) {
        int n = 0;
        for (const auto& e : events())
            n += e.kind == kind ? 1 : 0;
        return n;
    }

  private:
    void add(Event e) {
        e.onMainQueue = MainQueue::isCurrent();
        std::lock_guard lock(mutex);
        list.push_back(std::move(e));
    }
    std::mutex mutex;
    std::vector<Event> list;
};

}  // namespace

TEST_F(SweepLab, FindsEveryHostThatAnswersArpAndNothingElse) {
    Recorder recorder;
    MMLANScanner scanner(&recorder, dictionary_.string());
    auto started = std::chrono::steady_clock::now();
    scanner.start();
    EXPECT_TRUE(scanner.isScanning());
    ASSERT_TRUE(test::waitUntil([&] { return recorder.count(Recorder::Event::kFinish) > 0; }, 60s));
    auto took = std::chrono::steady_clock::now() - started;
    std::this_thread::sleep_for(300ms);  // a second finish report would come by now
    auto events = recorder.events();

    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.front().kind, Recorder::Event::kDevice);
    const MMDevice& local = events.front().device;
    EXPECT_EQ(local.ipAddress, lab::ipv4("phone"));
    EXPECT_TRUE(local.isLocalDevice);
    EXPECT_EQ(local.subnetMask, "255.255.255.0");
    EXPECT_EQ(local.hostname, "phone");
    EXPECT_FALSE(local.macAddress.has_value());

    std::map<std::string, MMDevice> found;
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_TRUE(events[i].onMainQueue);
        if (events[i].kind == Recorder::Event::kDevice) {
            EXPECT_FALSE(events[i].device.isLocalDevice);
            EXPECT_TRUE(found.emplace(events[i].device.ipAddress, events[i].device).second)
                << "reported twice: " << events[i].device.ipAddress;
        }
    }
    std::set<std::string> addresses;
    for (const auto& [ip, device] : found)
        addresses.insert(ip);
    // The phone itself has no neighbour entry; v6only has no IPv4 address to answer ARP for.
    EXPECT_EQ(addresses,
              (std::set<std::string>{lab::ipv4("router"), lab::ipv4("live"), lab::ipv4("silent"),
                                     lab::ipv4("delayed"), lab::ipv4("lossy")}));

    const MMDevice& live = found[lab::ipv4("live")];
    EXPECT_EQ(live.macAddress, liveMac_);
    EXPECT_EQ(live.brand(), "Lab Live, Inc.");
    EXPECT_EQ(live.hostname, "live");
    // Ignores echo, so it is found only after its ping timed out: still there.
    const MMDevice& silent = found[lab::ipv4("silent")];
    EXPECT_EQ(silent.macAddress, macOf("silent"));
    EXPECT_EQ(silent.brand(), "");
    EXPECT_FALSE(silent.hasBrand());
    EXPECT_EQ(silent.hostname, "silent");

    // The last progress report is the whole subnet, and the finish report comes last, once.
    const Recorder::Event* lastProgress = nullptr;
    for (const auto& e : events)
        if (e.kind == Recorder::Event::kProgress)
            lastProgress = &e;
    ASSERT_NE(lastProgress, nullptr);
    EXPECT_EQ(lastProgress->pinged, 254.0f);
    EXPECT_EQ(lastProgress->overall, 254);
    EXPECT_EQ(recorder.count(Recorder::Event::kProgress), 254);
    EXPECT_EQ(events.back().kind, Recorder::Event::kFinish);
    EXPECT_EQ(events.back().status, MMLanScannerStatusFinished);
    EXPECT_EQ(recorder.count(Recorder::Event::kFinish), 1);
    EXPECT_FALSE(scanner.isScanning());
    // One second per address, fifty at once: six rounds. Reported, not asserted.
    std::cout << "sweep of the /24 took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(SweepLab, StopMidSweepGivesExactlyOneFinishWithStatusOne) {
    Recorder recorder;
    MMLANScanner scanner(&recorder, dictionary_.string());
    scanner.start();
    ASSERT_TRUE(
        test::waitUntil([&] { return recorder.count(Recorder::Event::kProgress) > 0; }, 20s));
    scanner.stop();
    EXPECT_FALSE(scanner.isScanning());
    ASSERT_TRUE(test::waitUntil([&] { return recorder.count(Recorder::Event::kFinish) > 0; }, 10s));
    std::this_thread::sleep_for(1500ms);  // anything still running would report by now
    auto events = recorder.events();
    EXPECT_EQ(recorder.count(Recorder::Event::kFinish), 1);
    EXPECT_EQ(events.back().kind, Recorder::Event::kFinish);
    EXPECT_EQ(events.back().status, MMLanScannerStatusCancelled);
    EXPECT_LT(recorder.count(Recorder::Event::kProgress), 254);
}

namespace {

// A LANDevice pinging `node`, started and finished on the main queue.
struct Measurement {
    Measurement(const std::string& node, int packets, std::chrono::milliseconds interval) {
        MMDevice d;
        d.ipAddress = lab::ipv4(node);
        d.hostname = node;
        device = std::make_shared<LANDevice>(d, packets);
        device->sendInterval = interval;
        MainQueue::sync([this] { device->startPinging([this](LANDevice&) { done = true; }); });
    }
    ~Measurement() {
        MainQueue::sync([this] {
            device->completion = nullptr;
            device->stop();
            device.reset();
        });
    }
    LocalDevice record() {
        LocalDevice r;
        MainQueue::sync([&] { r = device->localDevice(std::nullopt); });
        return r;
    }
    std::shared_ptr<LANDevice> device;
    std::atomic<bool> done{false};
};

}  // namespace

TEST_F(SweepLab, DevicePingsOfALiveAndASilentHost) {
    Measurement live("live", 30, 100ms);
    Measurement silent("silent", 30, 100ms);
    ASSERT_TRUE(test::waitUntil([&] { return live.done && silent.done; }, 20s));

    auto answered = live.record();
    EXPECT_EQ(answered.pingValues.size(), 30u);
    EXPECT_EQ(answered.packetsDropped, 0);
    EXPECT_EQ(answered.numPacketsSent, 30);
    for (float ms : answered.pingValues) {
        EXPECT_GT(ms, 0.0f);
        EXPECT_LT(ms, 100.0f);
    }
    auto quiet = silent.record();
    EXPECT_TRUE(quiet.pingValues.empty());
    EXPECT_EQ(quiet.packetsDropped, 30);
    EXPECT_EQ(quiet.numPacketsSent, 30);
}

TEST_F(SweepLab, AReplyAfterTheNextRequestIsTimedFromItsOwnRequest) {
    // The delayed node answers after 20 ms; requests go out every 5 ms, so every reply arrives
    // after at least one later request. Timed from the latest send it would read about 5 ms.
    const int delay = lab::number("DELAYED_DELAY_MS");
    Measurement delayed("delayed", 10, 5ms);
    ASSERT_TRUE(test::waitUntil([&] { return delayed.done.load(); }, 10s));
    std::this_thread::sleep_for(200ms);
    auto record = delayed.record();
    ASSERT_FALSE(record.pingValues.empty());
    for (float ms : record.pingValues)
        EXPECT_GE(ms, static_cast<float>(delay) - 1.0f);
}

namespace {

// The phone's neighbour timers on eth0, shortened for one test and put back after it. With the
// kernel's defaults an entry stays reachable 15 to 45 s after its last confirmation, then waits
// 5 s and probes 3 times: longer than a device's whole run.
class FastNeighbourTimers {
  public:
    FastNeighbourTimers() {
        for (const auto& [name, value] : kSettings) {
            saved_.emplace_back(name, read(name));
            write(name, value);
        }
    }
    ~FastNeighbourTimers() {
        for (const auto& [name, value] : saved_)
            write(name, value);
    }

  private:
    static constexpr std::pair<const char*, const char*> kSettings[] = {
        {"base_reachable_time_ms", "1000"},
        {"delay_first_probe_time", "1"},
        {"ucast_solicit", "1"},
        {"mcast_solicit", "1"},
        {"retrans_time_ms", "300"},
    };
    static std::string path(const std::string& name) {
        return "/proc/sys/net/ipv4/neigh/eth0/" + name;
    }
    static std::string read(const std::string& name) {
        std::string value;
        std::ifstream(path(name)) >> value;
        return value;
    }
    static void write(const std::string& name, const std::string& value) {
        std::ofstream(path(name)) << value;
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

TEST_F(SweepLab, ADeviceThatLeavesMidRunEndsItsPingsEarly) {
    FastNeighbourTimers timers;
    const std::string ns = lab::value("PREFIX") + "-live";
    const std::string live = "ip -n " + ns + " link set eth0 ";
    // A link that goes down loses its IPv6 addresses unless told to keep them; later tests
    // ping this device over IPv6.
    ASSERT_EQ(
        std::system(
            ("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.eth0.keep_addr_on_down=1").c_str()),
        0);
    Measurement m("live", 30, 1000ms);  // 31 s when it runs to its end
    ASSERT_TRUE(test::waitUntil([&] { return m.record().pingValues.size() >= 2; }, 10s));
    // The device leaves: its link goes down; the phone's neighbour entry fails on its own.
    auto left = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system((live + "down").c_str()), 0);
    bool ended = test::waitUntil([&] { return m.done.load(); }, 40s);
    auto took = std::chrono::steady_clock::now() - left;
    EXPECT_EQ(std::system((live + "up").c_str()), 0);
    ASSERT_TRUE(ended);
    int sent = 0;
    MainQueue::sync([&] { sent = m.device->sentPacketCount(); });
    std::cout << "the pings ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the device left, after " << sent << " of 30 requests\n";
    // Host down ends the run; without it every one of the 30 requests goes out.
    EXPECT_LT(sent, 20);
    auto record = m.record();
    EXPECT_GE(record.pingValues.size(), 2u);
    EXPECT_EQ(record.packetsDropped, 30 - static_cast<int>(record.pingValues.size()));
}

namespace {

using Outcome = halvane::test::ShellRun;

Outcome runSweepCommand(const std::string& deployment, const std::string& prefix,
                        const std::string& options) {
    return halvane::test::runShell(prefix + " " + halvane::test::halvaneCommand() +
                                   " sweep --deployment " + deployment + " " + options +
                                   " 2>/dev/null");
}

}  // namespace

TEST_F(SweepLab, SweepCommandListsTheDevicesAndTheFinishStatus) {
    auto deployment = std::filesystem::temp_directory_path() /
                      ("halvane-sweep-deployment-" + std::to_string(getpid()) + ".json");
    std::ofstream(deployment) << R"({"wifiInterface": "eth0", "vendorDictionary": ")"
                              << dictionary_.string() << "\"}";

    Outcome full = runSweepCommand(deployment.string(), "timeout 60", "--timeout 0.3");
    EXPECT_EQ(full.status, 0) << full.output;
    // What is not known (this device's own MAC address) is "-", as the vendor is.
    EXPECT_NE(full.output.find(lab::ipv4("phone") + "\t-\t-\tphone\n"), std::string::npos)
        << full.output;
    EXPECT_NE(full.output.find(lab::ipv4("live") + "\t" + liveMac_ + "\tLab Live, Inc.\tlive\n"),
              std::string::npos)
        << full.output;
    EXPECT_NE(full.output.find(lab::ipv4("silent") + "\t" + macOf("silent") + "\t-\tsilent\n"),
              std::string::npos)
        << full.output;
    EXPECT_EQ(full.output.substr(full.output.rfind('\n', full.output.size() - 2) + 1),
              "6 devices\n")
        << full.output;
    // Sorted by address, whatever order the answers came in.
    std::vector<std::uint32_t> order;
    std::istringstream rows(full.output);
    for (std::string row; std::getline(rows, row);) {
        in_addr a{};
        if (inet_pton(AF_INET, row.substr(0, row.find('\t')).c_str(), &a) == 1)
            order.push_back(ntohl(a.s_addr));
    }
    EXPECT_EQ(order.size(), 6u) << full.output;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << full.output;

    // A range of its own: the live device alone; this device is outside it, so not listed.
    Outcome range = runSweepCommand(deployment.string(), "timeout 60",
                                    "--timeout 0.3 " + lab::ipv4("live") + "/32");
    EXPECT_EQ(range.status, 0) << range.output;
    EXPECT_NE(range.output.find(lab::ipv4("live") + "\t" + liveMac_), std::string::npos)
        << range.output;
    EXPECT_EQ(range.output.find(lab::ipv4("silent") + "\t"), std::string::npos) << range.output;
    EXPECT_EQ(range.output.find(lab::ipv4("phone") + "\t"), std::string::npos) << range.output;
    Outcome wide = runSweepCommand(deployment.string(), "timeout 60", "10.0.0.0/15");
    EXPECT_EQ(wide.status, 2) << wide.output;

    // Interrupted: the sweep stops within a second, lists what it found and says so.
    Outcome stopped =
        runSweepCommand(deployment.string(), "timeout --preserve-status -s INT 2", "");
    EXPECT_EQ(stopped.status, 130) << stopped.output;
    EXPECT_NE(stopped.output.find("devices (stopped before the end)\n"), std::string::npos)
        << stopped.output;
    std::filesystem::remove(deployment);
}
