#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/upnp/detail/router_choice.hpp"
#include "halvane/upnp/detail/ssdp_client_service.hpp"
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

using halvane::test::RouterFields;
using halvane::test::routerFields;

// The scan manager's side: how often, on which thread, and what it was handed.
class EndRecorder : public SSDPClientServiceDelegate {
  public:
    void ssdpClientServiceDidFinish(RouterFound found) override {
        onMainQueue = onMainQueue && MainQueue::isCurrent();
        router = std::move(found);
        ++ends;
    }
    std::atomic<int> ends{0};
    bool onMainQueue = true;  // main queue only
    RouterFound router;       // main queue only: the last end's
};

class SSDPClientServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        log::setSink([this](log::Channel channel, std::string_view text) {
            std::lock_guard lock(logMutex_);
            lines_.emplace_back(channel, std::string(text));
        });
        resetRun();
    }
    // Nothing handed over yet, as at the beginning of a scan.
    void resetRun() {
        MainQueue::sync([&] { ends_.router = {}; });
    }
    // The router fields of what the last end handed over.
    RouterFields found() {
        RouterFields fields;
        MainQueue::sync([&] { fields = routerFields(ends_.router); });
        return fields;
    }
    void TearDown() override {
        MainQueue::sync([&] { service_.reset(); });
        log::setSink(nullptr);
    }

    // Starts a run as the scan manager does: on the main queue.
    // The loopback responder plays the default gateway unless a test names another.
    void start(const SSDPResponder& responder, double duration = 5,
               std::optional<std::string> gateway = "127.0.0.1") {
        MainQueue::sync([&] {
            if (!service_) {
                service_ = std::make_unique<SSDPClientService>(wifiInterface_);
                service_->setDelegate(&ends_);
            }
            service_->setGatewayLookup([gateway] { return gateway; });
            service_->client().setDestination(responder.endpoint());
            service_->setSearchDuration(duration);
            service_->start({});
        });
    }

    bool logged(log::Channel channel, const std::string& prefix) const {
        std::lock_guard lock(logMutex_);
        for (const auto& [c, text] : lines_)
            if (c == channel && text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    bool waitForLine(log::Channel channel, const std::string& prefix,
                     std::chrono::milliseconds deadline = 15s) const {
        return waitUntil([&] { return logged(channel, prefix); }, deadline);
    }

    std::string wifiInterface_ = "lo";  // loopback only
    EndRecorder ends_;
    std::unique_ptr<SSDPClientService> service_;
    mutable std::mutex logMutex_;
    std::vector<std::pair<log::Channel, std::string>> lines_;
};

const RouterFields kNoRouter{};

RouterFields addressOnly(const std::string& host) {
    RouterFields f;
    f.routerIPAddress = f.hostname = host;
    return f;
}

}  // namespace

