// A record from a real scan of the lab (tests/lab/demo, `halvane scan --out`), analysed end to end.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "analysis/analyse.hpp"
#include "analysis/record_input.hpp"

using namespace halvane;

namespace {

HLVReportPayload labPayload() {
    std::ifstream file(std::string(HALVANE_ANALYSIS_FIXTURES) + "/lab_record.json");
    std::stringstream text;
    text << file.rdbuf();
    auto record = analysis::decodeRecord(text.str());
    EXPECT_TRUE(record) << record.error().message;
    return record ? analysis::analyse(*record) : HLVReportPayload{};
}

const HLVLocalConnectedDevice* deviceAt(const HLVReportPayload& payload, const std::string& ip) {
    if (!payload.localConnectedDevices)
        return nullptr;
    for (const auto& device : *payload.localConnectedDevices) {
        if (device.deviceIP == ip)
            return &device;
    }
    return nullptr;
}

}  // namespace

TEST(AnalyseLabRecord, WhatTheLabOffersIsWhatTheAnalysisSays) {
    HLVReportPayload payload = labPayload();
    ASSERT_TRUE(payload.customerInternetSpeed);
    auto speed = payload.customerInternetSpeed->quality();
    ASSERT_TRUE(speed);
    EXPECT_EQ(*speed, (std::pair<std::string, std::string>{"Excellent", "green"}));
    // The upload's samples rise from 174 to 594 Mbit/s: the test's figure is the last one, not
    // the mean of 386 the record keeps.
    EXPECT_EQ(payload.customerInternetSpeed->networkSpeedUpFinal, 594.5);
    EXPECT_EQ(payload.customerInternetSpeed->networkSpeedDownFinal, 125.2);

    // The router, its details and its MAC from the device list.
    ASSERT_TRUE(payload.customerRouterDetails);
    EXPECT_EQ(payload.customerRouterDetails->friendlyName, "Halvane Lab Router");
    EXPECT_EQ(payload.customerRouterDetails->routerMacAddress, "06:E5:0C:E3:9C:6C");
    ASSERT_TRUE(payload.networkTopology);
    EXPECT_EQ(payload.networkTopology->routerIPAddress, "10.77.0.1");
    EXPECT_EQ(payload.networkTopology->otherRouters, std::vector<std::string>{});
    EXPECT_EQ(payload.networkTopology->doubleNatDetected->isDoubleNat, false);

    // Quality hosts: the router first in rank, everything fast on the lab's links.
    ASSERT_TRUE(payload.connectionQuality);
    ASSERT_EQ(payload.connectionQuality->size(), 3u);
    for (const auto& host : *payload.connectionQuality) {
        EXPECT_EQ(host.connectionQualityColor->color, "green") << *host.dnsName;
        EXPECT_EQ(host.layerRanking, host.dnsName == "Others" ? 1 : 2) << *host.dnsName;
        EXPECT_EQ(host.pingValues->size(), 30u);
    }

    // Devices: the delayed one answers after 20 ms (shown, not judged: only loss is), the
    // silent one, found by ARP, not at all (there, not broken); the phone is not rated against
    // itself, and its own MAC is the scan's placeholder, so absent.
    ASSERT_EQ(payload.localConnectedDevices->size(), 6u);
    const auto* router = deviceAt(payload, "10.77.0.1");
    ASSERT_TRUE(router);
    EXPECT_EQ(router->isSubscriberRouter, true);
    const auto* delayed = deviceAt(payload, "10.77.0.22");
    ASSERT_TRUE(delayed);
    EXPECT_EQ(delayed->connectionQualityColor->color, "green");
    EXPECT_GT(*delayed->averagePingTime, 20);
    const auto* silent = deviceAt(payload, "10.77.0.21");
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->connectionQualityColor->quality, "Does not answer ping");
    EXPECT_EQ(silent->connectionQualityColor->color, "grey");
    EXPECT_EQ(deviceAt(payload, "10.77.0.23")->connectionQualityColor->color, "red");  // 4 of 30
    const auto* phone = deviceAt(payload, "10.77.0.10");
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->isSubscriberPhone, true);
    EXPECT_EQ(phone->connectionQualityColor->quality, "Not rated");
    EXPECT_FALSE(phone->deviceMacAddress);
    EXPECT_EQ(deviceAt(payload, "10.77.0.20")->manufacturer, "Raspberry Pi Foundation");

    // Connectivity: one of the three servers is the lab's unreachable one.
    const auto& basic = *payload.basicConnectivity;
    EXPECT_EQ(basic.summary->serverConnectivity->status, "2 of 3 reachable");
    EXPECT_EQ(basic.summary->serverConnectivity->color, "orange");
    EXPECT_EQ(basic.tcp, (std::vector<std::int64_t>{53, 443, 8080, 5000}));
    EXPECT_FALSE(basic.udp);
    EXPECT_EQ(basic.summary->portChecks->status, "4 of 10 TCP ports open");

    std::vector<std::string> alerts;
    for (const auto& alert : *payload.alerts)
        alerts.push_back(*alert.alertType);
    EXPECT_EQ(alerts, (std::vector<std::string>{"servers_unreachable", "upnp_enabled"}));
    EXPECT_EQ(payload.actions, std::vector<HLVReportAction>{});
    EXPECT_EQ(payload.incompleteAnalysis, false);
    ASSERT_TRUE(payload.userWifiNetwork);
    EXPECT_EQ(payload.userWifiNetwork->toJson().dump(), R"({"ssid_ip":"10.77.0.10"})");
    EXPECT_EQ(payload.sdkDetails->duration, 89);
    EXPECT_EQ(payload.customerDetails->key, "demo");

    std::string json = payload.toJson().dump();
    auto decoded = HLVReportPayload::fromJson(json);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->toJson().dump(), json);
}
