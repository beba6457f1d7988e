#pragma once
// The kernel's view of one TCP connection (getsockopt TCP_INFO) in ndt7's units: times in
// microseconds, counts in bytes. Both ends of a speed test read it: the server for the
// measurements it sends, the client for its own upload.
#include <cstdint>
#include <optional>

namespace halvane {

struct TcpInfoSample {
    std::int64_t rtt = 0;  // smoothed round-trip time
    std::int64_t rttVar = 0;
    std::optional<std::int64_t> minRtt;  // absent on kernels that do not keep it
    std::int64_t bytesAcked = 0;
    std::int64_t bytesReceived = 0;
    std::int64_t bytesSent = 0;
    std::int64_t bytesRetrans = 0;
    std::int64_t busyTime = 0;
    std::int64_t totalRetrans = 0;  // segments
    std::int64_t sndCwnd = 0;       // segments
    bool operator==(const TcpInfoSample&) const = default;
};

// None when the descriptor is not a TCP socket or the kernel refuses.
std::optional<TcpInfoSample> readTcpInfo(int fd);

}  // namespace halvane
