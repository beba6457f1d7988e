// From hop records to the report's traceroute entries.
#include "halvane/traceroute/detail/traceroute_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace halvane;

TEST(TracerouteResult, HopTimesInMillisecondsToThreeDecimals) {
    PTracerRouteResModel hop(3, 5);
    hop.durations = {0.0123456, 0, 0, 0, 0};  // one answered probe out of five
    EXPECT_EQ(hopMilliseconds(hop), (std::vector<double>{12.346, 0, 0, 0, 0}));
    hop.durations = {0.0129, 0.0004, 1.5, 0.0000004, 0};
    EXPECT_EQ(hopMilliseconds(hop), (std::vector<double>{12.9, 0.4, 1500, 0, 0}));
    // Slots below zero (which the engine does not produce) are left out.
    hop.durations = {-1, 0.002, -0.5, 0.001, 0};
    EXPECT_EQ(hopMilliseconds(hop), (std::vector<double>{2, 1, 0}));
}

TEST(TracerouteResult, ProbesKeepAnswersUnderAMillisecondApartFromLostOnes) {
    PTracerRouteResModel hop(1, 5);
    // 0.4567 ms, lost, 0.4 us (answered, below every resolution), 1.5 s, lost.
    hop.durations = {0.0004567, 0, 0.0000004, 1.5, 0};
    const HopMap::Probes probes = {0.46, std::nullopt, 0.0, 1500.0, std::nullopt};
    EXPECT_EQ(hopProbeMilliseconds(hop), probes);
    // Slots below zero are left out, as from the times.
    hop.durations = {-1, 0.002, 0};
    EXPECT_EQ(hopProbeMilliseconds(hop), (HopMap::Probes{2.0, std::nullopt}));

    EXPECT_EQ(twoDecimals(0.455), 0.46);  // 0.455 is 0.45500000000000001554 as a double
    EXPECT_EQ(twoDecimals(12.344), 12.34);
    EXPECT_EQ(twoDecimals(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(twoDecimals(std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(TracerouteResult, AHopUnderAMillisecondKeepsItsTimesAndItsName) {
    PTracerRouteResModel record(1, 5);
    record.durations = {0.0004567, 0, 0.0000004, 0.0012, 0};
    TracerouteResult result;
    result.destination = "inet.example";
    result.hops.set("10.0.0.1", hopMilliseconds(record), hopProbeMilliseconds(record));
    result.hops.set("192.0.2.9", {1, 2, 3, 4, 5});
    result.hopNames = {{"10.0.0.1", "gateway.home.arpa"}, {"192.0.2.77", "not a hop"}};
    std::vector<Trace> traces = tracesOf({result});
    ASSERT_EQ(traces.size(), 1u);
    ASSERT_EQ(traces[0].hops.size(), 2u);
    const TraceHop& near = traces[0].hops[0];
    EXPECT_EQ(near.rttValues, (std::vector<std::int64_t>{0, 0, 0, 1, 0}));  // as ever
    EXPECT_EQ(near.rttMs, (HopMap::Probes{0.46, std::nullopt, 0.0, 1.2, std::nullopt}));
    EXPECT_EQ(near.hopName, "gateway.home.arpa");
    EXPECT_EQ(traces[0].hops[1].hopName, std::nullopt);  // no name: no key
    EXPECT_EQ(near.toJson().dump(),
              R"({"dns_ip":"10.0.0.1","dns_name":"Unknown","hop_name":"gateway.home.arpa",)"
              R"("rtt_ms":[0.46,null,0.0,1.2,null],"rtt_values":[0,0,0,1,0]})");
}

TEST(TracerouteResult, EachResultBecomesOneTraceInOrder) {
    TracerouteResult first;
    first.destination = "inet.example";
    first.hops = {{"10.0.0.1", {12.9, 0.4, 0, 0, 0}}, {"192.0.2.9", {1.999, 2, 3, 4, 5}}};
    TracerouteResult empty;  // a result without hops still makes an entry
    empty.destination = "192.0.2.1";
    std::vector<Trace> traces = tracesOf({first, empty});

    ASSERT_EQ(traces.size(), 2u);
    const Trace& trace = traces[0];
    EXPECT_EQ(trace.dnsDestinationIP, "inet.example");
    ASSERT_EQ(trace.hops.size(), 2u);
    // Times given without probes: a time above 0 was answered.
    EXPECT_EQ(trace.hops[0],
              (TraceHop{"10.0.0.1",
                        "Unknown",
                        {12, 0, 0, 0, 0},
                        HopMap::Probes{12.9, 0.4, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(trace.hops[1],
              (TraceHop{"192.0.2.9", "Unknown", {1, 2, 3, 4, 5}, HopMap::Probes{2, 2, 3, 4, 5}}));
    EXPECT_EQ(traces[1].dnsDestinationIP, "192.0.2.1");
    EXPECT_TRUE(traces[1].hops.empty());

    auto json = traces[1].toJson();
    EXPECT_EQ(json.dump(), R"({"dns_destination_ip":"192.0.2.1","hops":[]})");
    EXPECT_EQ(trace.toJson()["hops"][0].dump(),
              R"({"dns_ip":"10.0.0.1","dns_name":"Unknown","rtt_ms":[12.9,0.4,null,null,null],)"
              R"("rtt_values":[12,0,0,0,0]})");
}

TEST(TracerouteResult, TimesThatAreNotNumbersDoNotBreakTheConversion) {
    TracerouteResult odd;
    odd.destination = "x";
    odd.hops = {{"10.0.0.1",
                 {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                  -0.9, 1e300}}};
    std::vector<Trace> traces = tracesOf({odd});
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].hops[0].rttValues, (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(traces[0].hops[0].rttMs,
              (HopMap::Probes{std::nullopt, std::nullopt, std::nullopt, 1e300}));
}

TEST(TracerouteResult, HopsKeepThePathOrderAndARouterMetAgainMovesToItsLaterHop) {
    HopMap hops;
    hops.set("198.51.100.9", {1});  // hop 1
    hops.set("10.0.0.2", {2});      // hop 2
    hops.set("172.16.0.1", {3});    // hop 3
    hops.set("10.0.0.2", {4});      // hop 4: the router of hop 2 again (a loop)
    std::vector<std::string> order;
    for (const auto& [address, times] : hops)
        order.push_back(address);
    EXPECT_EQ(order, (std::vector<std::string>{"198.51.100.9", "172.16.0.1", "10.0.0.2"}));
    EXPECT_EQ(hops.at("10.0.0.2"), (std::vector<double>{4}));
    EXPECT_EQ(hops.probesAt("10.0.0.2"), (HopMap::Probes{4.0}));  // the probes move with it
    EXPECT_EQ(hops.probesAt("198.51.100.9"), (HopMap::Probes{1.0}));
    EXPECT_THROW((void)hops.at("192.0.2.1"), std::out_of_range);
    EXPECT_THROW((void)hops.probesAt("192.0.2.1"), std::out_of_range);
}