TEST_F(SSDPClientServiceTest, TakesTheFirstAnswerAsRouterAndEndsOnceItsDescriptionIsRead) {
    TestHttpServer server([](const TestHttpRequest&) {
        auto response = TestHttpResponse::text(deviceDescription());
        response.delay = 300ms;  // the step waits for it
        return response;
    });
    SSDPResponder responder(SSDPResponder::answering({ssdpAnswer(server.url("/rootDesc.xml"))}));
    start(responder);

    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 5s));
    EXPECT_TRUE(logged(log::Channel::standardOutput, "finished with results success"));
    MainQueue::sync([&] { EXPECT_TRUE(ends_.onMainQueue); });

    RouterFields expected{"127.0.0.1",
                          "127.0.0.1",
                          "TR-1",
                          "Halvane Tests",
                          "Loopback router",
                          "Test Router",
                          "urn:schemas-upnp-org:device:InternetGatewayDevice:1"};
    EXPECT_EQ(found(), expected);
    EXPECT_EQ(ends_.ends, 1);
    EXPECT_TRUE(logged(log::Channel::debugOutput, "SSDP: Did start"));
    EXPECT_TRUE(logged(log::Channel::debugOutput, "Stop SSDP discovery"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/rootDesc.xml");
    MainQueue::sync([&] { EXPECT_TRUE(service_->isServiceFound()); });
}

TEST_F(SSDPClientServiceTest, NoAnswerEndsAtTheShortenedDurationWithTheGatewayOnly) {
    SSDPResponder silent([](std::string_view) { return std::vector<SSDPReply>{}; });
    auto started = std::chrono::steady_clock::now();
    start(silent, 0.4);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(silent.searches().size(), 1u);
    // The route table names the router; with no UPnP answer nothing describes it.
    EXPECT_EQ(found(), addressOnly("127.0.0.1"));
    EXPECT_TRUE(logged(log::Channel::standardOutput,
                       "Router: 127.0.0.1, the default gateway (no SSDP answer from it"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ends_.ends, 1);
}

// Hostile or broken routers: one line per case with the line it must log and what the report
// may then hold. The step itself always ends once, at the first answer.
TEST_F(SSDPClientServiceTest, BadLocationsAndDescriptionsLeaveOnlyTheAddress) {
    // A readable local file holding a perfect description: were it fetched, fields would appear.
    std::string localFile = testing::TempDir() + "hv_ssdp_local_description.xml";
    std::ofstream(localFile) << deviceDescription();

    struct Case {
        const char* why;
        std::string location;  // "" = no LOCATION header; a path starting "/" = on the server
        TestHttpResponse response;
        log::Channel channel;
        const char* line;
        bool addressWritten;
    } cases[] = {
        {"no LOCATION", "", {}, log::Channel::standardOutput, "finished with no ip", true},
        {"local file",
         "file://" + localFile,
         {},
         log::Channel::standardOutput,
         "finished with error ",
         true},
        {"system file",
         "file:///etc/passwd",
         {},
         log::Channel::standardOutput,
         "finished with error ",
         true},
        {"ftp",
         "ftp://127.0.0.1:1/rootDesc.xml",
         {},
         log::Channel::standardOutput,
         "finished with error ",
         true},
        {"gopher",
         "gopher://127.0.0.1:1/",
         {},
         log::Channel::standardOutput,
         "finished with error ",
         true},
        {"not a URL",
         "rootDesc.xml",
         {},
         log::Channel::standardOutput,
         "finished with error ",
         true},
        {"larger than the client's cap", "/big.xml",
         TestHttpResponse{.generatedBodySize = 9u << 20}, log::Channel::standardOutput,
         "finished with error ", true},
        {"larger than a description may be", "/big.xml",
         TestHttpResponse{.generatedBodySize = 300u << 10}, log::Channel::standardOutput,
         "finished with error ", true},
        // Were these followed, the perfect description at /good.xml would fill the fields.
        {"a redirect", "/moved.xml", TestHttpResponse::redirect("/good.xml"),
         log::Channel::standardOutput, "finished with error ", true},
        {"a name for the same machine",
         "localhost",
         {},
         log::Channel::standardOutput,
         "finished with error description not fetched: the host is not an IPv4 address",
         true},
        {"empty body", "/empty.xml", TestHttpResponse::text(""), log::Channel::standardOutput,
         "finished with error ", true},
        {"not XML", "/text.xml", TestHttpResponse::text("Not Found"), log::Channel::debugOutput,
         "SSDP-Error: Cant decode data", true},
        {"error page", "/missing.xml",
         TestHttpResponse::text("<html><body>404<br></body></html>", 404),
         log::Channel::debugOutput, "SSDP-Error: Cant decode data", true},
        {"no UDN", "/noudn.xml",
         TestHttpResponse::text(deviceDescription(TestDevice{.udn = std::nullopt})),
         log::Channel::debugOutput,
         "SSDP-Error: Cant decode data (a required device element is missing: UDN)", true},
        {"no manufacturer", "/nomaker.xml",
         TestHttpResponse::text(deviceDescription(TestDevice{.manufacturer = std::nullopt})),
         log::Channel::debugOutput,
         "SSDP-Error: Cant decode data (a required device element is missing: manufacturer)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        resetRun();
        ends_.ends = 0;
        TestHttpServer server([&](const TestHttpRequest& request) {
            if (request.target == "/good.xml")
                return TestHttpResponse::text(deviceDescription());
            return c.response;
        });
        std::string location = c.location.rfind("/", 0) == 0 ? server.url(c.location) : c.location;
        if (c.location == "localhost")
            location = "http://localhost:" + std::to_string(server.port()) + "/good.xml";
        std::string answer = c.location.empty()
                                 ? "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:x\r\n\r\n"
                                 : ssdpAnswer(location);
        SSDPResponder responder(SSDPResponder::answering({answer}));
        start(responder);
        ASSERT_TRUE(waitForLine(c.channel, c.line));
        ASSERT_TRUE(waitUntil([&] { return ends_.ends >= 1; }, 5s));
        EXPECT_EQ(found(), c.addressWritten ? addressOnly("127.0.0.1") : kNoRouter);
        EXPECT_FALSE(logged(log::Channel::standardOutput, "finished with results success"));
        EXPECT_EQ(ends_.ends, 1);
        MainQueue::sync([&] { service_.reset(); });
        {
            std::lock_guard lock(logMutex_);
            lines_.clear();
        }
    }
    std::remove(localFile.c_str());
}

TEST_F(SSDPClientServiceTest, OnlyTheFirstAnswerOfABurstIsTaken) {
    TestHttpServer server(
        [](const TestHttpRequest&) { return TestHttpResponse::text(deviceDescription()); });
    std::vector<std::string> burst;
    for (int i = 0; i < 100; ++i)
        burst.push_back(ssdpAnswer(server.url("/d" + std::to_string(i) + ".xml")));
    SSDPResponder responder(SSDPResponder::answering(burst));
    start(responder);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends >= 1; }, 5s));
    std::this_thread::sleep_for(200ms);  // room for a wrongly taken second answer to show
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/d0.xml");
    EXPECT_EQ(ends_.ends, 1);
}

