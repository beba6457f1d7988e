// The engines without a network: everything that happens before a socket exists or instead of
// one. Sending real echoes is for the lab tests.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/icmp/simple_ping.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/support/ping_recorder.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using test::PingEvent;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes ipv4Reply(std::uint16_t id, std::uint16_t seq) {
    Bytes d(20, 0);
    d[0] = 0x45;
    d[9] = 1;
    Bytes m = icmp::echoPacket(icmp::kTypeEchoReply, id, seq, icmp::defaultPayload(seq), true);
    d.insert(d.end(), m.begin(), m.end());
    return d;
}

// A loop of the test's own, to check that reports arrive on the executor given to start().
struct OwnLoop {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    ~OwnLoop() {
        guard.reset();
        thread.join();
    }
};

}  // namespace

TEST(NewSimplePing, SendingWithoutASocketFailsWithNineAndStillAdvances) {
    test::NewSimplePingRecorder recorder;
    NewSimplePing pinger("127.0.0.1");
    pinger.setDelegate(&recorder);
    pinger.sendPingWithData(std::nullopt);
    pinger.sendPingWithData(Bytes{1, 2, 3});
    auto failures = recorder.of(PingEvent::sendFailed);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].error, Error::posix(9));
    EXPECT_EQ(failures[0].error.message(), "no socket");
    EXPECT_EQ(failures[0].sequenceNumber, 0);
    EXPECT_EQ(failures[0].packet.size(), 64u);
    EXPECT_EQ(failures[1].sequenceNumber, 1);
    EXPECT_EQ(failures[1].packet,
              icmp::echoPacket(8, pinger.identifier(), 1, Bytes{1, 2, 3}, true));
    EXPECT_EQ(pinger.nextSequenceNumber(), 2);
    EXPECT_EQ(recorder.count(PingEvent::sent), 0u);
    EXPECT_FALSE(pinger.sendTimeForSequenceNumber(0));  // nothing was written
}

TEST(NewSimplePing, CounterWrapsAfter65536SendsAndLateRepliesStillCount) {
    NewSimplePing pinger("127.0.0.1");
    for (int i = 0; i < 65536; ++i) {
        EXPECT_FALSE(pinger.nextSequenceNumberHasWrapped()) << i;
        pinger.sendPingWithData(Bytes{});
    }
    EXPECT_EQ(pinger.nextSequenceNumber(), 0);
    EXPECT_TRUE(pinger.nextSequenceNumberHasWrapped());
    for (int i = 0; i < 19; ++i)
        pinger.sendPingWithData(Bytes{});
    EXPECT_TRUE(pinger.validateSequenceNumber(65500));
    EXPECT_TRUE(pinger.validateSequenceNumber(18));
    EXPECT_FALSE(pinger.validateSequenceNumber(20));
    EXPECT_FALSE(pinger.validateSequenceNumber(65000));
}

TEST(NewSimplePing, CodecOperationsUseItsIdentifierAndCounter) {
    NewSimplePing pinger("127.0.0.1");
    pinger.sendPingWithData(std::nullopt);  // next = 1
    const Bytes payload = {9, 9};
    Bytes packet = pinger.pingPacketWithTypePayloadRequiresChecksum(8, payload, true);
    EXPECT_EQ(packet, icmp::echoPacket(8, pinger.identifier(), 1, payload, true));
    EXPECT_EQ(pinger.pingPacketWithTypePayloadRequiresChecksum(128, payload, false)[2], 0);

    // No address yet: neither family's rule applies.
    Bytes reply = ipv4Reply(pinger.identifier(), 0);
    std::uint16_t seq = 99;
    EXPECT_FALSE(pinger.validatePingResponsePacketSequenceNumber(reply, seq));
    // The IPv4 rule accepts and cuts the IPv4 header off in place.
    ASSERT_TRUE(pinger.validatePing4ResponsePacketSequenceNumber(reply, seq));
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[0], 0);
    Bytes other = ipv4Reply(static_cast<std::uint16_t>(pinger.identifier() + 1), 0);
    EXPECT_FALSE(pinger.validatePing4ResponsePacketSequenceNumber(other, seq));
    EXPECT_EQ(other.size(), 84u);

    EXPECT_EQ(NewSimplePing::icmpHeaderOffsetInIPv4Packet(Bytes(27, 0x45)), icmp::kNotFound);
    EXPECT_EQ(NewSimplePing::srcAddrInIPv4Packet(ipv4Reply(1, 1)), "0.0.0.0");
}

