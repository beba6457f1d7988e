// The ICMP socket layer against real hosts, once with ping sockets and once with the raw
// fallback (the runner runs this binary in both settings): both must look the same.
#include "halvane/platform/icmp_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <thread>

#include "halvane/base/byte_reader.hpp"
#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "tests/lab/lab_env.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

SocketAddress at(const std::string& text) {
    auto address = SocketAddress::fromNumericHost(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(SocketAddress());
}

std::shared_ptr<IcmpSocket> openSocket(int family, std::optional<std::uint16_t> id) {
    auto opened = IcmpSocket::open(family, {id});
    EXPECT_TRUE(opened) << "errno " << (opened ? 0 : opened.error());
    return opened ? opened.value() : nullptr;
}

Bytes echo(int family, std::uint16_t id, std::uint16_t seq) {
    return family == AF_INET
               ? icmp::echoPacket(icmp::kTypeEchoRequest, id, seq, icmp::defaultPayload(seq), true)
               : icmp::echoPacket(icmp::kTypeEchoRequestV6, id, seq, icmp::defaultPayload(seq),
                                  false);
}

IcmpSocket::Kind expectedKind() {
    return lab::pingSocketsAllowed() ? IcmpSocket::Kind::ping : IcmpSocket::Kind::raw;
}

// The ICMP message of a datagram: behind the IPv4 header, or all of it on IPv6.
Bytes messageOf(int family, const Bytes& datagram) {
    if (family == AF_INET6)
        return datagram;
    std::size_t offset = icmp::icmpOffsetInIPv4(datagram, icmp::kHeaderLength);
    if (offset == icmp::kNotFound)
        return {};
    return Bytes(datagram.begin() + static_cast<std::ptrdiff_t>(offset), datagram.end());
}

}  // namespace

TEST(IcmpSocketLab, OpensThePingSocketWhereAllowedElseRaw) {
    for (int family : {AF_INET, AF_INET6}) {
        auto socket = openSocket(family, 4000);
        ASSERT_TRUE(socket);
        EXPECT_EQ(socket->kind(), expectedKind()) << family;
        EXPECT_EQ(socket->identifier(), 4000);
    }
}

TEST(IcmpSocketLab, EchoReplyComesInTheRawShapeWithKernelTimeAndOurIdentifier) {
    struct Row {
        int family;
        std::string target;
    };
    for (const Row& row : {Row{AF_INET, lab::ipv4("live")}, Row{AF_INET6, lab::ipv6("live")}}) {
        SCOPED_TRACE(row.target);
        auto socket = openSocket(row.family, 4101);
        ASSERT_TRUE(socket);
        // Another identifier in the packet: a ping socket writes its own over it.
        const Bytes request = echo(row.family, lab::pingSocketsAllowed() ? 1 : 4101, 7);
        auto sent = socket->sendTo(request, at(row.target));
        ASSERT_EQ(sent.result, static_cast<long>(request.size())) << "errno " << sent.error;
        auto reply = socket->receive(2s);
        ASSERT_TRUE(reply) << "errno " << reply.error();
        const Bytes& bytes = reply->bytes;
        EXPECT_EQ(reply->source, at(row.target));
        EXPECT_FALSE(reply->fromErrorQueue);
        ASSERT_TRUE(reply->receivedAt);
        EXPECT_GE(*reply->receivedAt, sent.sentAt);
        EXPECT_LT(*reply->receivedAt, sent.sentAt + 2s);
        ASSERT_TRUE(reply->ttl);
        Bytes message = messageOf(row.family, bytes);
        ASSERT_EQ(message.size(), 64u);
        ByteReader icmpReader(message);
        EXPECT_EQ(*icmpReader.u8At(0), row.family == AF_INET ? 0 : 129);
        EXPECT_EQ(*icmpReader.u16At(4), 4101);
        EXPECT_EQ(*icmpReader.u16At(6), 7);
        if (row.family == AF_INET) {
            ByteReader ip(bytes);
            EXPECT_EQ(*ip.u8At(0), 0x45);
            EXPECT_EQ(*ip.u16At(2), bytes.size());
            EXPECT_EQ(*ip.u8At(8), *reply->ttl);
            EXPECT_EQ(icmp::ipv4Source(bytes), lab::ipv4("live"));
            EXPECT_EQ(*icmp::acceptEchoReplyV4(bytes, {4101, 8, false}), 7);
        }
    }
}

TEST(IcmpSocketLab, RepliesForOtherIdentifiersDoNotArrive) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        auto mine = openSocket(family, 4201);
        auto other = openSocket(family, 4202);
        ASSERT_TRUE(mine && other);
        const std::string live = family == AF_INET ? lab::ipv4("live") : lab::ipv6("live");
        ASSERT_GT(other->sendTo(echo(family, 4202, 1), at(live)).result, 0);
        ASSERT_TRUE(other->receive(2s));
        auto stray = mine->receive(300ms);
        ASSERT_FALSE(stray);
        EXPECT_EQ(stray.error(), ETIMEDOUT);
    }
}