TEST_F(SSDPClientServiceTest, ADatagramThatIsNotUtf8IsPassedOver) {
    TestHttpServer server(
        [](const TestHttpRequest&) { return TestHttpResponse::text(deviceDescription()); });
    SSDPResponder responder(SSDPResponder::answering({
        "HTTP/1.1 200 OK\r\nSERVER: \xC0\xAF\r\nLOCATION: " + server.url("/evil.xml") + "\r\n\r\n",
        ssdpAnswer(server.url("/good.xml")),
    }));
    start(responder);
    ASSERT_TRUE(waitForLine(log::Channel::standardOutput, "finished with results success"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/good.xml");
}

TEST_F(SSDPClientServiceTest, StopMidSearchReportsTheEndBeforeItReturns) {
    SSDPResponder silent([](std::string_view) { return std::vector<SSDPReply>{}; });
    start(silent, 10);
    ASSERT_TRUE(waitUntil([&] { return silent.searches().size() == 1; }, 5s));
    int endsAfterStop = -1;
    MainQueue::sync([&] {
        service_->stop();
        endsAfterStop = ends_.ends;
        service_->stop();
    });
    EXPECT_EQ(endsAfterStop, 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ends_.ends, 1);
    EXPECT_EQ(found(), kNoRouter);
}

TEST_F(SSDPClientServiceTest, SocketFailureEndsTheStep) {
    wifiInterface_ = "hvnosuch0";
    SSDPResponder responder(SSDPResponder::answering({ssdpAnswer("http://127.0.0.1:1/")}));
    start(responder);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 5s));
    EXPECT_TRUE(logged(log::Channel::debugOutput, "SSDP-Error: "));
    EXPECT_TRUE(responder.searches().empty());
}

