// Router discovery in the lab (tests/lab/ssdp_lab.sh runs these inside the phone namespace).
// SSDPLabRouter: Debian's miniupnpd is the router. SSDPLabHostile: miniupnpd is down and the
// tests' own responders, created inside the rogue namespace, are the only devices that answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvane/connectivity/detail/server_connectivity_service.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/quality/detail/connection_quality_service.hpp"
#include "halvane/upnp/detail/ssdp_client_service.hpp"
#include "halvane/upnp/ssdp_discovery.hpp"
#include "tests/lab/in_namespace.hpp"
#include "tests/support/router_fields.hpp"
#include "tests/support/ssdp_responder.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using halvane::test::deviceDescription;
using halvane::test::ssdpAnswer;
using halvane::test::SSDPReply;
using halvane::test::SSDPResponder;
using halvane::test::TestDevice;
using halvane::test::TestHttpRequest;
using halvane::test::TestHttpResponse;
using halvane::test::TestHttpServer;
using halvane::test::waitUntil;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

using halvane::lab::inNamespace;

using halvane::test::RouterFields;
using halvane::test::routerFields;

RouterFields addressOnly(const std::string& host) {
    RouterFields f;
    f.routerIPAddress = f.hostname = host;
    return f;
}

class EndCounter : public SSDPClientServiceDelegate {
  public:
    void ssdpClientServiceDidFinish(RouterFound found) override {
        router = std::move(found);
        ++ends;
    }
    std::atomic<int> ends{0};
    RouterFound router;  // main queue only: what the last end handed over
};

// Holds a process still until resume() or the end of the scope.
class Stopped {
  public:
    explicit Stopped(pid_t pid) : pid_(pid > 0 && ::kill(pid, SIGSTOP) == 0 ? pid : 0) {}
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    bool holding() const { return pid_ != 0; }
    void resume() {
        if (pid_ != 0)
            ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

  private:
    pid_t pid_;
};

class SSDPLab : public testing::Test {
  protected:
    void SetUp() override {
        router_ = env("HVSSDP_ROUTER_IPV4");
        interface_ = env("HVSSDP_PHONE_INTERFACE");
        rogueNamespace_ = env("HVSSDP_ROGUE_NAMESPACE");
        rogue_ = env("HVSSDP_ROGUE_IPV4");
        routerNamespace_ = env("HVSSDP_ROUTER_NAMESPACE");
        routerMac_ = env("HVSSDP_ROUTER_MAC");
        if (router_.empty() || interface_.empty() || rogueNamespace_.empty() || rogue_.empty())
            GTEST_SKIP() << "outside the lab: run tests/lab/ssdp_lab.sh";
        upnpd_ = std::atoi(env("HVSSDP_UPNPD_PID").c_str());
        log::setSink([this](log::Channel channel, std::string_view text) {
            std::lock_guard lock(logMutex_);
            lines_.emplace_back(channel, std::string(text));
        });
        resetRun();
    }
    void TearDown() override {
        if (router_.empty())
            return;
        MainQueue::sync([&] { service_.reset(); });
        log::setSink(nullptr);
    }

    void resetRun() {
        MainQueue::sync([&] {
            service_.reset();
            ends_.router = {};
        });
        ends_.ends = 0;
        std::lock_guard lock(logMutex_);
        lines_.clear();
    }

    // The scan step as the manager runs it: multicast on the phone's interface, the router the
    // phone's default gateway unless a test makes another device play it.
    void startStep(double duration, std::optional<std::string> gateway = std::nullopt) {
        MainQueue::sync([&] {
            service_ = std::make_unique<SSDPClientService>(interface_);
            service_->setDelegate(&ends_);
            service_->setSearchDuration(duration);
            if (gateway)
                service_->setGatewayLookup([gateway] { return gateway; });
            service_->start({});
        });
    }
    // The whole of what the last end handed over.
    RouterFound router() {
        RouterFound found;
        MainQueue::sync([&] { found = ends_.router; });
        return found;
    }
    // The router fields of what the last end handed over.
    RouterFields found() {
        RouterFields fields;
        MainQueue::sync([&] { fields = routerFields(ends_.router); });
        return fields;
    }

