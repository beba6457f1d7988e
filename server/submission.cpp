#include "server/submission.hpp"

#include <nlohmann/json.hpp>

namespace halvane::server {
namespace {

// The keys the library writes in every record, whatever was measured: a body without them did
// not come from a scan.
constexpr const char* kAlwaysWritten[] = {"duration",
                                          "server_connectivity",
                                          "network_speed_up_segments",
                                          "network_speed_down_segments",
                                          "port_checks",
                                          "dns_lookup",
                                          "traceroute",
                                          "local_devices",
                                          "dns_raw_ping_results",
                                          "ssids",
                                          "start",
                                          "platform",
                                          "kestrel_sdk"};

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07u;
        } else {
            return false;  // a continuation byte, 0xC0/0xC1 (overlong) or 0xF5..0xFF
        }
        if (n - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0u) != 0x80u)
                return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
            return false;  // overlong or out of range
        if (code >= 0xD800 && code <= 0xDFFF)
            return false;  // surrogates are not characters
        i += length;
    }
    return true;
}

Expected<Report, std::string> checkSubmission(std::string_view body) {
    // The JSON parser skips a byte-order mark, but the record is stored and served as sent:
    // with one in front, the view's answer would not be JSON.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0)
        return unexpected(std::string("the body starts with a byte-order mark"));
    if (!isValidUtf8(body))
        return unexpected(std::string("the body is not valid UTF-8"));
    auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return unexpected(std::string("the body is not JSON"));
    if (!doc.is_object())
        return unexpected(std::string("the body is not a record: expected a JSON object"));
    for (const char* key : kAlwaysWritten) {
        if (!doc.contains(key))
            return unexpected("the body is not a record: \"" + std::string(key) + "\" is missing");
    }
    auto report = Report::fromJson(body);
    if (!report)
        return unexpected("the body is not a record: " + report.error().message);
    return std::move(report).value();
}

}  // namespace halvane::server