TEST(NewSimplePing, AddressStyleThatExcludesTheOnlyAddressFailsWithHostNotFound) {
    struct Row {
        const char* host;
        NewSimplePingAddressStyle style;
    };
    for (Row row : {Row{"::1", NewSimplePingAddressStyleICMPv4},
                    Row{"127.0.0.1", NewSimplePingAddressStyleICMPv6}}) {
        SCOPED_TRACE(row.host);
        test::NewSimplePingRecorder recorder;
        NewSimplePing pinger(row.host);
        std::atomic<bool> onMainQueue{false};
        recorder.then = [&](NewSimplePing& p, const PingEvent&) {
            onMainQueue = MainQueue::isCurrent();
            EXPECT_EQ(p.hostAddress(), std::nullopt);  // stopped before the report
        };
        pinger.setDelegate(&recorder);
        pinger.setAddressStyle(row.style);
        pinger.start();
        ASSERT_TRUE(recorder.waitForCount(PingEvent::failed, 1));
        auto failure = recorder.of(PingEvent::failed)[0].error;
        EXPECT_EQ(failure.domain, Error::kCFErrorDomainCFNetwork);
        EXPECT_EQ(failure.code, 1);
        EXPECT_TRUE(onMainQueue);
        EXPECT_EQ(recorder.events().size(), 1u);
    }
}

TEST(NewSimplePing, ReportsOnTheExecutorItWasStartedOn) {
    OwnLoop loop;
    auto strand = boost::asio::make_strand(loop.context);
    test::NewSimplePingRecorder recorder;
    NewSimplePing pinger("::1");
    pinger.setDelegate(&recorder);
    pinger.setAddressStyle(NewSimplePingAddressStyleICMPv4);
    pinger.start(strand);
    ASSERT_TRUE(recorder.waitForCount(PingEvent::failed, 1));
    EXPECT_EQ(recorder.events()[0].thread, loop.thread.get_id());
}

