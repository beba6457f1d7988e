#include "halvane/report/report.hpp"

#include <ctime>

namespace halvane {

std::string Report::formatStart(std::int64_t unixSeconds) {
    // Calendar year and 24-hour clock: a week-based year and a 12-hour clock without AM/PM would
    // give wrong values in late December and every afternoon.
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

Report Report::initial() {
    Report r;
    r.app = "Halvane";
    // The deployment's value replaces it when a manager is configured.
    r.isp = "Tessaro by Corvasse";
    r.start = formatStart(static_cast<std::int64_t>(std::time(nullptr)));
    r.platform = "Linux";
    r.kestrelSDK = "v1.0";
    return r;
}

std::string Report::encode() const {
    // Every writer repairs its texts; should one have slipped through, the encoder replaces the
    // bad bytes instead of throwing (a throw here would lose the whole scan).
    return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<ReportResponse, JsonDecodeError> ReportResponse::fromJson(std::string_view text) {
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return unexpected(JsonDecodeError{"the data is not valid JSON"});
    if (!doc.is_object())
        return unexpected(JsonDecodeError{"expected an object"});
    try {
        ReportResponse r;
        auto data = doc.find("data");
        if (data == doc.end() || !data->is_string()) {
            return unexpected(JsonDecodeError{"\"data\": a text is required"});
        }
        r.data = data->get<std::string>();
        json_detail::Decoder decoder(doc, "");
        decoder("report_id", r.reportId);
        decoder("customer_id", r.customerId);
        decoder("report", r.report);
        return r;
    } catch (const JsonDecodeError& e) {
        return unexpected(e);
    }
}

}  // namespace halvane
