#include "server/ndt7_protocol.hpp"

#include <nlohmann/json.hpp>

namespace halvane::server {
namespace {

using nlohmann::json;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool isHexOrColon(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

Ndt7Route ndt7Route(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path == kNdt7DownloadPath)
        return Ndt7Route::download;
    if (path == kNdt7UploadPath)
        return Ndt7Route::upload;
    if (path == kNdt7LocatePath)
        return Ndt7Route::locate;
    return Ndt7Route::unknown;
}

bool offersNdt7Subprotocol(std::string_view field) {
    while (true) {
        auto comma = field.find(',');
        if (trim(field.substr(0, comma)) == kNdt7Subprotocol)
            return true;
        if (comma == std::string_view::npos)
            return false;
        field.remove_prefix(comma + 1);
    }
}

std::size_t nextNdt7MessageSize(std::size_t current, std::int64_t totalSent, std::size_t maxSize) {
    if (current >= maxSize || totalSent < 0)
        return current;
    if (current <= static_cast<std::uint64_t>(totalSent) / 16)
        return std::min(current * 2, maxSize);
    return current;
}

std::string encodeNdt7Measurement(const Ndt7ServerMeasurement& m) {
    json out;
    out["AppInfo"] = {{"ElapsedTime", m.elapsed.count()}, {"NumBytes", m.numBytes}};
    out["ConnectionInfo"] = {{"Client", m.client}, {"Server", m.server}, {"UUID", m.uuid}};
    out["Origin"] = "server";
    out["Test"] = m.download ? "download" : "upload";
    if (m.tcpInfo) {
        const auto& t = *m.tcpInfo;
        json info = {{"ElapsedTime", m.elapsed.count()},
                     {"RTT", t.rtt},
                     {"RTTVar", t.rttVar},
                     {"BytesAcked", t.bytesAcked},
                     {"BytesReceived", t.bytesReceived},
                     {"BytesSent", t.bytesSent},
                     {"BytesRetrans", t.bytesRetrans},
                     {"BusyTime", t.busyTime},
                     {"TotalRetrans", t.totalRetrans},
                     {"SndCwnd", t.sndCwnd}};
        if (t.minRtt)
            info["MinRTT"] = *t.minRtt;
        out["TCPInfo"] = std::move(info);
    }
    return out.dump();
}

std::optional<std::string> ndt7LocateHost(std::string_view field) {
    field = trim(field);
    if (field.empty() || field.size() > 255)
        return std::nullopt;
    std::string_view host = field;
    std::string_view port;
    if (field.front() == '[') {
        auto close = field.find(']');
        if (close == std::string_view::npos || close < 3)
            return std::nullopt;
        host = field.substr(1, close - 1);
        for (char c : host) {
            if (!isHexOrColon(c))
                return std::nullopt;
        }
        std::string_view rest = field.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || !isPort(rest.substr(1)))
                return std::nullopt;
        }
        return std::string(field);
    }
    if (auto colon = field.find(':'); colon != std::string_view::npos) {
        host = field.substr(0, colon);
        port = field.substr(colon + 1);
        if (!isPort(port))
            return std::nullopt;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-')
        return std::nullopt;
    for (char c : host) {
        if (!isNameChar(c))
            return std::nullopt;
    }
    return std::string(field);
}

std::string encodeNdt7Locate(std::string_view hostAndPort, bool tls) {
    const std::string scheme = tls ? "wss" : "ws";
    const std::string base = scheme + "://" + std::string(hostAndPort);
    json urls = {
        {scheme + ":///ndt/v7/download", base + std::string(kNdt7DownloadPath)},
        {scheme + ":///ndt/v7/upload", base + std::string(kNdt7UploadPath)},
    };
    json result = {{"machine", "halvane-server"},
                   {"hostname", std::string(hostAndPort)},
                   {"location", json::object()},
                   {"urls", std::move(urls)}};
    return json{{"results", json::array({std::move(result)})}}.dump();
}

}  // namespace halvane::server
