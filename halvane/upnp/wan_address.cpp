#include "halvane/upnp/detail/wan_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <pugixml.hpp>

#include "halvane/base/text.hpp"

namespace halvane {
namespace {

constexpr std::string_view kIpConnection = "urn:schemas-upnp-org:service:WANIPConnection:";
constexpr std::string_view kPppConnection = "urn:schemas-upnp-org:service:WANPPPConnection:";

std::string_view localName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<pugi::xml_node> childNamed(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node child : parent.children())
        if (child.type() == pugi::node_element && localName(child) == name)
            return child;
    return std::nullopt;
}

// The element's text trimmed, when it holds text only and that text is valid UTF-8.
std::optional<std::string> textOf(const pugi::xml_node& element) {
    std::string text;
    for (pugi::xml_node node : element.children()) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
            text += node.value();
        else if (node.type() == pugi::node_element)
            return std::nullopt;
    }
    if (!isValidUtf8(text))
        return std::nullopt;
    return trimUnicodeWhitespace(text);
}

std::optional<std::string> childText(const pugi::xml_node& parent, std::string_view name) {
    auto child = childNamed(parent, name);
    return child ? textOf(*child) : std::nullopt;
}

bool load(pugi::xml_document& document, std::string_view bytes) {
    // No DTD is processed and no entity resolved; only the document's own bytes are read.
    return static_cast<bool>(
        document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto));
}

// Every element of the document, depth first, without recursion: a description nested a
// hundred thousand levels deep must not exhaust the stack.
template <class Visit>
void forEachElement(const pugi::xml_node& root, Visit visit) {
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element)
            visit(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling() && node != root)
            node = node.parent();
        if (!node || node == root)
            break;
        node = node.next_sibling();
    }
}

}  // namespace

WanDescription findWanConnectionService(std::string_view description) {
    WanDescription found;
    pugi::xml_document document;
    if (!load(document, description))
        return found;
    std::optional<WanConnectionService> ip, ppp;
    forEachElement(document, [&](const pugi::xml_node& element) {
        std::string_view name = localName(element);
        if (name == "URLBase" && !found.urlBase && element.parent().parent() == document) {
            found.urlBase = textOf(element);
            return;
        }
        if (name != "service")
            return;
        auto type = childText(element, "serviceType");
        auto control = childText(element, "controlURL");
        if (!type || !control || control->empty())
            return;
        if (!ip && type->starts_with(kIpConnection))
            ip = WanConnectionService{*type, *control};
        if (!ppp && type->starts_with(kPppConnection))
            ppp = WanConnectionService{*type, *control};
    });
    found.service = ip ? ip : ppp;
    return found;
}

std::string externalIPAddressRequest(std::string_view serviceType) {
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<s:Body><u:GetExternalIPAddress xmlns:u=\"" +
           std::string(serviceType) + "\"></u:GetExternalIPAddress></s:Body></s:Envelope>\r\n";
}

std::string externalIPAddressAction(std::string_view serviceType) {
    return "\"" + std::string(serviceType) + "#GetExternalIPAddress\"";
}

std::optional<std::string> decodeExternalIPAddress(std::string_view response) {
    pugi::xml_document document;
    if (!load(document, response))
        return std::nullopt;
    std::optional<std::string> value;
    forEachElement(document, [&](const pugi::xml_node& element) {
        if (!value && localName(element) == "GetExternalIPAddressResponse")
            value = childText(element, "NewExternalIPAddress");
    });
    if (!value || value->size() > 15)
        return std::nullopt;
    in_addr address{};
    if (inet_pton(AF_INET, value->c_str(), &address) != 1 || address.s_addr == 0)
        return std::nullopt;
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &address, text.data(), text.size());
    return std::string(text.data());
}

}  // namespace halvane
