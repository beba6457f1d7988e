#include "halvane/lansweep/detail/wifi_network.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace halvane;

namespace {

// nl80211's answer to NL80211_CMD_GET_INTERFACE for a connected station, laid out as the kernel's
// nl80211_send_iface() writes it (the family id, 0x1c here, is whatever the kernel assigned).
const std::vector<std::uint8_t> kInterfaceAnswer = {
    0x50, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00,  // nlmsghdr: length 80, type 0x1c
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //   sequence 1, port 0
    0x07, 0x01, 0x00, 0x00,                          // genlmsghdr: NEW_INTERFACE, version 1
    0x08, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00,  // 20 IFINDEX 3
    0x0a, 0x00, 0x04, 0x00, 'w',  'l',  'a',  'n',   // 28 IFNAME "wlan0\0"
    '0',  0x00, 0x00, 0x00,                          //
    0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // 40 WIPHY 0
    0x08, 0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00,  // 48 IFTYPE station
    0x0a, 0x00, 0x06, 0x00, 0x02, 0x11, 0x22, 0x33,  // 56 MAC 02:11:22:33:44:55
    0x44, 0x55, 0x00, 0x00,                          //
    0x0c, 0x00, 0x34, 0x00, 'C',  'a',  'f',  0xc3,  // 68 SSID "Café-5G" (8 bytes, UTF-8)
    0xa9, '-',  '5',  'G',                           //
};
constexpr std::size_t kSsidAttribute = 68;
constexpr std::size_t kSsidLeadByte = 75;

// One entry of the NL80211_CMD_GET_SCAN dump, as nl80211_send_bss() writes it: the BSS the
// interface is associated with.
const std::vector<std::uint8_t> kAssociatedBss = {
    0x58, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x02, 0x00,       // nlmsghdr: length 88, multipart
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       //
    0x22, 0x01, 0x00, 0x00,                               // genlmsghdr: NEW_SCAN_RESULTS
    0x08, 0x00, 0x2e, 0x00, 0x05, 0x00, 0x00, 0x00,       // 20 GENERATION 5
    0x08, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00,       // 28 IFINDEX 3
    0x34, 0x00, 0x2f, 0x80,                               // 36 BSS, nested, 52 bytes
    0x0a, 0x00, 0x01, 0x00, 0xa4, 0x2b, 0xb0, 0x01,       // 40   BSSID a4:2b:b0:01:02:03
    0x02, 0x03, 0x00, 0x00,                               //
    0x08, 0x00, 0x02, 0x00, 0x85, 0x09, 0x00, 0x00,       // 52   FREQUENCY 2437
    0x11, 0x00, 0x06, 0x00,                               // 60   INFORMATION_ELEMENTS, 13 bytes:
    0x00, 0x07, 'H',  'o',  'm',  'e',  'N',  'e',  't',  // 64     SSID element "HomeNet"
    0x01, 0x02, 0x82, 0x84, 0x00, 0x00, 0x00,             // 73     supported rates; padding
    0x08, 0x00, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00,       // 80   STATUS associated
};
constexpr std::size_t kBssidAttribute = 40;
constexpr std::size_t kElementLength = 65;
constexpr std::size_t kStatusType = 82;
constexpr std::size_t kStatusValue = 84;

using Bytes = std::vector<std::uint8_t>;

Bytes patched(Bytes bytes, std::size_t offset, std::uint8_t value) {
    bytes[offset] = value;
    return bytes;
}

// The message cut to `length` bytes, its header saying so.
Bytes shortened(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    bytes[0] = static_cast<std::uint8_t>(length);
    return bytes;
}

WifiNetwork read(const std::vector<Bytes>& interfaceAnswer, const std::vector<Bytes>& scanDump) {
    auto views = [](const std::vector<Bytes>& messages) {
        std::vector<netlink::MessageView> out;
        for (const auto& m : messages) {
            auto view = netlink::parseMessage(m);
            EXPECT_TRUE(view.has_value());
            if (view)
                out.push_back(*view);
        }
        return out;
    };
    return WifiNetworkReader::fromMessages(views(interfaceAnswer), views(scanDump));
}

}  // namespace

