#pragma once
// The ndt7 measurement message: the JSON text messages a server sends during a test, and the
// records our client makes of its own progress. Every field is optional on the wire; a field of
// the wrong type counts as absent, and unknown fields are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

enum class Ndt7Origin { client, server };
enum class Ndt7TestKind { download, upload };

std::string_view rawValue(Ndt7Origin origin);
std::string_view rawValue(Ndt7TestKind kind);

// Application-level progress: microseconds since the direction started, bytes moved so far.
struct Ndt7AppInfo {
    std::optional<std::int64_t> elapsedTime;
    std::optional<std::int64_t> numBytes;
    bool operator==(const Ndt7AppInfo&) const = default;
};

struct Ndt7ConnectionInfo {
    std::optional<std::string> client;
    std::optional<std::string> server;
    std::optional<std::string> uuid;
    bool operator==(const Ndt7ConnectionInfo&) const = default;
};

// The kernel's TCP_INFO view, as far as a server shares it (microseconds and bytes).
struct Ndt7TcpInfo {
    std::optional<std::int64_t> busyTime;
    std::optional<std::int64_t> bytesAcked;
    std::optional<std::int64_t> bytesReceived;
    std::optional<std::int64_t> bytesSent;
    std::optional<std::int64_t> bytesRetrans;
    std::optional<std::int64_t> elapsedTime;
    std::optional<std::int64_t> minRTT;
    std::optional<std::int64_t> rtt;
    std::optional<std::int64_t> rttVar;
    bool operator==(const Ndt7TcpInfo&) const = default;
};

struct Ndt7Measurement {
    std::optional<Ndt7AppInfo> appInfo;
    std::optional<Ndt7ConnectionInfo> connectionInfo;
    std::optional<Ndt7Origin> origin;
    std::optional<Ndt7TestKind> test;
    std::optional<Ndt7TcpInfo> tcpInfo;
    bool operator==(const Ndt7Measurement&) const = default;
};

// Parses one text message. None when the text is not a JSON object; everything inside is
// best-effort (see above). Integers must be whole numbers within int64.
std::optional<Ndt7Measurement> parseNdt7Measurement(std::string_view text);

}  // namespace halvane