TEST_F(SSDPClientServiceTest, ALaterRunIsNotEndedByTheEarlierOne) {
    TestHttpServer server(
        [](const TestHttpRequest&) { return TestHttpResponse::text(deviceDescription()); });
    SSDPResponder silent([](std::string_view) { return std::vector<SSDPReply>{}; });
    SSDPResponder answering(SSDPResponder::answering({ssdpAnswer(server.url("/d.xml"))}));

    // First run: a short search that is stopped early; its timed stop still fires later.
    start(silent, 0.3);
    MainQueue::sync([&] { service_->stop(); });
    ASSERT_EQ(ends_.ends, 1);

    // Second run: a long search; the first run's leftovers must not end it.
    start(silent, 1.0);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(ends_.ends, 1);
    ASSERT_TRUE(waitUntil([&] { return ends_.ends == 2; }, 5s));

    // Third run finds a router.
    start(answering);
    ASSERT_TRUE(waitForLine(log::Channel::standardOutput, "finished with results success"));
    // The description's line comes before the WAN address is asked; the end follows that.
    ASSERT_TRUE(waitUntil([&] { return ends_.ends >= 3; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ends_.ends, 3);
    EXPECT_EQ(found().friendlyName, "Test Router");
}

TEST_F(SSDPClientServiceTest, DestroyedWhileTheDescriptionIsOnItsWay) {
    TestHttpServer server([](const TestHttpRequest&) {
        auto response = TestHttpResponse::text(deviceDescription());
        response.delay = 300ms;
        return response;
    });
    SSDPResponder responder(SSDPResponder::answering({ssdpAnswer(server.url("/d.xml"))}));
    start(responder);
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 5s));
    MainQueue::sync([&] { service_.reset(); });
    std::this_thread::sleep_for(500ms);
    // Gone before its end: nothing is handed over, now or when the description arrives.
    EXPECT_EQ(found(), kNoRouter);
    EXPECT_EQ(ends_.ends, 0);
}

TEST_F(SSDPClientServiceTest, ARouterWithoutTheOptionalElementsIsStillDescribed) {
    TestHttpServer server([](const TestHttpRequest&) {
        return TestHttpResponse::text(
            deviceDescription(TestDevice{.modelNumber = std::nullopt,
                                         .serialNumber = std::nullopt,
                                         .modelDescription = std::nullopt}));
    });
    SSDPResponder responder(SSDPResponder::answering({ssdpAnswer(server.url("/rootDesc.xml"))}));
    start(responder);
    ASSERT_TRUE(waitForLine(log::Channel::standardOutput, "finished with results success"));
    RouterFields expected{"127.0.0.1",
                          "127.0.0.1",
                          "TR-1",
                          "Halvane Tests",
                          std::nullopt,
                          "Test Router",
                          "urn:schemas-upnp-org:device:InternetGatewayDevice:1"};
    EXPECT_EQ(found(), expected);
}

