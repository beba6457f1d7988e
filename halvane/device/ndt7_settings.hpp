#pragma once
// What an ndt7 test is run with. The defaults are the protocol's: 250 ms between client
// measurements, a 7 s I/O time-out, at most 15 s per direction, about 10 s of upload, messages up
// to 16 MiB accepted. Every duration is a field so tests can shorten them.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/device/ndt7_locate.hpp"

namespace halvane {

namespace ndt7 {
inline constexpr std::chrono::milliseconds updateInterval{250};
inline constexpr std::chrono::milliseconds ioTimeout{7000};
inline constexpr std::chrono::milliseconds downloadTimeout{15000};
inline constexpr std::chrono::milliseconds uploadTimeout{15000};
inline constexpr std::chrono::milliseconds uploadDuration{10000};
inline constexpr std::string_view headerProtocolKey = "Sec-WebSocket-Protocol";
inline constexpr std::string_view headerProtocolValue = "net.measurementlab.ndt.v7";
inline constexpr std::size_t readLimit = std::size_t{1} << 24;
inline constexpr std::size_t initialMessageSize = std::size_t{1} << 13;
inline constexpr std::size_t maxUploadMessageSize = std::size_t{1} << 20;
inline constexpr std::string_view clientName = "halvane";
inline constexpr std::string_view clientVersion = "1.0.0";
}  // namespace ndt7

struct Ndt7Timeouts {
    std::chrono::milliseconds measurement = ndt7::updateInterval;  // between client measurements
    std::chrono::milliseconds ioTimeout = ndt7::ioTimeout;         // longest wait for any I/O step
    std::chrono::milliseconds downloadTimeout = ndt7::downloadTimeout;  // whole download
    std::chrono::milliseconds uploadTimeout = ndt7::uploadTimeout;      // whole upload
};

struct Ndt7Settings {
    Ndt7Timeouts timeouts;
    bool skipTLSCertificateVerification = false;
    // Sent with every WebSocket upgrade; a protocol header here must be echoed by the server.
    std::map<std::string, std::string> headers{
        {std::string(ndt7::headerProtocolKey), std::string(ndt7::headerProtocolValue)}};

    std::chrono::milliseconds uploadDuration = ndt7::uploadDuration;  // then the client closes
    std::size_t readLimit = ndt7::readLimit;
    std::size_t maxUploadMessageSize = ndt7::maxUploadMessageSize;

    // Server selection: the Locate API at locateUrl (the deployment's speedTestLocateUrl).
    std::string locateUrl;
    Ndt7Scheme scheme = Ndt7Scheme::wss;
    // A fixed server instead of asking Locate.
    std::optional<Ndt7Target> server;
    // Extra CA certificates to trust besides the system's (the deployment's caBundle).
    std::string caBundle;

    std::string clientName{ndt7::clientName};
    std::string clientVersion{ndt7::clientVersion};
};

}  // namespace halvane