    bool logged(log::Channel channel, const std::string& prefix) const {
        std::lock_guard lock(logMutex_);
        for (const auto& [c, text] : lines_)
            if (c == channel && text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    bool waitForLine(log::Channel channel, const std::string& prefix,
                     std::chrono::milliseconds deadline) const {
        return waitUntil([&] { return logged(channel, prefix); }, deadline);
    }

    // A LAN device of the tests' own in the rogue namespace: it hears the multicast search on
    // 239.255.255.250:1900 like any UPnP device.
    std::unique_ptr<SSDPResponder> rogueResponder(SSDPResponder::Handler handler) {
        return inNamespace(rogueNamespace_, [&] {
            return std::make_unique<SSDPResponder>(std::move(handler), "0.0.0.0", 1900, rogue_);
        });
    }
    std::unique_ptr<TestHttpServer> rogueServer(TestHttpServer::Handler handler) {
        return inNamespace(rogueNamespace_, [&] {
            return std::make_unique<TestHttpServer>(std::move(handler), rogue_);
        });
    }
    // The hosts whose answers were read, in the order they were read.
    std::vector<std::string> answeredInOrder() const {
        std::lock_guard lock(logMutex_);
        std::vector<std::string> hosts;
        for (const auto& [c, text] : lines_) {
            auto from = text.rfind(" from ");
            if (c == log::Channel::debugOutput && text.rfind("Received: ", 0) == 0 &&
                from != std::string::npos)
                hosts.push_back(text.substr(from + 6));
        }
        return hosts;
    }

    std::unique_ptr<TestHttpServer> routerServer(TestHttpServer::Handler handler,
                                                 std::uint16_t port) {
        return inNamespace(routerNamespace_, [&] {
            return std::make_unique<TestHttpServer>(std::move(handler), router_, port);
        });
    }

    std::string router_, interface_, rogueNamespace_, rogue_, routerNamespace_, routerMac_;
    pid_t upnpd_ = 0;  // miniupnpd, while it runs
    EndCounter ends_;
    std::unique_ptr<SSDPClientService> service_;
    mutable std::mutex logMutex_;
    std::vector<std::pair<log::Channel, std::string>> lines_;
};

class SSDPLabRouter : public SSDPLab {};
class SSDPLabHostile : public SSDPLab {};

class Collector : public SSDPDiscoveryDelegate {
  public:
    void discoveryDidFindService(SSDPDiscovery&, const SSDPService& service) override {
        std::lock_guard lock(mutex);
        services.push_back(service);
    }
    void discoveryDidFailWithError(SSDPDiscovery&, const std::error_code&) override { ++ends; }
    void discoveryDidFinish(SSDPDiscovery&) override { ++ends; }
    std::mutex mutex;
    std::vector<SSDPService> services;
    std::atomic<int> ends{0};
};

}  // namespace

TEST_F(SSDPLabRouter, DiscoveryHearsMiniupnpdOnTheMulticastGroup) {
    Collector collector;
    SSDPDiscovery discovery;
    discovery.setInterface(interface_);
    discovery.setDelegate(&collector);
    discovery.discoverService(3, "ssdp:all", 1900);
    ASSERT_TRUE(waitUntil([&] { return collector.ends == 1; }, 10s));

    std::lock_guard lock(collector.mutex);
    ASSERT_FALSE(collector.services.empty());
    bool rootDevice = false;
    for (const auto& s : collector.services) {
        EXPECT_EQ(s.host, router_);
        EXPECT_EQ(s.location, "http://" + router_ + ":5000/rootDesc.xml");
        ASSERT_TRUE(s.server.has_value());
        EXPECT_NE(s.server->find("MiniUPnPd/"), std::string::npos) << *s.server;
        ASSERT_TRUE(s.uniqueServiceName.has_value());
        EXPECT_EQ(s.uniqueServiceName->rfind("uuid:3f1c6a8e-5b1e-4c55-9a0b-7d0e0c6b5a0", 0), 0u);
        rootDevice = rootDevice || s.searchTarget == "upnp:rootdevice";
    }
    EXPECT_TRUE(rootDevice);
}

TEST_F(SSDPLabRouter, ScanStepPutsTheRouterAndItsDescriptionIntoTheReport) {
    startStep(10);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 15s));
    ASSERT_TRUE(waitForLine(log::Channel::standardOutput, "finished with results success", 15s));
    RouterFields expected{router_,
                          router_,
                          "HV-1000",
                          "Halvane Lab",
                          "Lab gateway for router discovery",
                          "Halvane Lab Router",
                          "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
    EXPECT_EQ(found(), expected);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ends_.ends, 1);
}