// Which answers describe the router. On loopback every answer comes from 127.0.0.1: a gateway
// of 192.0.2.1 makes each of them another device's, whatever type it claims.
TEST_F(SSDPClientServiceTest, OnlyTheGatewaysOwnAnswerDescribesTheRouter) {
    // Answers by name: ST and USN as such devices send them, LOCATION /<name>.xml.
    auto answerOf = [](const TestHttpServer& server, const std::string& name) {
        const std::string location = server.url("/" + name + ".xml");
        if (name == "tv")
            return ssdpAnswer(location, "urn:schemas-upnp-org:device:MediaRenderer:1",
                              "uuid:tv::urn:schemas-upnp-org:device:MediaRenderer:1");
        if (name == "igd")
            return ssdpAnswer(location, "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                              "uuid:igd::urn:schemas-upnp-org:device:InternetGatewayDevice:2");
        if (name == "nolocation")
            return std::string("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:n\r\n\r\n");
        return ssdpAnswer(location, "upnp:rootdevice", "uuid:printer::upnp:rootdevice");
    };
    struct Case {
        const char* why;
        std::vector<std::string> answers;
        std::optional<std::string> gateway;
        std::optional<std::string> fetched;  // the one description read, if any
        RouterFields router;
        const char* line;
        bool waitsForTheDuration;
    } cases[] = {
        {"a TV and a gateway device answer, the gateway is silent",
         {"tv", "printer", "igd"},
         "192.0.2.1",
         std::nullopt,
         addressOnly("192.0.2.1"),
         "Router: 192.0.2.1, the default gateway (no SSDP answer from it: UPnP off or filtered; "
         "3 answers from other devices do not describe it)",
         true},
        {"no default route: no router, no search",
         {"igd"},
         std::nullopt,
         std::nullopt,
         kNoRouter,
         "Router: none, no IPv4 default route on the scanned interface",
         false},
        {"the gateway answers first without a LOCATION, then with one",
         {"nolocation", "tv"},
         "127.0.0.1",
         "/tv.xml",
         {"127.0.0.1", "127.0.0.1", "TR-1", "Halvane Tests", "Loopback router", "Test Router",
          "urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
         "Router: 127.0.0.1, the default gateway (described by its own SSDP answer)",
         false},
        {"the gateway names no description at all",
         {"nolocation"},
         "127.0.0.1",
         std::nullopt,
         addressOnly("127.0.0.1"),
         "Router: 127.0.0.1, the default gateway (its SSDP answers name no description)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        resetRun();
        ends_.ends = 0;
        TestHttpServer server(
            [](const TestHttpRequest&) { return TestHttpResponse::text(deviceDescription()); });
        std::vector<std::string> answers;
        for (const auto& name : c.answers)
            answers.push_back(answerOf(server, name));
        SSDPResponder responder(SSDPResponder::answering(answers));
        auto started = std::chrono::steady_clock::now();
        start(responder, 1.0, c.gateway);
        ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 5s));
        auto took = std::chrono::steady_clock::now() - started;
        if (c.waitsForTheDuration) {
            EXPECT_GE(took, 1000ms);
        } else {
            EXPECT_LT(took, 900ms);
        }
        EXPECT_TRUE(logged(log::Channel::standardOutput, c.line));
        EXPECT_EQ(found(), c.router);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.fetched ? 1u : 0u);
        if (c.fetched)
            EXPECT_EQ(requests[0].target, *c.fetched);
        EXPECT_EQ(responder.searches().size(), c.gateway ? 1u : 0u);
        MainQueue::sync([&] { service_.reset(); });
        std::lock_guard lock(logMutex_);
        lines_.clear();
    }
}

