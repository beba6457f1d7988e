// cancel() during the LAN step must not hold the main queue while the sweep winds down. The real
// LAN step sweeps a veth whose other end has no address, so no ARP or echo request is ever
// answered and echo requests are in flight when cancel() comes; DNS is silent, so a reverse
// look-up lasts until its deadline; the other steps are fakes. The test runs itself again inside
// a namespace of its own, so that every thread the library starts lives there and nothing it
// sends can leave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "halvane/dns/detail/resolver.hpp"
#include "halvane/lanscan/detail/lan_scan_service.hpp"
#include "halvane/sdk/deployment.hpp"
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

// A UDP socket on 127.0.0.1:53 that is never read: queries to it wait for their time-out.
struct QuietPort53 {
    QuietPort53() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~QuietPort53() {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    bool bound = false;
};

// The namespace's own resolv.conf (`ip netns exec` mounts it over /etc/resolv.conf): the C
// library's resolver asks 127.0.0.1 only, never this machine's servers.
struct ResolverFile {
    explicit ResolverFile(const std::string& ns) : dir("/etc/netns/" + ns) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
    }
    ~ResolverFile() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// Inside the namespace: the whole manager, the LAN step real, DNS silent.
void cancelDuringTheSweep() {
    QuietPort53 quiet;
    ASSERT_TRUE(quiet.bound);
    TestHttpServer server(
        [](const TestHttpRequest&) { return TestHttpResponse::text("10.0.0.1"); });
    SilentDnsServer dns;
    ASSERT_TRUE(dns.valid());
    Resolver::setDefaultNameServers(dns.server());
    Deployment deployment = Deployment::builtIn();
    deployment.publicIpUrl = server.url("/ip");
    Deployment::setCurrent(deployment);

    ScanServices services = fakeSteps();
    services.lan = std::make_unique<LanScanService>(LanScanOptions{.wifiInterface = "w0"});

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
    // A blocking stop waits for the running echo requests (up to their one-second time-out) and
    // for this device's reverse look-up (seconds with DNS silent). Aimed at 100 ms; the bound
    // leaves room for a loaded machine's scheduling.
    EXPECT_LT(took, 1s);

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
    ResolverFile resolver(ns.name());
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
