#include "halvane/upnp/ssdp_device.hpp"

#include <pugixml.hpp>

#include "halvane/base/text.hpp"

namespace halvane {
namespace {

// Exactly one element at the top, and nothing there but markup that XML allows around it.
pugi::xml_node singleRootElement(const pugi::xml_document& document) {
    pugi::xml_node root;
    for (pugi::xml_node node : document.children()) {
        switch (node.type()) {
            case pugi::node_element:
                if (root)
                    return {};
                root = node;
                break;
            case pugi::node_declaration:
            case pugi::node_comment:
            case pugi::node_pi:
            case pugi::node_doctype:
                break;
            default:
                return {};
        }
    }
    return root;
}

Expected<std::string, SSDPDecodeError> textOf(pugi::xml_node element) {
    std::string text;
    for (pugi::xml_node node : element.children()) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text += node.value();
        } else if (node.type() == pugi::node_element) {
            return unexpected(SSDPDecodeError::notText);
        }
    }
    // pugixml passes the document's bytes through unchecked; the report only carries valid text.
    if (!isValidUtf8(text))
        return unexpected(SSDPDecodeError::notText);
    // Routers pad values with line breaks and, now and then, no-break spaces.
    return trimUnicodeWhitespace(text);
}

}  // namespace

std::string_view describe(SSDPDecodeError error) {
    switch (error) {
        case SSDPDecodeError::notXml:
            return "not an XML document";
        case SSDPDecodeError::missingDevice:
            return "no device element";
        case SSDPDecodeError::missingElement:
            return "a required device element is missing";
        case SSDPDecodeError::notText:
            return "a device element is not text";
    }
    return "unknown";
}

std::string describe(const SSDPDecodeFailure& failure) {
    std::string text(describe(failure.error));
    if (!failure.element.empty())
        text += ": " + failure.element;
    return text;
}

Expected<SSDPDeviceRoot, SSDPDecodeFailure> decodeSSDPDeviceRoot(std::string_view bytes) {
    pugi::xml_document document;
    // parse_default skips the DOCTYPE and expands only the predefined and numeric references.
    // As a fragment, text outside the root element stays in the tree, where the check below
    // finds it: pugixml would otherwise drop it and accept what is not a document.
    auto result =
        document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_fragment,
                             pugi::encoding_auto);
    if (!result)
        return unexpected(SSDPDecodeFailure{SSDPDecodeError::notXml, {}});
    pugi::xml_node root = singleRootElement(document);
    if (!root)
        return unexpected(SSDPDecodeFailure{SSDPDecodeError::notXml, {}});
    pugi::xml_node device = root.child("device");
    if (!device)
        return unexpected(SSDPDecodeFailure{SSDPDecodeError::missingDevice, {}});

    SSDPDeviceRoot decoded;
    SSDPDevice& d = decoded.device;
    struct Required {
        const char* name;
        std::string* target;
    } required[] = {
        {"deviceType", &d.deviceType},
        {"friendlyName", &d.friendlyName},
        {"manufacturer", &d.manufacturer},
        {"modelName", &d.modelName},
        {"UDN", &d.udn},
    };
    for (const Required& field : required) {
        pugi::xml_node element = device.child(field.name);
        if (!element)
            return unexpected(SSDPDecodeFailure{SSDPDecodeError::missingElement, field.name});
        auto text = textOf(element);
        if (!text)
            return unexpected(SSDPDecodeFailure{text.error(), field.name});
        *field.target = std::move(text.value());
    }
    struct Optional {
        const char* name;
        std::optional<std::string>* target;
    } optionals[] = {
        {"modelNumber", &d.modelNumber},
        {"serialNumber", &d.serialNumber},
        {"modelDescription", &d.modelDescription},
    };
    for (const Optional& field : optionals) {
        pugi::xml_node element = device.child(field.name);
        if (!element)
            continue;
        auto text = textOf(element);
        if (!text)
            return unexpected(SSDPDecodeFailure{text.error(), field.name});
        *field.target = std::move(text.value());
    }
    return decoded;
}

}  // namespace halvane