TEST(IcmpSocketLab, IdentifierHeldByAnotherSocketIsReplacedOnPingSockets) {
    auto first = openSocket(AF_INET, 4301);
    auto second = openSocket(AF_INET, 4301);
    ASSERT_TRUE(first && second);
    if (!lab::pingSocketsAllowed()) {
        // A raw socket keeps what it is given; the filter lets both see that identifier.
        EXPECT_EQ(second->identifier(), 4301);
        return;
    }
    ASSERT_TRUE(second->identifier());
    const std::uint16_t secondId = *second->identifier();
    EXPECT_NE(secondId, 4301);
    // Each still gets its own replies, and only those.
    ASSERT_GT(second->sendTo(echo(AF_INET, secondId, 2), at(lab::ipv4("live"))).result, 0);
    ASSERT_GT(first->sendTo(echo(AF_INET, 4301, 1), at(lab::ipv4("live"))).result, 0);
    auto toFirst = first->receive(2s);
    auto toSecond = second->receive(2s);
    ASSERT_TRUE(toFirst && toSecond);
    EXPECT_EQ(ByteReader(toFirst->bytes).u16At(24), 4301);
    EXPECT_EQ(ByteReader(toSecond->bytes).u16At(24), secondId);
    EXPECT_FALSE(first->receive(200ms));
}

TEST(IcmpSocketLab, TimeExceededArrivesAsARawDatagramFromTheRouter) {
    auto socket = openSocket(AF_INET, 4401);
    ASSERT_TRUE(socket);
    const Bytes probe =
        PhoneNetDiagnosisHelper::constructTracertICMPPacketWithSeqAndIdentifier(1, 4401);
    auto sent = socket->sendTo(probe, at(lab::ipv4("far")), {.ttl = 1});
    ASSERT_EQ(sent.result, 8) << "errno " << sent.error;
    auto error = socket->receive(2s);
    ASSERT_TRUE(error) << "errno " << error.error();
    const Bytes& d = error->bytes;
    EXPECT_EQ(error->fromErrorQueue, lab::pingSocketsAllowed());
    EXPECT_EQ(error->source, at(lab::ipv4("router")));
    EXPECT_TRUE(error->receivedAt);
    EXPECT_TRUE(PhoneNetDiagnosisHelper::isTimeoutPacketLen(d.data(), static_cast<int>(d.size())));
    EXPECT_EQ(icmp::ipv4Source(d), lab::ipv4("router"));
    ASSERT_GE(d.size(), 20u + 8u + 20u + 8u);
    ByteReader r(d);
    EXPECT_EQ(*r.u8At(21), 0);  // code: TTL exceeded in transit
    // The quoted datagram is ours: to the far host, with our probe's identifier and sequence.
    EXPECT_EQ(*r.u32At(28 + 16), ntohl(at(lab::ipv4("far")).ipv4Address()->s_addr));
    EXPECT_EQ(*r.u16At(48 + 4), 4401);
    EXPECT_EQ(*r.u16At(48 + 6), 1);
    // The TTL was for that datagram alone: the next one gets through.
    ASSERT_GT(socket->sendTo(echo(AF_INET, 4401, 2), at(lab::ipv4("far"))).result, 0);
    auto reply = socket->receive(2s);
    ASSERT_TRUE(reply) << "errno " << reply.error();
    EXPECT_TRUE(PhoneNetDiagnosisHelper::isEchoReplayPacketLen(
        reply->bytes.data(), static_cast<int>(reply->bytes.size())));
}

TEST(IcmpSocketLab, AnUnreadErrorDoesNotFailTheNextSend) {
    auto socket = openSocket(AF_INET, 4402);
    ASSERT_TRUE(socket);
    ASSERT_GT(socket->sendTo(echo(AF_INET, 4402, 1), at(lab::ipv4("far")), {.ttl = 1}).result, 0);
    std::this_thread::sleep_for(200ms);  // the time-exceeded is in, nobody has read it
    auto sent = socket->sendTo(echo(AF_INET, 4402, 2), at(lab::ipv4("far")));
    EXPECT_EQ(sent.result, 64) << "errno " << sent.error;
    auto error = socket->receive(2s);
    ASSERT_TRUE(error) << "errno " << error.error();
    EXPECT_EQ(icmp::icmpTypeInIPv4(error->bytes), icmp::kTypeTimeExceeded);
    auto reply = socket->receive(2s);
    ASSERT_TRUE(reply) << "errno " << reply.error();
    EXPECT_TRUE(PhoneNetDiagnosisHelper::isEchoReplayPacketLen(
        reply->bytes.data(), static_cast<int>(reply->bytes.size())));
}

