#include "halvane/connectivity/detail/udp_probe.hpp"

#include <string>

namespace halvane {
namespace {

constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kTypeNs = 2;
constexpr std::uint16_t kTypePtr = 12;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Length-prefixed labels and the closing zero; false when a label cannot be written.
bool putName(std::vector<std::uint8_t>& out, std::string_view name) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    std::size_t encoded = 1;
    while (!name.empty()) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63)
            return false;
        encoded += 1 + label.size();
        if (encoded > 255)
            return false;
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
        if (dot != std::string_view::npos && name.empty())
            return false;  // "a..": an empty label before the final dot
    }
    out.push_back(0);
    return true;
}

}  // namespace

std::vector<std::uint8_t> dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type,
                                   bool recursionDesired) {
    std::vector<std::uint8_t> out;
    put16(out, id);
    put16(out, recursionDesired ? 0x0100 : 0x0000);
    put16(out, 1);  // one question, no records
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    if (!putName(out, name))
        return {};
    put16(out, type);
    put16(out, kClassIn);
    return out;
}

std::vector<std::uint8_t> ntpClientRequest() {
    std::vector<std::uint8_t> out(48, 0);
    out[0] = (4 << 3) | 3;  // leap indicator 0, version 4, mode 3
    return out;
}

std::vector<std::uint8_t> natPmpExternalAddressRequest() {
    return {0, 0};
}

std::vector<std::uint8_t> ssdpUnicastSearch(std::string_view host) {
    std::string text = "M-SEARCH * HTTP/1.1\r\n";
    text += "HOST: " + std::string(host) + ":1900\r\n";
    text += "MAN: \"ssdp:discover\"\r\n";
    text += "MX: 1\r\n";
    text += "ST: ssdp:all\r\n\r\n";
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> udpProbe(std::uint16_t port, std::string_view host, std::uint16_t id) {
    switch (port) {
        case 53:
            return dnsQuery(id, ".", kTypeNs, true);
        case 123:
            return ntpClientRequest();
        case 1900:
            return ssdpUnicastSearch(host);
        case 5351:
            return natPmpExternalAddressRequest();
        case 5353:
            return dnsQuery(id, "_services._dns-sd._udp.local", kTypePtr, false);
        default:
            return {};
    }
}

}  // namespace halvane
