#include "cli/scan_options.hpp"

namespace halvane::cli {

Expected<Environment, std::string> parseEnvironment(std::string_view text) {
    if (text == "staging")
        return Environment::staging();
    if (text == "production")
        return Environment::production();
    if (text == "testing")
        return Environment::testing();
    auto hasScheme = [&](std::string_view scheme) {
        if (text.size() <= scheme.size())
            return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[i])
                return false;
        }
        return true;
    };
    if (hasScheme("http://") || hasScheme("https://"))
        return Environment::custom(std::string(text));
    return unexpected(fmt::format(
        "--env: expected staging, production, testing or an http(s) URL, not \"{}\"", text));
}

std::optional<double> parseDegrees(std::string_view text, double limit) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) ||
        std::fabs(value) > limit) {
        return std::nullopt;
    }
    return value;
}

Expected<LocationOption, std::string> parseLocation(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        auto comma = text.find(',', from);
        parts.push_back(
            text.substr(from, comma == std::string_view::npos ? text.npos : comma - from));
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    if (parts.size() != 2 && parts.size() != 4)
        return unexpected(std::string("--location: expected LAT,LON or LAT,LON,COUNTRY,REGION"));
    LocationOption option;
    auto latitude = parseDegrees(parts[0], 90);
    if (!latitude)
        return unexpected(std::string("--location: the latitude must be a number from -90 to 90"));
    auto longitude = parseDegrees(parts[1], 180);
    if (!longitude) {
        return unexpected(
            std::string("--location: the longitude must be a number from -180 to 180"));
    }
    option.latitude = *latitude;
    option.longitude = *longitude;
    if (parts.size() == 4) {
        option.named = true;
        if (!parts[2].empty())
            option.country = std::string(parts[2]);
        if (!parts[3].empty())
            option.region = std::string(parts[3]);
    }
    return option;
}

int exitStatus(const ScanOutcome& outcome) {
    if (outcome.signal)
        return 128 + *outcome.signal;
    if (!outcome.recorded && (outcome.skipped || !outcome.reportUrl || outcome.reportUrl->empty()))
        return static_cast<int>(ScanExit::submissionFailed);
    if (outcome.outFileFailed)
        return static_cast<int>(ScanExit::badOptions);
    return static_cast<int>(ScanExit::submitted);
}

