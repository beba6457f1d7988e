#include "halvane/lansweep/detail/wifi_network.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <cstdio>

namespace halvane {
namespace {

constexpr std::size_t kMaxSsidLength = 32;  // IEEE 802.11 SSID element
constexpr std::uint8_t kSsidElementId = 0;

// The SSID is raw bytes; the report needs text. Valid UTF-8 stays as it is, anything else becomes
// U+FFFD (overlong forms, surrogates and values past U+10FFFF are not valid).
std::string utf8Text(netlink::Bytes bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            std::uint8_t c = bytes[i + k];
            std::uint8_t min = k == 1 ? low : 0x80;
            std::uint8_t max = k == 1 ? high : 0xBF;
            valid = c >= min && c <= max;
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
            i += length;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

std::optional<std::string> ssidText(netlink::Bytes raw) {
    if (raw.size() > kMaxSsidLength)
        return std::nullopt;
    return utf8Text(raw);
}

// The generic netlink header of an nl80211 answer with command `command`, then its attributes.
std::optional<std::vector<netlink::Attribute>> nl80211Attributes(
    const netlink::MessageView& message, std::uint8_t command) {
    if (message.type < NLMSG_MIN_TYPE)
        return std::nullopt;
    auto header = netlink::readStruct<genlmsghdr>(message.payload);
    if (!header || header->cmd != command)
        return std::nullopt;
    auto body = netlink::afterHeader(message.payload, GENL_HDRLEN);
    if (!body)
        return std::nullopt;
    return netlink::parseAttributes(*body);
}

// The SSID element among 802.11 information elements (id, length, data).
std::optional<std::string> ssidFromElements(netlink::Bytes elements) {
    std::size_t i = 0;
    while (i + 2 <= elements.size()) {
        std::uint8_t id = elements[i];
        std::size_t length = elements[i + 1];
        if (i + 2 + length > elements.size())
            return std::nullopt;
        if (id == kSsidElementId)
            return ssidText(elements.subspan(i + 2, length));
        i += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> WifiNetworkReader::ssidFromInterface(
    const netlink::MessageView& message) {
    auto attributes = nl80211Attributes(message, NL80211_CMD_NEW_INTERFACE);
    if (!attributes)
        return std::nullopt;
    auto ssid = netlink::findAttribute(*attributes, NL80211_ATTR_SSID);
    if (!ssid)
        return std::nullopt;
    return ssidText(*ssid);
}

std::optional<AssociatedBss> WifiNetworkReader::associatedBss(const netlink::MessageView& message) {
    auto attributes = nl80211Attributes(message, NL80211_CMD_NEW_SCAN_RESULTS);
    if (!attributes)
        return std::nullopt;
    auto nested = netlink::findAttribute(*attributes, NL80211_ATTR_BSS);
    auto bss = nested ? netlink::parseAttributes(*nested) : std::nullopt;
    if (!bss)
        return std::nullopt;
    auto statusBytes = netlink::findAttribute(*bss, NL80211_BSS_STATUS);
    auto status = statusBytes ? netlink::readStruct<std::uint32_t>(*statusBytes) : std::nullopt;
    if (!status ||
        (*status != NL80211_BSS_STATUS_ASSOCIATED && *status != NL80211_BSS_STATUS_IBSS_JOINED))
        return std::nullopt;
    auto bssid = netlink::findAttribute(*bss, NL80211_BSS_BSSID);
    if (!bssid || bssid->size() != 6)
        return std::nullopt;
    const auto& b = *bssid;
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    AssociatedBss result{text, std::nullopt};
    if (auto elements = netlink::findAttribute(*bss, NL80211_BSS_INFORMATION_ELEMENTS))
        result.ssid = ssidFromElements(*elements);
    return result;
}

WifiNetwork WifiNetworkReader::fromMessages(
    const std::vector<netlink::MessageView>& interfaceAnswer,
    const std::vector<netlink::MessageView>& scanDump) {
    WifiNetwork network;
    for (const auto& message : interfaceAnswer) {
        if ((network.ssid = ssidFromInterface(message)))
            break;
    }
    for (const auto& message : scanDump) {
        if (auto bss = associatedBss(message)) {
            network.bssid = bss->bssid;
            if (!network.ssid)
                network.ssid = bss->ssid;
            break;
        }
    }
    return network;
}

WifiNetwork WifiNetworkReader::current(const std::string& interfaceName) {
    unsigned index = if_nametoindex(interfaceName.c_str());
    if (index == 0)
        return {};
    const std::vector<netlink::U32Attribute> which{{NL80211_ATTR_IFINDEX, index}};
    // Not wireless: ENODEV (or no nl80211 family at all). Either way there is nothing to read.
    auto interfaceAnswer = netlink::genericRequest("nl80211", NL80211_CMD_GET_INTERFACE, 0, which);
    if (!interfaceAnswer)
        return {};
    // Reads the kernel's current BSS list; a dump never starts a scan.
    auto scanDump = netlink::genericRequest("nl80211", NL80211_CMD_GET_SCAN, NLM_F_DUMP, which);

    auto views = [](const std::vector<netlink::Message>& messages) {
        std::vector<netlink::MessageView> out;
        for (const auto& message : messages) {
            if (auto view = netlink::parseMessage(message))
                out.push_back(*view);
        }
        return out;
    };
    static const std::vector<netlink::Message> kNone;
    return fromMessages(views(interfaceAnswer.value()), views(scanDump ? scanDump.value() : kNone));
}

}  // namespace halvane