TEST_F(SSDPLabRouter, ATelevisionThatAnswersFirstIsNotTakenForTheRouter) {
    // A media renderer on the LAN answers at once; miniupnpd, the default gateway, later.
    auto tvServer = rogueServer([](const TestHttpRequest&) {
        return TestHttpResponse::text(deviceDescription(
            TestDevice{.deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1",
                       .friendlyName = "Living Room TV",
                       .manufacturer = "Halvane TV",
                       .modelName = "TV-1"}));
    });
    auto tv = rogueResponder(SSDPResponder::answering(
        {ssdpAnswer(tvServer->url("/tv.xml"), "urn:schemas-upnp-org:device:MediaRenderer:1",
                    "uuid:tv::urn:schemas-upnp-org:device:MediaRenderer:1")}));
    // miniupnpd would answer within a millisecond or two as well: which answer came first would
    // be the scheduler's choice. It is held still until the TV's answer has been read; the search
    // waits in its socket and is answered then.
    Stopped router(upnpd_);
    ASSERT_TRUE(router.holding()) << "miniupnpd's pid is not known (HVSSDP_UPNPD_PID)";
    startStep(10);
    ASSERT_TRUE(waitUntil([&] { return !answeredInOrder().empty(); }, 5s));
    router.resume();
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 15s));
    ASSERT_TRUE(waitForLine(log::Channel::standardOutput, "finished with results success", 15s));
    auto order = answeredInOrder();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), rogue_) << "the TV was meant to answer first";
    EXPECT_TRUE(
        logged(log::Channel::standardOutput, "Router: " + router_ + ", the default gateway"));
    RouterFields expected{router_,
                          router_,
                          "HV-1000",
                          "Halvane Lab",
                          "Lab gateway for router discovery",
                          "Halvane Lab Router",
                          "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
    EXPECT_EQ(found(), expected);
    EXPECT_TRUE(tvServer->requests().empty());
}

TEST_F(SSDPLabRouter, TheGatewaysWanAddressIsAskedAndItsMacRead) {
    startStep(10);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 25s));
    // miniupnpd answers GetExternalIPAddress (HTTP 200, no SOAP fault), but since 2.2 it gives
    // an empty address for a reserved one such as the lab's TEST-NET WAN (it logs "not
    // suitable for external IP"): the record then has no WAN address, never a made-up one.
    EXPECT_TRUE(
        logged(log::Channel::standardOutput, "WAN address: the router gave none (HTTP 200)"));
    EXPECT_EQ(router().wanAddress, std::nullopt);
    ASSERT_FALSE(routerMac_.empty());
    EXPECT_EQ(router().macAddress, routerMac_);
}

TEST_F(SSDPLabHostile, NoAnswerEndsTheStepAtTheDurationWithTheGatewayOnly) {
    auto silent = rogueResponder([](std::string_view) { return std::vector<SSDPReply>{}; });
    auto started = std::chrono::steady_clock::now();
    startStep(1.0);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    EXPECT_EQ(silent->searches().size(), 1u);  // the multicast search reached the LAN
    EXPECT_EQ(found(), addressOnly(router_));
}