std::string fileStamp(std::chrono::system_clock::time_point start) {
    const std::time_t t = std::chrono::system_clock::to_time_t(start);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string recordFileName(std::chrono::system_clock::time_point start) {
    return "halvane-scan-" + fileStamp(start) + ".json";
}

std::string reportFileName(std::chrono::system_clock::time_point start) {
    return "halvane-report-" + fileStamp(start) + ".html";
}

std::string stepResult(ServiceType type, const Report& report) {
    auto orNone = [](const std::optional<std::string>& text, std::string_view none) {
        return text && !text->empty() ? *text : std::string(none);
    };
    switch (type) {
        case ServiceType::ssdp: {
            if (!report.routerIPAddress)
                return "router: no default gateway";
            auto name = report.friendlyName ? report.friendlyName
                        : report.model      ? report.model
                                            : report.manufacturer;
            // The router is the default gateway; with UPnP off it has no description.
            if (!name)
                return fmt::format("router: {} (no UPnP description)", *report.routerIPAddress);
            return fmt::format("router: {} at {}", *name, *report.routerIPAddress);
        }
        case ServiceType::speedCheck: {
            auto rate = [](const std::optional<double>& v) {
                return v ? fmt::format("{:.0f}", *v) : std::string("-");
            };
            // The last sample of a direction is its result; the record's figure is their mean.
            auto last = [](const std::vector<double>& samples, const std::optional<double>& mean) {
                return samples.empty() ? mean : std::optional<double>(samples.back());
            };
            auto down = last(report.networkSpeedDownSegments, report.networkSpeedDown);
            auto up = last(report.networkSpeedUpSegments, report.networkSpeedUp);
            if (!down && !up)
                return "speed: not measured";
            return fmt::format("speed: {} / {} Mbit/s", rate(down), rate(up));
        }
        case ServiceType::serverConnectivity: {
            std::size_t up = 0, open = 0;
            for (const auto& s : report.serverConnectivity)
                up += s.serverStatus ? 1 : 0;
            for (const auto& p : report.portChecks)
                open += p.portStatus ? 1 : 0;
            return fmt::format("servers: {} of {} reachable, router ports open: {} of {}", up,
                               report.serverConnectivity.size(), open, report.portChecks.size());
        }
        case ServiceType::publicIp:
            return "public IP: " + orNone(report.userPublicIpAddress ? report.userPublicIpAddress
                                                                     : report.lastKnownPublicIP,
                                          "unknown");
        case ServiceType::traceroute: {
            std::size_t hops = 0;
            for (const auto& trace : report.traceroute)
                hops = std::max(hops, trace.hops.size());
            return fmt::format("traceroutes: {}, longest {} hops", report.traceroute.size(), hops);
        }
        case ServiceType::connectionQuality: {
            std::size_t answered = 0;
            for (const auto& r : report.dnsRawPingResults)
                answered += r.pingValues.empty() ? 0 : 1;
            return fmt::format("quality hosts: {} of {} answered", answered,
                               report.dnsRawPingResults.size());
        }
        case ServiceType::localDevices:
            return fmt::format("devices: {}", report.localDevices.size());
        case ServiceType::additionalData: {
            if (report.ssids.empty() || !report.ssids.front().ssid)
                return "Wi-Fi: no network name";
            return "Wi-Fi: " + *report.ssids.front().ssid;
        }
    }
    return "";
}

std::string submittingLine(std::chrono::seconds elapsed, std::chrono::seconds limit) {
    auto left = std::max<long long>(0, (limit - elapsed).count());
    return fmt::format("Submitting  {} s left of {}", left, limit.count());
}

std::string stepLabel(std::string_view text) {
    constexpr std::string_view prefix = "Working on ";
    constexpr std::string_view suffix = " ...";
    if (text.size() >= prefix.size() + suffix.size() && text.substr(0, prefix.size()) == prefix &&
        text.substr(text.size() - suffix.size()) == suffix) {
        return std::string(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
    }
    return std::string(text);
}

std::string progressLine(std::string_view label, float percent, std::chrono::seconds elapsed) {
    auto seconds = elapsed.count() < 0 ? 0 : elapsed.count();
    return fmt::format("{}  {:.1f}%  {}:{:02}", label, percent, seconds / 60, seconds % 60);
}

std::vector<std::string> payloadSummary(const std::optional<HLVReportPayload>& payload) {
    std::vector<std::string> lines;
    if (!payload) {
        lines.push_back("The backend sent no analysis.");
        return lines;
    }
    if (const auto& speed = payload->customerInternetSpeed) {
        if (auto quality = speed->quality())
            lines.push_back(
                fmt::format("Connection quality: {} ({})", quality->first, quality->second));
        auto rate = [](const std::optional<double>& v) {
            return v ? fmt::format("{:.2f} Mbit/s", *v) : std::string("not measured");
        };
        // Each ndt7 sample runs from the start of its direction: the last one is the result.
        auto down =
            speed->networkSpeedDownFinal ? speed->networkSpeedDownFinal : speed->networkSpeedDown;
        auto up = speed->networkSpeedUpFinal ? speed->networkSpeedUpFinal : speed->networkSpeedUp;
        if (down || up)
            lines.push_back(fmt::format("Speed: {} down, {} up", rate(down), rate(up)));
    }
    if (const auto& basic = payload->basicConnectivity) {
        if (basic->serverConnectivity && !basic->serverConnectivity->empty()) {
            std::size_t up = 0;
            for (const auto& s : *basic->serverConnectivity)
                up += s.serverStatus.value_or(false) ? 1 : 0;
            lines.push_back(
                fmt::format("Servers reachable: {} of {}", up, basic->serverConnectivity->size()));
        }
        if (basic->portChecks && !basic->portChecks->empty()) {
            std::size_t open = 0;
            for (const auto& p : *basic->portChecks)
                open += p.portStatus.value_or(false) ? 1 : 0;
            lines.push_back(
                fmt::format("Router ports open: {} of {}", open, basic->portChecks->size()));
        }
    }
    if (const auto& router = payload->customerRouterDetails) {
        std::string name = router->friendlyName.value_or(
            router->model.value_or(router->manufacturer.value_or("unknown model")));
        lines.push_back(router->routerIPAddress
                            ? fmt::format("Router: {} at {}", name, *router->routerIPAddress)
                            : fmt::format("Router: {}", name));
    }
    if (payload->localConnectedDevices)
        lines.push_back(fmt::format("Local devices: {}", payload->localConnectedDevices->size()));
    if (payload->connectionQuality)
        lines.push_back(fmt::format("Quality hosts: {}", payload->connectionQuality->size()));
    if (payload->traceroute)
        lines.push_back(fmt::format("Traceroutes: {}", payload->traceroute->size()));
    if (payload->alerts) {
        lines.push_back(fmt::format("Alerts: {}", payload->alerts->size()));
        // A few, so that the whole output stays short; the report has them all.
        constexpr std::size_t shown = 3;
        for (std::size_t i = 0; i < payload->alerts->size() && i < shown; ++i) {
            const auto& alert = (*payload->alerts)[i];
            lines.push_back(fmt::format("  - {}: {}", alert.alertType.value_or("alert"),
                                        alert.alertValue.value_or("")));
        }
        if (payload->alerts->size() > shown)
            lines.push_back(
                fmt::format("  - and {} more in the report", payload->alerts->size() - shown));
    }
    if (payload->incompleteAnalysis.value_or(false))
        lines.push_back("The analysis is incomplete.");
    if (lines.empty())
        lines.push_back("The analysis is empty.");
    return lines;
}

}  // namespace halvane::cli
