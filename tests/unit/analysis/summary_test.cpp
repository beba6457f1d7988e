// The readable summary of `halvane analyse`.
#include <gtest/gtest.h>

#include "analysis/analyse.hpp"
#include "cli/analyse_summary.hpp"

using namespace halvane;

namespace {

std::string summaryOf(const Report& record) {
    std::string out;
    for (const auto& line : cli::analysisSummary(analysis::analyse(record)))
        out += line + "\n";
    return out;
}

}  // namespace

TEST(AnalyseSummary, NamesEverySectionAndWhatItFound) {
    Report r;
    r.routerIPAddress = "192.168.1.1";
    r.networkSpeedDown = 9.5;
    r.networkSpeedUp = 2;
    r.networkSpeedDownSegments = {9.5};
    r.dnsRawPingResults = {{"Resolver", "198.51.100.53", 3, 30, {20, 24}}};
    LocalDevice printer;
    printer.deviceIP = "192.168.1.7";
    printer.deviceName = "Hall Printer";
    printer.numPacketsSent = 1;
    printer.pingValues = {0};
    r.localDevices = {printer};
    std::string text = summaryOf(r);
    for (const char* expected : {
             "9.50 Mbit/s down, 2.00 Mbit/s up: Poor (red)",
             "Resolver 198.51.100.53: 22.00 ms, 4.00 ms, 10.0 %: Poor (red)",
             "192.168.1.7 Hall Printer - -: -, -: Not measured (grey)",
             "router: 192.168.1.1",
             "slow_download: The download speed is 9.5 Mbit/s, below 10 Mbit/s.",
             "Actions\n  none",
             "The record lacks a part of the scan (path to the Internet): the analysis is "
             "incomplete.",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST(AnalyseSummary, FinalSpeedsReasonsNatAndInformation) {
    Report r;
    r.routerIPAddress = "192.168.1.1";
    r.friendlyName = "Gateway";
    r.networkSpeedDown = 300;
    r.networkSpeedDownSegments = {100, 300, 500};
    r.networkSpeedUp = 0.3;
    r.networkSpeedUpSegments = {0.1, 0.3, 0.5};
    QualityResult silent{"Far", "198.51.100.9", 30, 30, {}};
    silent.headOutcome = "no web answer";
    r.dnsRawPingResults = {silent};
    r.traceroute = {{"10.1.1.1", {{"192.168.1.1", "n", {1}}}}};
    std::string text = summaryOf(r);
    for (const char* expected : {
             "500.00 Mbit/s down, 0.50 Mbit/s up: Poor (red)",
             "Far 198.51.100.9: -, -, -: Not measured: no web answer (grey)",
             "double NAT: unknown",
             "upnp_enabled (information): ",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST(AnalyseSummary, AnEmptyRecordSaysNothingWasMeasured) {
    std::string text = summaryOf(Report{});
    for (const char* expected :
         {"Speed\n  not measured",
          "Responsiveness (round trip idle, downloading, uploading)\n  not measured",
          "Connection quality (average, jitter, loss)\n  not measured",
          "Local devices (average, loss)\n  none found", "Topology\n  unknown", "Alerts\n  none"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST(AnalyseSummary, ShowsTheLatencyUnderLoadAndItsGrade) {
    Report r;
    r.latencyIdleMs = 4;
    r.latencyDownloadMedianMs = 20;
    r.latencyUploadMedianMs = 250;
    std::string text = summaryOf(r);
    EXPECT_NE(text.find("Responsiveness (round trip idle, downloading, uploading)\n"
                        "  4.00 ms, 20.00 ms, 250.00 ms: grade D"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("  router:"), std::string::npos) << "no router figures, no line";
    r.gatewayLatencyIdleMs = 1;
    r.gatewayLatencyDownloadMedianMs = 2;
    r.gatewayLatencyUploadMedianMs = 3.5;
    text = summaryOf(r);
    EXPECT_NE(text.find("grade D\n  router: 1.00 ms, 2.00 ms, 3.50 ms; queue: beyond the home "
                        "network"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("bufferbloat: "), std::string::npos) << text;
}