// A home as many are: the router ships with UPnP off, the TV answers every search. The router
// is still the default gateway, and what a scan sends to "the router" (port checks, the quality
// host "Others") goes there, never to the TV.
TEST_F(SSDPLabHostile, WithUPnPOffTheGatewayIsTheRouterAndTheTelevisionIsLeftAlone) {
    auto tvDescription = rogueServer([](const TestHttpRequest&) {
        return TestHttpResponse::text(deviceDescription(
            TestDevice{.deviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                       .friendlyName = "Living Room TV",
                       .manufacturer = "Halvane TV",
                       .modelName = "TV-1"}));
    });
    // It even claims to be a gateway device.
    auto tv = rogueResponder(SSDPResponder::answering({ssdpAnswer(
        tvDescription->url("/tv.xml"), "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
        "uuid:tv::urn:schemas-upnp-org:device:InternetGatewayDevice:1")}));
    startStep(2.0);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 10s));
    EXPECT_FALSE(answeredInOrder().empty()) << "the TV was meant to answer";
    EXPECT_TRUE(logged(log::Channel::standardOutput,
                       "Router: " + router_ + ", the default gateway (no SSDP answer from it"));
    EXPECT_EQ(found(), addressOnly(router_));
    EXPECT_EQ(router().macAddress, routerMac_);
    EXPECT_EQ(router().wanAddress, std::nullopt);
    EXPECT_TRUE(tvDescription->requests().empty());

    // The steps after it, given the router as the manager gives it.
    auto count = [](const TestHttpRequest&) { return TestHttpResponse::text(""); };
    auto atRouter = routerServer(count, 443);
    auto atTv = inNamespace(rogueNamespace_,
                            [&] { return std::make_unique<TestHttpServer>(count, rogue_, 443); });
    StepInputs inputs;
    inputs.routerAddress = router().address;

    const auto dir =
        std::filesystem::temp_directory_path() / ("halvane-ssdplab-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Ports.json")
        << R"([{"port": "443", "port_type": "TCP", "description": "HTTPS"}])";
    struct PortsDone : ServerConnectivityServiceDelegate {
        void serverConnectivityServiceDidFinish(ConnectivityResult r) override {
            result = std::move(r);
            ++calls;
        }
        std::atomic<int> calls{0};
        ConnectivityResult result;
    } portsDone;
    ServerConnectivityService::Options portOptions;
    portOptions.resourceDir = dir.string();
    auto ports = std::make_unique<ServerConnectivityService>(portOptions);
    ports->setDelegate(&portsDone);
    ports->start(inputs);
    ASSERT_TRUE(waitUntil([&] { return portsDone.calls == 1; }, 15s));
    MainQueue::sync([&] {
        ASSERT_EQ(portsDone.result.ports.size(), 1u);
        EXPECT_TRUE(portsDone.result.ports[0].portStatus);
    });

    struct QualityDone : ConnectionQualityServiceDelegate {
        void connectionQualityServiceDidFinish(std::vector<QualityResult> r) override {
            results = std::move(r);
            ++calls;
        }
        std::atomic<int> calls{0};
        std::vector<QualityResult> results;
    } qualityDone;
    ConnectionQualityService::Options qualityOptions;
    qualityOptions.probeTimeout = 3.0;
    qualityOptions.overallTimeout = 15.0;
    auto quality = std::make_unique<ConnectionQualityService>(qualityOptions);
    quality->setDelegate(&qualityDone);
    quality->start(inputs);  // no API key: no list, only the router
    ASSERT_TRUE(waitUntil([&] { return qualityDone.calls == 1; }, 20s));
    MainQueue::sync([&] {
        ASSERT_EQ(qualityDone.results.size(), 1u);
        EXPECT_EQ(qualityDone.results[0].dnsName, "Others");
        EXPECT_EQ(qualityDone.results[0].dnsIP, router_);
        // A plain HTTP server on 443 gives the HTTPS probe no web answer.
        EXPECT_EQ(qualityDone.results[0].headOutcome, "no web answer");
        ports.reset();
        quality.reset();
    });
    EXPECT_GE(atRouter->connectionCount(), 2u);  // the port check and the HEAD probe
    EXPECT_EQ(atTv->connectionCount(), 0u);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(SSDPLabHostile, BadAnswersAndDescriptionsNeverReachTheReportAsADevice) {
    struct Case {
        const char* why;
        std::string location;  // "" = no LOCATION; starting with "/" = on the rogue's server
        TestHttpResponse response;
        log::Channel channel;
        const char* line;
        bool addressWritten;
    } cases[] = {
        {"no LOCATION", "", {}, log::Channel::standardOutput, "finished with no ip", true},
        {"file:///etc/passwd",
         "file:///etc/passwd",
         {},
         log::Channel::standardOutput,
         "finished with error ",
         true},
        {"ftp",
         "ftp://" + rogue_ + "/rootDesc.xml",
         {},
         log::Channel::standardOutput,
         "finished with error ",
         true},
        {"gopher",
         "gopher://" + rogue_ + ":70/",
         {},
         log::Channel::standardOutput,
         "finished with error ",
         true},
        {"larger than the client's cap", "/big.xml",
         TestHttpResponse{.generatedBodySize = 9u << 20}, log::Channel::standardOutput,
         "finished with error ", true},
        {"not XML", "/text.xml", TestHttpResponse::text("<<<not xml"), log::Channel::debugOutput,
         "SSDP-Error: Cant decode data", true},
        {"no UDN", "/noudn.xml",
         TestHttpResponse::text(deviceDescription(TestDevice{.udn = std::nullopt})),
         log::Channel::debugOutput,
         "SSDP-Error: Cant decode data (a required device element is missing: UDN)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        resetRun();
        auto server = rogueServer([&](const TestHttpRequest&) { return c.response; });
        std::string location = c.location.rfind("/", 0) == 0 ? server->url(c.location) : c.location;
        std::string answer =
            c.location.empty() ? "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:rogue\r\n\r\n"
                               : ssdpAnswer(location);
        auto responder = rogueResponder(SSDPResponder::answering({answer}));
        startStep(1.0, rogue_);  // the rogue plays the gateway
        ASSERT_TRUE(waitForLine(c.channel, c.line, 15s));
        ASSERT_TRUE(waitUntil([&] { return ends_.ends >= 1; }, 5s));
        EXPECT_EQ(found(), c.addressWritten ? addressOnly(rogue_) : RouterFields{});
        EXPECT_EQ(ends_.ends, 1);
    }
}

TEST_F(SSDPLabHostile, ASilentDescriptionServerEndsTheStepAtTheStepsTime) {
    auto server =
        rogueServer([](const TestHttpRequest&) { return TestHttpResponse{.hang = true}; });
    auto responder = rogueResponder(SSDPResponder::answering({ssdpAnswer(server->url("/d.xml"))}));
    auto started = std::chrono::steady_clock::now();
    startStep(2.0, rogue_);
    // The gateway's answer ends the search at once; the description gets the step's time.
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 10s));
    EXPECT_TRUE(logged(log::Channel::standardOutput, "finished with error "));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_EQ(found(), addressOnly(rogue_));
    EXPECT_EQ(ends_.ends, 1);
}

