#include "halvane/base/tcp_info.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace halvane {
namespace {

// struct tcp_info of <linux/tcp.h>, which cannot be included beside glibc's <netinet/tcp.h>
// (Asio pulls that in) and whose glibc copy stops before the byte counters. The kernel only
// ever appends to it and says how much it filled.
struct KernelTcpInfo {
    std::uint8_t state, caState, retransmits, probes, backoff, options, wscale, flags;
    std::uint32_t rto, ato, sndMss, rcvMss;
    std::uint32_t unacked, sacked, lost, retrans, fackets;
    std::uint32_t lastDataSent, lastAckSent, lastDataRecv, lastAckRecv;
    std::uint32_t pmtu, rcvSsthresh, rtt, rttvar, sndSsthresh, sndCwnd, advmss, reordering;
    std::uint32_t rcvRtt, rcvSpace;
    std::uint32_t totalRetrans;
    std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
    std::uint32_t segsOut, segsIn;
    std::uint32_t notsentBytes, minRtt, dataSegsIn, dataSegsOut;
    std::uint64_t deliveryRate;
    std::uint64_t busyTime, rwndLimited, sndbufLimited;
    std::uint32_t delivered, deliveredCe;
    std::uint64_t bytesSent, bytesRetrans;
};

// Where <linux/tcp.h> puts them on this kernel's ABI.
static_assert(offsetof(KernelTcpInfo, minRtt) == 148);
static_assert(offsetof(KernelTcpInfo, busyTime) == 168);
static_assert(offsetof(KernelTcpInfo, bytesSent) == 200);

constexpr int kTcpInfoOption = 11;  // TCP_INFO

bool filled(socklen_t length, std::size_t end) {
    return static_cast<std::size_t>(length) >= end;
}

}  // namespace

std::optional<TcpInfoSample> readTcpInfo(int fd) {
    KernelTcpInfo info{};
    socklen_t length = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, kTcpInfoOption, &info, &length) != 0 ||
        !filled(length, offsetof(KernelTcpInfo, totalRetrans) + sizeof info.totalRetrans))
        return std::nullopt;
    TcpInfoSample s;
    s.rtt = info.rtt;
    s.rttVar = info.rttvar;
    s.totalRetrans = info.totalRetrans;
    s.sndCwnd = info.sndCwnd;
    if (filled(length, offsetof(KernelTcpInfo, segsOut))) {
        s.bytesAcked = static_cast<std::int64_t>(info.bytesAcked);
        s.bytesReceived = static_cast<std::int64_t>(info.bytesReceived);
    }
    if (filled(length, offsetof(KernelTcpInfo, dataSegsIn)))
        s.minRtt = info.minRtt;
    if (filled(length, offsetof(KernelTcpInfo, rwndLimited)))
        s.busyTime = static_cast<std::int64_t>(info.busyTime);
    if (filled(length, offsetof(KernelTcpInfo, bytesRetrans) + sizeof info.bytesRetrans)) {
        s.bytesSent = static_cast<std::int64_t>(info.bytesSent);
        s.bytesRetrans = static_cast<std::int64_t>(info.bytesRetrans);
    }
    return s;
}

}  // namespace halvane