TEST(IcmpSocketLab, StickyTTLAndIPv6HopLimitAlsoExpire) {
    struct Row {
        int family;
        std::string far, router;
        std::uint8_t timeExceeded;
        std::size_t typeOffset;
    };
    for (const Row& row : {Row{AF_INET, lab::ipv4("far"), lab::ipv4("router"), 11, 20},
                           Row{AF_INET6, lab::ipv6("far"), lab::ipv6("router"), 3, 0}}) {
        SCOPED_TRACE(row.far);
        auto socket = openSocket(row.family, 4501);
        ASSERT_TRUE(socket);
        ASSERT_EQ(socket->setTTL(1), 0);
        ASSERT_GT(socket->sendTo(echo(row.family, 4501, 1), at(row.far)).result, 0);
        auto error = socket->receive(2s);
        ASSERT_TRUE(error) << "errno " << error.error();
        EXPECT_EQ(error->source, at(row.router));
        ASSERT_GT(error->bytes.size(), row.typeOffset);
        EXPECT_EQ(error->bytes[row.typeOffset], row.timeExceeded);
        if (row.family == AF_INET6) {
            // ICMPv6 error, then the quoted IPv6 header to the far host, then our echo.
            ASSERT_GE(error->bytes.size(), 8u + 40u + 8u);
            EXPECT_EQ(SocketAddress::ipv6(
                          *reinterpret_cast<const in6_addr*>(error->bytes.data() + 8 + 24)),
                      at(row.far));
            EXPECT_EQ(ByteReader(error->bytes).u16At(48 + 4), 4501);
        }
        ASSERT_EQ(socket->setTTL(64), 0);
        ASSERT_GT(socket->sendTo(echo(row.family, 4501, 2), at(row.far)).result, 0);
        auto reply = socket->receive(2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->source, at(row.far));
    }
}

TEST(IcmpSocketLab, UnreachableFromTheRouterAndRefusalByOurOwnRoutes) {
    auto socket = openSocket(AF_INET, 4601);
    ASSERT_TRUE(socket);
    // The router has an "unreachable" route: it answers host unreachable (type 3, code 1).
    ASSERT_GT(socket->sendTo(echo(AF_INET, 4601, 1), at(lab::ipv4("unreachable"))).result, 0);
    auto error = socket->receive(3s);
    ASSERT_TRUE(error) << "errno " << error.error();
    EXPECT_EQ(error->source, at(lab::ipv4("router")));
    EXPECT_EQ(error->bytes[20], 3);
    EXPECT_EQ(error->bytes[21], 1);
    // The phone's own routing table refuses the other: the send fails at once.
    auto sent = socket->sendTo(echo(AF_INET, 4601, 2), at(lab::ipv4("noroute")));
    EXPECT_LT(sent.result, 0);
    EXPECT_TRUE(sent.error == EHOSTUNREACH || sent.error == ENETUNREACH) << sent.error;
    // And the socket goes on working.
    ASSERT_GT(socket->sendTo(echo(AF_INET, 4601, 3), at(lab::ipv4("live"))).result, 0);
    auto reply = socket->receive(2s);
    ASSERT_TRUE(reply) << "errno " << reply.error();
    EXPECT_EQ(reply->source, at(lab::ipv4("live")));
}

TEST(IcmpSocketLab, ReadingOnAnExecutorDeliversRepliesAndErrorsInOrder) {
    boost::asio::io_context context;
    auto guard = boost::asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });
    const std::thread::id loopThread = loop.get_id();
    auto socket = openSocket(AF_INET, 4701);
    ASSERT_TRUE(socket);
    std::mutex m;
    std::condition_variable cv;
    std::vector<IcmpDatagram> seen;
    std::vector<std::thread::id> threads;
    socket->startReading(
        context.get_executor(),
        [&](IcmpDatagram& d) {
            std::lock_guard lock(m);
            seen.push_back(d);
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
            return true;
        },
        [&](int error) { ADD_FAILURE() << "read failed: " << error; });
    socket->sendTo(echo(AF_INET, 4701, 1), at(lab::ipv4("far")), {.ttl = 1});
    socket->sendTo(echo(AF_INET, 4701, 2), at(lab::ipv4("live")));
    socket->sendTo(echo(AF_INET, 4701, 3), at(lab::ipv4("live")));
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 3s, [&] { return seen.size() >= 3; }));
    }
    std::promise<void> closed;
    boost::asio::post(context, [&] {
        socket->close();
        closed.set_value();
    });
    closed.get_future().wait();
    guard.reset();
    loop.join();
    std::lock_guard lock(m);
    int replies = 0, errors = 0;
    for (const IcmpDatagram& d : seen) {
        auto type = icmp::icmpTypeInIPv4(d.bytes);
        replies += type == icmp::kTypeEchoReply;
        errors += type == icmp::kTypeTimeExceeded;
    }
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(errors, 1);
    for (std::thread::id id : threads)
        EXPECT_EQ(id, loopThread);
}
