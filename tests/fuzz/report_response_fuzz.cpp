// Any bytes as a backend answer: decoding must never crash, and a decoded payload re-encodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/report/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto response = halvane::ReportResponse::fromJson(text);
    if (response && response->report)
        (void)response->report->toJson().dump();
    auto payload = halvane::HLVReportPayload::fromJson(text);
    if (payload)
        (void)payload->toJson().dump();
    return 0;
}