// A description that offers a WAN connection is asked for the router's WAN address, at a
// control URL on the router only.
TEST_F(SSDPClientServiceTest, ReadsTheWanAddressFromTheGatewaysWanConnection) {
    const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    auto description = [&](const std::string& control) {
        std::string text = deviceDescription();
        std::string services =
            "<deviceList><device><deviceType>urn:schemas-upnp-org:device:"
            "WANDevice:1</deviceType><serviceList><service><serviceType>" +
            type + "</serviceType><controlURL>" + control +
            "</controlURL></service></serviceList></device></deviceList>";
        return text.insert(text.rfind("</device>"), services);
    };
    const std::string soapAnswer =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/"
        "\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"" +
        type +
        "\"><NewExternalIPAddress>198.51.100.7</NewExternalIPAddress>"
        "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
    TestHttpServer elsewhere(
        [&](const TestHttpRequest&) { return TestHttpResponse::text(soapAnswer); }, "127.0.0.2");
    struct Case {
        const char* why;
        std::string control;
        std::optional<std::string> wan;
        const char* line;
    } cases[] = {
        {"on the router", "/ctl/IPConn", "198.51.100.7", "WAN address: 198.51.100.7"},
        {"relative to the description", "ctl/IPConn", "198.51.100.7", "WAN address: 198.51.100.7"},
        {"on another host", elsewhere.url("/ctl/IPConn"), std::nullopt,
         "WAN address not asked: control URL the host 127.0.0.2 is not 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        resetRun();
        ends_.ends = 0;
        TestHttpServer server([&](const TestHttpRequest& request) {
            if (request.method == "POST")
                return TestHttpResponse::text(soapAnswer);
            return TestHttpResponse::text(description(c.control));
        });
        SSDPResponder responder(
            SSDPResponder::answering({ssdpAnswer(server.url("/rootDesc.xml"))}));
        start(responder);
        ASSERT_TRUE(waitUntil([&] { return ends_.ends == 1; }, 5s));
        EXPECT_TRUE(logged(log::Channel::standardOutput, c.line));
        EXPECT_EQ(found().friendlyName, "Test Router");
        std::optional<std::string> wan;
        MainQueue::sync([&] { wan = ends_.router.wanAddress; });
        EXPECT_EQ(wan, c.wan);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.wan ? 2u : 1u);
        if (c.wan) {
            EXPECT_EQ(requests[1].target, "/ctl/IPConn");
            EXPECT_EQ(requests[1].header("SOAPAction"), "\"" + type + "#GetExternalIPAddress\"");
            EXPECT_NE(requests[1].body.find("<u:GetExternalIPAddress xmlns:u=\"" + type),
                      std::string::npos);
        }
        MainQueue::sync([&] { service_.reset(); });
        std::lock_guard lock(logMutex_);
        lines_.clear();
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(RouterChoice, TheDefaultGatewayIsTheRouterAndOnlyItsAnswerDescribesIt) {
    auto answer = [](std::string host, std::optional<std::string> location) {
        SSDPService s;
        s.host = std::move(host);
        s.location = std::move(location);
        s.searchTarget = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
        return s;
    };
    const auto tv = answer("10.0.0.5", "http://10.0.0.5/d.xml");
    // Another device that points at the gateway's address does not speak for it.
    const auto pointsAtGateway = answer("10.0.0.6", "http://10.0.0.1/d.xml");
    const auto bare = answer("10.0.0.1", std::nullopt);
    const auto router = answer("10.0.0.1", "http://10.0.0.1:5000/rootDesc.xml");
    struct Case {
        const char* why;
        std::optional<std::string> gateway;
        std::vector<SSDPService> answers;
        std::optional<std::string> described;  // the LOCATION taken
        const char* line;
    } cases[] = {
        {"gateway after others",
         "10.0.0.1",
         {tv, pointsAtGateway, router},
         "http://10.0.0.1:5000/rootDesc.xml",
         "Router: 10.0.0.1, the default gateway (described by its own SSDP answer)"},
        {"gateway silent",
         "10.0.0.1",
         {tv, pointsAtGateway},
         std::nullopt,
         "Router: 10.0.0.1, the default gateway (no SSDP answer from it: UPnP off or filtered; 2 "
         "answers from other devices do not describe it)"},
        {"gateway without LOCATION",
         "10.0.0.1",
         {bare},
         std::nullopt,
         "Router: 10.0.0.1, the default gateway (its SSDP answers name no description)"},
        {"no gateway",
         std::nullopt,
         {tv, router},
         std::nullopt,
         "Router: none, no IPv4 default route on the scanned interface"},
        {"empty gateway text is none",
         "",
         {router},
         std::nullopt,
         "Router: none, no IPv4 default route on the scanned interface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RouterChoice choice(c.gateway);
        for (const auto& a : c.answers)
            choice.consider(a);
        EXPECT_EQ(choice.isSettled(), c.described.has_value());
        ASSERT_EQ(choice.gatewayAnswer().has_value(), c.described.has_value());
        if (c.described)
            EXPECT_EQ(choice.gatewayAnswer()->location, *c.described);
        EXPECT_EQ(choice.explain(), c.line);
    }
    // Once settled, later answers change nothing.
    RouterChoice choice(std::string("10.0.0.1"));
    EXPECT_TRUE(choice.consider(router));
    EXPECT_TRUE(choice.consider(answer("10.0.0.1", "http://10.0.0.1/other.xml")));
    EXPECT_EQ(choice.gatewayAnswer()->location, router.location);
}
