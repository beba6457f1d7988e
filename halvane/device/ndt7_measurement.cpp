#include "halvane/device/ndt7_measurement.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace halvane {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> int64Field(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_float()) {
        // Some encoders write whole numbers as 1234.0; anything else is not an int64.
        double d = value->get<double>();
        constexpr double limit = 9223372036854775808.0;  // 2^63
        if (!std::isfinite(d) || std::trunc(d) != d || d < -limit || d >= limit)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::string> textField(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

const json* objectField(const json& object, const char* key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

}  // namespace

std::string_view rawValue(Ndt7Origin origin) {
    return origin == Ndt7Origin::client ? "client" : "server";
}

std::string_view rawValue(Ndt7TestKind kind) {
    return kind == Ndt7TestKind::download ? "download" : "upload";
}

std::optional<Ndt7Measurement> parseNdt7Measurement(std::string_view text) {
    json root = json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return std::nullopt;

    Ndt7Measurement m;
    if (const json* app = objectField(root, "AppInfo")) {
        m.appInfo = Ndt7AppInfo{int64Field(*app, "ElapsedTime"), int64Field(*app, "NumBytes")};
    }
    if (const json* conn = objectField(root, "ConnectionInfo")) {
        m.connectionInfo = Ndt7ConnectionInfo{textField(*conn, "Client"),
                                              textField(*conn, "Server"), textField(*conn, "UUID")};
    }
    if (auto origin = textField(root, "Origin")) {
        if (*origin == "client")
            m.origin = Ndt7Origin::client;
        else if (*origin == "server")
            m.origin = Ndt7Origin::server;
    }
    if (auto test = textField(root, "Test")) {
        if (*test == "download")
            m.test = Ndt7TestKind::download;
        else if (*test == "upload")
            m.test = Ndt7TestKind::upload;
    }
    if (const json* tcp = objectField(root, "TCPInfo")) {
        Ndt7TcpInfo info;
        info.busyTime = int64Field(*tcp, "BusyTime");
        info.bytesAcked = int64Field(*tcp, "BytesAcked");
        info.bytesReceived = int64Field(*tcp, "BytesReceived");
        info.bytesSent = int64Field(*tcp, "BytesSent");
        info.bytesRetrans = int64Field(*tcp, "BytesRetrans");
        info.elapsedTime = int64Field(*tcp, "ElapsedTime");
        info.minRTT = int64Field(*tcp, "MinRTT");
        info.rtt = int64Field(*tcp, "RTT");
        info.rttVar = int64Field(*tcp, "RTTVar");
        m.tcpInfo = info;
    }
    return m;
}

}  // namespace halvane
