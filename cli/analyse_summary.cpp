#include "cli/analyse_summary.hpp"

namespace halvane::cli {

namespace {

std::string figure(const std::optional<double>& value, const char* unit) {
    return value ? fmt::format("{:.2f} {}", *value, unit) : std::string("-");
}

std::string colour(const std::optional<HLVQualityColor>& quality,
                   const std::optional<std::string>& reason = std::nullopt) {
    if (!quality)
        return "-";
    std::string label = quality->quality.value_or("-");
    if (reason)
        label += ": " + *reason;
    return fmt::format("{} ({})", label, quality->color.value_or("-"));
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string loss(const std::optional<double>& dropped, const std::optional<std::int64_t>& sent) {
    if (!dropped || !sent || *sent <= 0 || *dropped > static_cast<double>(*sent))
        return "-";
    return fmt::format("{:.1f} %", *dropped * 100.0 / static_cast<double>(*sent));
}

}  // namespace

std::vector<std::string> analysisSummary(const HLVReportPayload& payload) {
    std::vector<std::string> lines;
    lines.push_back("Speed");
    const auto& speed = payload.customerInternetSpeed;
    if (speed && (speed->networkSpeedDown || speed->networkSpeedUp)) {
        std::string label;
        if (auto quality = speed->quality())
            label = fmt::format(": {} ({})", quality->first, quality->second);
        // The test's final figure; older payloads have only the mean of the samples.
        auto down =
            speed->networkSpeedDownFinal ? speed->networkSpeedDownFinal : speed->networkSpeedDown;
        auto up = speed->networkSpeedUpFinal ? speed->networkSpeedUpFinal : speed->networkSpeedUp;
        lines.push_back(
            fmt::format("  {} down, {} up{}", figure(down, "Mbit/s"), figure(up, "Mbit/s"), label));
    } else {
        lines.push_back("  not measured");
    }

    // Latency under load (analysis/responsiveness.cpp).
    lines.push_back("Responsiveness (round trip idle, downloading, uploading)");
    if (const auto& r = payload.responsiveness; r && r->bufferbloatGrade) {
        lines.push_back(fmt::format("  {}, {}, {}: grade {}", figure(r->latencyIdleMs, "ms"),
                                    figure(r->latencyDownloadMedianMs, "ms"),
                                    figure(r->latencyUploadMedianMs, "ms"), *r->bufferbloatGrade));
        if (r->gatewayLatencyIdleMs || r->gatewayLatencyDownloadMedianMs ||
            r->gatewayLatencyUploadMedianMs) {
            lines.push_back(fmt::format(
                "  router: {}, {}, {}{}", figure(r->gatewayLatencyIdleMs, "ms"),
                figure(r->gatewayLatencyDownloadMedianMs, "ms"),
                figure(r->gatewayLatencyUploadMedianMs, "ms"),
                r->bufferbloatLocation ? "; queue: " + *r->bufferbloatLocation : std::string()));
        }
    } else {
        lines.push_back("  not measured");
    }

    lines.push_back("Connection quality (average, jitter, loss)");
    if (payload.connectionQuality && !payload.connectionQuality->empty()) {
        for (const auto& host : *payload.connectionQuality) {
            lines.push_back(fmt::format(
                "  {} {}: {}, {}, {}: {}{}", host.dnsName.value_or("?"), host.dnsIP.value_or("?"),
                figure(host.averagePingTime, "ms"), figure(host.jitter, "ms"),
                loss(host.packetsDropped, host.numPacketsSent),
                colour(host.connectionQualityColor, host.notMeasuredReason),
                host.isSubscriberRouter.value_or(false) ? " [router]" : ""));
        }
    } else {
        lines.push_back("  not measured");
    }

    lines.push_back("Local devices (average, loss)");
    if (payload.localConnectedDevices && !payload.localConnectedDevices->empty()) {
        for (const auto& device : *payload.localConnectedDevices) {
            std::string marks;
            if (device.isSubscriberRouter.value_or(false))
                marks += " [router]";
            if (device.isSubscriberPhone.value_or(false))
                marks += " [this phone]";
            lines.push_back(fmt::format(
                "  {} {} {} {}: {}, {}: {}{}", device.deviceIP.value_or("?"),
                device.deviceName.value_or("-"), device.deviceMacAddress.value_or("-"),
                device.manufacturer.value_or("-"), figure(device.averagePingTime, "ms"),
                loss(device.packetsDropped, device.numPacketsSent),
                colour(device.connectionQualityColor, device.notMeasuredReason), marks));
        }
    } else {
        lines.push_back("  none found");
    }

    lines.push_back("Topology");
    if (const auto& topology = payload.networkTopology) {
        lines.push_back(fmt::format("  router: {}", topology->routerIPAddress.value_or("unknown")));
        if (topology->otherRouters && !topology->otherRouters->empty()) {
            std::string others;
            for (const auto& ip : *topology->otherRouters)
                others += (others.empty() ? "" : ", ") + ip;
            lines.push_back(fmt::format("  other routers: {}", others));
        }
        const auto& nat = topology->doubleNatDetected;
        if (nat && nat->isDoubleNat) {
            std::string where;
            if (nat->natLocation == "home")
                where = " (in the home)";
            else if (nat->natLocation == "provider")
                where = " (the provider's)";
            lines.push_back(
                fmt::format("  double NAT: {}{}", *nat->isDoubleNat ? "yes" : "no", where));
        } else if (topology->otherRouters) {
            lines.push_back("  double NAT: unknown (no trace reached the Internet)");
        }
    } else {
        lines.push_back("  unknown");
    }

    lines.push_back("Alerts");
    if (payload.alerts && !payload.alerts->empty()) {
        for (const auto& alert : *payload.alerts) {
            bool info = alert.severity == "information";
            lines.push_back(fmt::format("  {}{}: {}", alert.alertType.value_or("alert"),
                                        info ? " (information)" : "",
                                        alert.alertValue.value_or("")));
        }
    } else {
        lines.push_back("  none");
    }
    lines.push_back("Actions");
    if (payload.actions && !payload.actions->empty()) {
        for (const auto& action : *payload.actions)
            lines.push_back(fmt::format("  {}: {}", action.actionType.value_or("action"),
                                        action.actionValue.value_or("")));
    } else {
        lines.push_back("  none");
    }
    if (payload.incompleteAnalysis.value_or(false)) {
        if (payload.missingParts && !payload.missingParts->empty())
            lines.push_back(
                fmt::format("The record lacks a part of the scan ({}): the analysis "
                            "is incomplete.",
                            joined(*payload.missingParts)));
        else
            lines.push_back("The record lacks a part of the scan: the analysis is incomplete.");
    }
    return lines;
}

}  // namespace halvane::cli