TEST(WifiNetworkReader, SsidAndBssidOfTheJoinedNetwork) {
    const Bytes otherBss = patched(kAssociatedBss, kStatusType, 0x0b);  // no status: not ours
    const Bytes authenticatedOnly = patched(kAssociatedBss, kStatusValue, 0x00);
    const Bytes withoutSsid = shortened(kInterfaceAnswer, kSsidAttribute);

    struct Case {
        const char* what;
        std::vector<Bytes> interfaceAnswer;
        std::vector<Bytes> scanDump;
        std::optional<std::string> ssid;
        std::optional<std::string> bssid;
    };
    const std::vector<Case> cases = {
        {"connected",
         {kInterfaceAnswer},
         {otherBss, kAssociatedBss},
         "Caf\xC3\xA9-5G",
         "a4:2b:b0:01:02:03"},
        {"interface without SSID: the BSS's own",
         {withoutSsid},
         {kAssociatedBss},
         "HomeNet",
         "a4:2b:b0:01:02:03"},
        {"no associated BSS",
         {kInterfaceAnswer},
         {otherBss, authenticatedOnly},
         "Caf\xC3\xA9-5G",
         std::nullopt},
        {"not connected", {withoutSsid}, {otherBss}, std::nullopt, std::nullopt},
        {"nothing answered", {}, {}, std::nullopt, std::nullopt},
        {"SSID bytes that are not UTF-8",
         {patched(kInterfaceAnswer, kSsidLeadByte, 0xff)},
         {},
         "Caf\xEF\xBF\xBD\xEF\xBF\xBD-5G",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto network = read(c.interfaceAnswer, c.scanDump);
        EXPECT_EQ(network.ssid, c.ssid);
        EXPECT_EQ(network.bssid, c.bssid);
    }
}

TEST(WifiNetworkReader, MalformedAnswersGiveNothing) {
    struct Case {
        const char* what;
        Bytes message;
    };
    const std::vector<Case> interfaceCases = {
        {"another command", patched(kInterfaceAnswer, 16, 0x08)},
        {"a netlink error message", patched(kInterfaceAnswer, 4, 0x02)},
        {"SSID length past the message", patched(kInterfaceAnswer, kSsidAttribute, 0x40)},
        {"no room for the generic header", shortened(kInterfaceAnswer, 18)},
    };
    for (const auto& c : interfaceCases) {
        auto view = netlink::parseMessage(c.message);
        ASSERT_TRUE(view.has_value()) << c.what;
        EXPECT_FALSE(WifiNetworkReader::ssidFromInterface(*view).has_value()) << c.what;
    }
    const std::vector<Case> scanCases = {
        {"another command", patched(kAssociatedBss, 16, 0x07)},
        {"five-byte BSSID", patched(kAssociatedBss, kBssidAttribute, 0x09)},
        {"nested length past the message", patched(kAssociatedBss, 36, 0x50)},
        {"status cut short", patched(kAssociatedBss, 80, 0x06)},
    };
    for (const auto& c : scanCases) {
        auto view = netlink::parseMessage(c.message);
        ASSERT_TRUE(view.has_value()) << c.what;
        EXPECT_FALSE(WifiNetworkReader::associatedBss(*view).has_value()) << c.what;
    }
    // An SSID element running past the elements leaves the BSS without a name.
    const Bytes overrun = patched(kAssociatedBss, kElementLength, 0x20);
    auto view = netlink::parseMessage(overrun);
    ASSERT_TRUE(view.has_value());
    auto bss = WifiNetworkReader::associatedBss(*view);
    ASSERT_TRUE(bss.has_value());
    EXPECT_EQ(bss->bssid, "a4:2b:b0:01:02:03");
    EXPECT_FALSE(bss->ssid.has_value());
}

TEST(WifiNetworkReader, AnInterfaceThatIsNotWirelessHasNoNetwork) {
    // Loopback is never an nl80211 interface (and this kernel may lack nl80211 altogether).
    auto network = WifiNetworkReader::current("lo");
    EXPECT_FALSE(network.ssid.has_value());
    EXPECT_FALSE(network.bssid.has_value());
    auto missing = WifiNetworkReader::current("hvlan-none0");
    EXPECT_FALSE(missing.ssid.has_value());
}
