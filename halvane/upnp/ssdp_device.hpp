#pragma once
// The UPnP device description (UPnP Device Architecture 1.1, section 2.3) as far as the report
// needs it: the texts that name the root device.
#include <optional>
#include <string>
#include <string_view>

#include "halvane/base/expected.hpp"

namespace halvane {

// UPnP Device Architecture requires deviceType, friendlyName, manufacturer, modelName and UDN;
// the rest is optional, and many routers leave out the model's number, serial or description.
struct SSDPDevice {
    std::string deviceType;
    std::string friendlyName;
    std::string manufacturer;
    std::string modelName;
    std::string udn;
    std::optional<std::string> modelNumber;
    std::optional<std::string> serialNumber;
    std::optional<std::string> modelDescription;
    bool operator==(const SSDPDevice&) const = default;
};

struct SSDPDeviceRoot {
    SSDPDevice device;
    bool operator==(const SSDPDeviceRoot&) const = default;
};

enum class SSDPDecodeError {
    notXml,          // not a well-formed document with one root element
    missingDevice,   // the root element has no "device" child
    missingElement,  // "device" lacks one of the required elements
    notText,         // one of the elements holds markup, or text that is not valid UTF-8
};

std::string_view describe(SSDPDecodeError error);

// Why a description did not decode, and for an element at fault its name ("UDN").
struct SSDPDecodeFailure {
    SSDPDecodeError error = SSDPDecodeError::notXml;
    std::string element;
    bool operator==(const SSDPDecodeFailure&) const = default;
};

// "a required device element is missing: UDN"
std::string describe(const SSDPDecodeFailure& failure);

// Decodes a description: "device" under a root element of any name, the first of each element
// in it (the required ones must be there, the optional ones may be absent, other elements are
// ignored), values trimmed of (Unicode) white space. Only the document's own bytes are read: no
// DTD is processed and no entity is resolved.
Expected<SSDPDeviceRoot, SSDPDecodeFailure> decodeSSDPDeviceRoot(std::string_view bytes);

}  // namespace halvane
