// Any bytes as a submitted record (the backend decodes records) and as the texts of one (names
// from resolvers, devices and applications): nothing crashes, encoding never throws, and the
// encoded body is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvane/base/text.hpp"
#include "halvane/report/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto record = halvane::Report::fromJson(text)) {
        if (!halvane::isValidUtf8(record->encode()))
            __builtin_trap();
    }
    halvane::Report report = halvane::Report::initial();
    report.country = std::string(text);
    report.localDevices = {halvane::LocalDevice{.deviceName = std::string(text)}};
    if (!halvane::isValidUtf8(report.encode()))
        __builtin_trap();
    halvane::repairTexts(report);
    if (!halvane::isValidUtf8(*report.country) ||
        *report.localDevices[0].deviceName != halvane::toValidUtf8(text)) {
        __builtin_trap();
    }
    return 0;
}
