// cancel() during the LAN step must not hold the main queue while the sweep winds down. The real
// LAN step sweeps a veth whose other end has no address, so no ARP or echo request is ever
// answered and echo requests are in flight when cancel() comes; the other steps are fakes. The
// test runs itself again inside a namespace of its own, so that every thread the library starts
// lives there and nothing it sends can leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "halvane/dns/resolver.hpp"
#include "halvane/lanscan/lan_scan_service.hpp"
#include "halvane/platform/deployment.hpp"
#include "halvane/sdk/halvane_manager.hpp"
#include "tests/support/fake_step.hpp"
#include "tests/support/loopback_dns.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/recording_delegate.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/test_http_server.hpp"

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInsideVariable = "HALVANE_LAN_CANCEL_INSIDE";
constexpr const char* kTestName = "LanStepCancel.CancelDuringTheSweepReturnsAtOnce";

template <class D>
std::unique_ptr<Service<D>> fake(ServiceType type, std::function<void(D&)> notify) {
    return std::make_unique<FakeStep<D>>(type, std::move(notify));
}

// Inside the namespace: the whole manager, the LAN step real, DNS silent.
void cancelDuringTheSweep() {
    TestHttpServer server(
        [](const TestHttpRequest&) { return TestHttpResponse::text("10.0.0.1"); });
    SilentDnsServer dns;
    ASSERT_TRUE(dns.valid());
    Resolver::setDefaultNameServers(dns.server());
    Deployment deployment = Deployment::builtIn();
    deployment.publicIpUrl = server.url("/ip");
    deployment.wifiInterface = "w0";
    Deployment::setCurrent(deployment);

    ScanServices services;
    services.ssdp = fake<SSDPClientServiceDelegate>(
        ServiceType::ssdp, [](auto& d) { d.ssdpClientServiceDidFinish(); });
    services.speedCheck =
        fake<SpeedCheckDelegate>(ServiceType::speedCheck, [](auto& d) { d.speedCheckDidFinish(); });
    services.serverConnectivity = fake<ServerConnectivityServiceDelegate>(
        ServiceType::serverConnectivity, [](auto& d) { d.serverConnectivityServiceDidFinish(); });
    services.traceroute = fake<TracerouteServiceDelegate>(
        ServiceType::traceroute, [](auto& d) { d.tracerouteServiceDidFinish(); });
    services.connectionQuality = fake<ConnectionQualityServiceDelegate>(
        ServiceType::connectionQuality, [](auto& d) { d.connectionQualityServiceDidFinish(); });
    services.ssid = fake<SSIDServiceDelegate>(ServiceType::additionalData,
                                              [](auto& d) { d.ssidServiceDidFinish(); });
    services.lan = std::make_unique<LanScanService>();

    RecordingDelegate delegate;
    auto manager = std::make_unique<HalvaneManager>(
        HalvaneConfiguration("key", "customer", Environment::custom(server.url("/"))),
        std::move(services));
    manager->setDelegate(&delegate);
    manager->start();
    ASSERT_TRUE(delegate.waitFor(
        [](const RecordingDelegate& d) {
            return !d.steps.empty() && d.steps.back() == "Working on Lan Discovery ...";
        },
        20s));
    std::this_thread::sleep_for(300ms);  // echo requests are waiting for their time-out now

    auto begin = std::chrono::steady_clock::now();
    manager->cancel();
    auto took = std::chrono::steady_clock::now() - begin;
    std::cout << "cancel() during the sweep took "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
    // A blocking stop waits for the running echo requests (up to their one-second time-out).
    EXPECT_LT(took, 100ms);

    // What was still running ends by itself and reports nothing.
    std::this_thread::sleep_for(1500ms);
    delegate.read([](const RecordingDelegate& d) {
        EXPECT_EQ(d.canceled, 1);
        EXPECT_TRUE(d.finished.empty());
        EXPECT_EQ(d.steps.back(), "Working on Lan Discovery ...");
    });
    manager.reset();
    Resolver::setDefaultNameServers("");
}

}  // namespace

TEST(LanStepCancel, CancelDuringTheSweepReturnsAtOnce) {
    if (const char* inside = std::getenv(kInsideVariable); inside && std::string(inside) == "1") {
        cancelDuringTheSweep();
        return;
    }
    if (!Netns::available())
        GTEST_SKIP() << "needs root to create network namespaces";
    Netns ns("cancel");
    ASSERT_TRUE(ns.ok());
    // w0's other end has no address: every ARP request, hence every echo request, goes unanswered.
    ASSERT_TRUE(ns.ip("link add w0 type veth peer name p0") &&
                ns.ip("addr add 10.231.7.1/24 dev w0") && ns.ip("link set w0 up") &&
                ns.ip("link set p0 up"));
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto run = runShell("timeout 60 ip netns exec " + ns.name() + " env " + kInsideVariable +
                        "=1 " + self + " --gtest_filter=" + kTestName + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    if (auto at = run.output.find("cancel() during"); at != std::string::npos)
        std::cout << run.output.substr(at, run.output.find('\n', at) - at) << "\n";
}
