// Device descriptions as a router (or anything on the LAN) may serve them: decoding must neither
// crash nor hand the report text that is untrimmed or not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/base/text.hpp"
#include "halvane/upnp/ssdp_device.hpp"

namespace {

void check(const std::string& value) {
    if (!halvane::isValidUtf8(value))
        std::abort();
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (!value.empty() && (isSpace(value.front()) || isSpace(value.back())))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = halvane::decodeSSDPDeviceRoot(bytes);
    if (decoded) {
        const auto& d = decoded->device;
        for (const std::string* value :
             {&d.deviceType, &d.friendlyName, &d.manufacturer, &d.modelName, &d.udn})
            check(*value);
        for (const std::optional<std::string>* value :
             {&d.modelNumber, &d.serialNumber, &d.modelDescription}) {
            if (*value)
                check(**value);
        }
    } else if (decoded.error().error == halvane::SSDPDecodeError::missingElement &&
               decoded.error().element.empty()) {
        std::abort();  // a missing element is always named
    }
    return 0;
}
