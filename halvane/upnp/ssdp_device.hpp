#pragma once
// The UPnP device description (UPnP Device Architecture 1.1, section 2.3) as far as the report
// needs it: the seven texts of the root device.
#include <string>
#include <string_view>

#include "halvane/platform/expected.hpp"

namespace halvane {

struct SSDPDevice {
    std::string deviceType;
    std::string friendlyName;
    std::string manufacturer;
    std::string modelName;
    std::string modelNumber;
    std::string serialNumber;
    std::string modelDescription;
    bool operator==(const SSDPDevice&) const = default;
};

struct SSDPDeviceRoot {
    SSDPDevice device;
    bool operator==(const SSDPDeviceRoot&) const = default;
};

enum class SSDPDecodeError {
    notXml,          // not a well-formed document with one root element
    missingDevice,   // the root element has no "device" child
    missingElement,  // "device" lacks one of the seven elements
    notText,         // one of them holds markup, or text that is not valid UTF-8
};

std::string_view describe(SSDPDecodeError error);

// Decodes a description: "device" under a root element of any name, the first of each of the
// seven elements in it (all required, other elements ignored), values trimmed of (Unicode) white
// space. Only the document's own bytes are read: no DTD is processed and no entity is resolved.
Expected<SSDPDeviceRoot, SSDPDecodeError> decodeSSDPDeviceRoot(std::string_view bytes);

}  // namespace halvane
