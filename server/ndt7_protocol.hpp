#pragma once
// The pure side of our ndt7 server: which endpoint a request names, whether it offers the ndt7
// subprotocol, the measurement messages we send and the Locate answer that names us. Socket
// code lives in ndt7_server.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/base/tcp_info.hpp"

namespace halvane::server {

inline constexpr std::string_view kNdt7Subprotocol = "net.measurementlab.ndt.v7";
inline constexpr std::string_view kNdt7DownloadPath = "/ndt/v7/download";
inline constexpr std::string_view kNdt7UploadPath = "/ndt/v7/upload";
inline constexpr std::string_view kNdt7LocatePath = "/v2/nearest/ndt/ndt7";
// Binary messages start at 8 KiB and never pass 16 MiB.
inline constexpr std::size_t kNdt7InitialMessage = std::size_t{1} << 13;
inline constexpr std::size_t kNdt7MaxMessage = std::size_t{1} << 24;

enum class Ndt7Route { download, upload, locate, unknown };

// By the path alone; the query (an access_token, client_name ...) is ignored.
Ndt7Route ndt7Route(std::string_view target);

// Whether a Sec-WebSocket-Protocol field (a comma-separated list of tokens) offers ndt7.
bool offersNdt7Subprotocol(std::string_view field);

// The next download message size: doubles while it is at most a sixteenth of what was sent so
// far, up to `maxSize`.
std::size_t nextNdt7MessageSize(std::size_t current, std::int64_t totalSent, std::size_t maxSize);

struct Ndt7ServerMeasurement {
    bool download = true;
    std::chrono::microseconds elapsed{0};
    std::int64_t numBytes = 0;  // application bytes of binary messages, sent or received
    std::string client;         // "address:port"
    std::string server;
    std::string uuid;
    std::optional<TcpInfoSample> tcpInfo;
};

// The JSON text message: AppInfo, ConnectionInfo, Origin "server", Test, TCPInfo (with
// ElapsedTime) when known.
std::string encodeNdt7Measurement(const Ndt7ServerMeasurement& m);

// A Host field fit to build our URLs on: a name, an IPv4 address or a bracketed IPv6 address,
// with an optional port. None for anything else.
std::optional<std::string> ndt7LocateHost(std::string_view hostField);

// The Locate v2 answer with one result: this server's download and upload URLs, ws or wss.
std::string encodeNdt7Locate(std::string_view hostAndPort, bool tls);

}  // namespace halvane::server