TEST(NewSimplePing, StopBeforeStartTwiceOrBeforeTheResolutionReportsIsQuiet) {
    test::NewSimplePingRecorder recorder;
    NewSimplePing pinger("::1");
    pinger.setDelegate(&recorder);
    pinger.setAddressStyle(NewSimplePingAddressStyleICMPv4);
    pinger.stop();
    pinger.stop();
    // Started and stopped in one pass of the main queue: the resolution's report is dropped.
    MainQueue::sync([&] {
        pinger.start();
        pinger.stop();
        pinger.stop();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(recorder.events().empty());
    // And it may be started again.
    pinger.start();
    EXPECT_TRUE(recorder.waitForCount(PingEvent::failed, 1));
}

TEST(NewSimplePing, SecondStartWhileResolvingIsIgnored) {
    test::NewSimplePingRecorder recorder;
    NewSimplePing pinger("::1");
    pinger.setDelegate(&recorder);
    pinger.setAddressStyle(NewSimplePingAddressStyleICMPv4);
    MainQueue::sync([&] {
        pinger.start();
        pinger.start();
    });
    ASSERT_TRUE(recorder.waitForCount(PingEvent::failed, 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.count(PingEvent::failed), 1u);
}

TEST(NewSimplePing, WeakDelegateThatIsGoneIsNotCalled) {
    NewSimplePing pinger("127.0.0.1");
    auto recorder = std::make_shared<test::NewSimplePingRecorder>();
    pinger.setDelegate(std::weak_ptr<NewSimplePingDelegate>(recorder));
    pinger.sendPingWithData(std::nullopt);
    EXPECT_EQ(recorder->count(PingEvent::sendFailed), 1u);
    std::weak_ptr<test::NewSimplePingRecorder> watch = recorder;
    recorder.reset();
    EXPECT_TRUE(watch.expired());           // the engine did not keep it alive
    pinger.sendPingWithData(std::nullopt);  // and does not call it
    EXPECT_EQ(pinger.nextSequenceNumber(), 2);
}

TEST(NewSimplePing, DelegateMayDestroyTheEngineInsideAReport) {
    auto pinger = std::make_unique<NewSimplePing>("::1");
    test::NewSimplePingRecorder recorder;
    recorder.then = [&](NewSimplePing&, const PingEvent&) { pinger.reset(); };
    pinger->setDelegate(&recorder);
    pinger->setAddressStyle(NewSimplePingAddressStyleICMPv4);
    MainQueue::sync([&] { pinger->start(); });
    ASSERT_TRUE(recorder.waitForCount(PingEvent::failed, 1));
    MainQueue::sync([] {});
    EXPECT_EQ(pinger, nullptr);
}

TEST(NewSimplePing, SetTimeoutLogsTheResultAndErrorNumber) {
    std::vector<std::string> lines;
    std::mutex m;
    log::setSink([&](log::Channel channel, std::string_view text) {
        std::lock_guard lock(m);
        if (channel == log::Channel::systemLog)
            lines.emplace_back(text);
    });
    NewSimplePing pinger("127.0.0.1");
    pinger.setTimeout(2);
    pinger.setTTL(5);
    log::setSink(nullptr);
    // Without a socket both fail with EBADF.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"set recv timeout -1 err 9", "set recv timeout -1 err 9"}));
}

TEST(SimplePing, SendingWithoutASocketFailsWithNineAndAdvancesWithoutWrapFlag) {
    test::SimplePingRecorder recorder;
    auto pinger = SimplePing::simplePingWithHostName("127.0.0.1");
    pinger->setDelegate(&recorder);
    pinger->sendPingWithData(std::nullopt);
    auto failures = recorder.of(PingEvent::sendFailed);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].error, Error::posix(9));
    EXPECT_EQ(failures[0].packet,
              icmp::echoPacket(8, pinger->identifier(), 0, icmp::defaultPayload(0), true));
    EXPECT_EQ(pinger->nextSequenceNumber(), 1);
    // Its rule: any sequence number below the next, whole datagram.
    EXPECT_TRUE(pinger->isValidPingResponsePacket(ipv4Reply(pinger->identifier(), 0)));
    EXPECT_FALSE(pinger->isValidPingResponsePacket(ipv4Reply(pinger->identifier(), 1)));
    Bytes v6 = ipv4Reply(pinger->identifier(), 0);
    v6[0] = 0x65;
    EXPECT_EQ(SimplePing::icmpInPacket(v6), nullptr);
    EXPECT_EQ(SimplePing::icmpHeaderOffsetInPacket(ipv4Reply(1, 1)), 20u);
}

TEST(SimplePing, IPv6AddressIsRefusedWithCode43) {
    in6_addr loopback = in6addr_loopback;
    test::SimplePingRecorder recorder;
    auto pinger = SimplePing::simplePingWithHostAddress(SocketAddress::ipv6(loopback));
    pinger->setDelegate(&recorder);
    pinger->start();
    ASSERT_TRUE(recorder.waitForCount(PingEvent::failed, 1));
    EXPECT_EQ(recorder.events()[0].error, Error::posix(43));
    EXPECT_EQ(recorder.events()[0].error.message(), "address family neither IPv4 nor IPv6");
    // Created from an address, it keeps it after stopping.
    EXPECT_TRUE(pinger->hostAddress());
}

TEST(SimplePing, NameWithoutIPv4AddressFailsWithHostNotFound) {
    test::SimplePingRecorder recorder;
    auto pinger = SimplePing::simplePingWithHostName("::1");
    pinger->setDelegate(&recorder);
    pinger->start();
    ASSERT_TRUE(recorder.waitForCount(PingEvent::failed, 1));
    EXPECT_EQ(recorder.events()[0].error.domain, Error::kCFErrorDomainCFNetwork);
    EXPECT_EQ(recorder.events()[0].error.code, 1);
    EXPECT_FALSE(pinger->hostAddress());
}