TEST_F(SSDPLabHostile, ALateDescriptionIsWaitedFor) {
    auto server = rogueServer([](const TestHttpRequest&) {
        auto response = TestHttpResponse::text(deviceDescription());
        response.delay = 2s;
        return response;
    });
    auto responder = rogueResponder(SSDPResponder::answering({ssdpAnswer(server->url("/d.xml"))}));
    startStep(3.0, rogue_);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 15s));
    EXPECT_TRUE(logged(log::Channel::standardOutput, "finished with results success"));
    EXPECT_EQ(found().friendlyName, "Test Router");
    EXPECT_EQ(found().routerIPAddress, rogue_);
}

TEST_F(SSDPLabHostile, BurstsAndNonUtf8DatagramsYieldOneRouter) {
    auto server = rogueServer(
        [](const TestHttpRequest&) { return TestHttpResponse::text(deviceDescription()); });
    std::vector<std::string> answers;
    answers.push_back(
        "HTTP/1.1 200 OK\r\nSERVER: \xFF\xFE\r\nLOCATION: " + server->url("/bad.xml") + "\r\n\r\n");
    for (int i = 0; i < 300; ++i)
        answers.push_back(ssdpAnswer(server->url("/d" + std::to_string(i) + ".xml")));
    auto responder = rogueResponder(SSDPResponder::answering(answers));
    startStep(1.0, rogue_);
    ASSERT_TRUE(waitForLine(log::Channel::standardOutput, "finished with results success", 15s));
    std::this_thread::sleep_for(300ms);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/d0.xml");
    EXPECT_EQ(ends_.ends, 1);
    EXPECT_EQ(found().routerIPAddress, rogue_);
}
