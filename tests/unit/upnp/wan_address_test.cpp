#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "halvane/upnp/detail/wan_address.hpp"

using namespace halvane;

namespace {

// The shape of miniupnpd's description: the WAN connection two devices down.
std::string igdDescription(const std::string& services, const std::string& urlBase = "") {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + urlBase +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>"
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
           "</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2"
           "</deviceType><serviceList>" +
           services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><controlURL>" + control +
           "</controlURL></service>";
}

const std::string kIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const std::string kPpp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

std::string soapAnswer(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
}

}  // namespace

TEST(WanAddress, FindsTheWanConnectionServiceInTheDeviceTree) {
    struct Case {
        const char* why;
        std::string description;
        WanDescription expected;
    } cases[] = {
        {"IP connection, nested",
         igdDescription(service(kIp2, "/ctl/IPConn")),
         {std::nullopt, WanConnectionService{kIp2, "/ctl/IPConn"}}},
        {"PPP only",
         igdDescription(service(kPpp1, "/ppp")),
         {std::nullopt, WanConnectionService{kPpp1, "/ppp"}}},
        {"IP preferred over an earlier PPP",
         igdDescription(service(kPpp1, "/ppp") + service(kIp2, " /ip\n")),
         {std::nullopt, WanConnectionService{kIp2, "/ip"}}},
        {"URLBase kept",
         igdDescription(service(kIp2, "ctl"), "<URLBase>http://10.0.0.1:49000/</URLBase>"),
         {"http://10.0.0.1:49000/", WanConnectionService{kIp2, "ctl"}}},
        {"no WAN service", igdDescription(""), {}},
        {"empty control URL", igdDescription(service(kIp2, "")), {}},
        {"look-alike type",
         igdDescription(service("urn:schemas-upnp-org:service:WANIPConnectionX", "/x")),
         {}},
        {"not XML", "<root><device>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(findWanConnectionService(c.description), c.expected);
    }
}

TEST(WanAddress, RequestAndAnswerOfGetExternalIPAddress) {
    EXPECT_EQ(externalIPAddressAction(kIp2),
              "\"urn:schemas-upnp-org:service:WANIPConnection:2#GetExternalIPAddress\"");
    std::string body = externalIPAddressRequest(kIp2);
    EXPECT_NE(body.find("<u:GetExternalIPAddress xmlns:u=\"" + kIp2 + "\">"), std::string::npos);
    EXPECT_NE(body.find("http://schemas.xmlsoap.org/soap/envelope/"), std::string::npos);

    auto response = [](const std::string& value) {
        return soapAnswer("<u:GetExternalIPAddressResponse xmlns:u=\"" + kIp2 +
                          "\"><NewExternalIPAddress>" + value +
                          "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
    };
    struct Case {
        const char* why;
        std::string answer;
        std::optional<std::string> address;
    } cases[] = {
        {"an address", response("203.0.113.2"), "203.0.113.2"},
        {"padded", response(" 100.64.1.9\n"), "100.64.1.9"},
        {"WAN down", response(""), std::nullopt},
        {"zero", response("0.0.0.0"), std::nullopt},
        {"not an address", response("router.example"), std::nullopt},
        {"markup inside", response("<b>1.2.3.4</b>"), std::nullopt},
        {"a fault",
         soapAnswer("<s:Fault><faultcode>s:Client</faultcode><detail><UPnPError>"
                    "<errorCode>501</errorCode></UPnPError></detail></s:Fault>"),
         std::nullopt},
        {"the value outside its response",
         soapAnswer("<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>"), std::nullopt},
        {"not XML", "HTTP/1.1 500", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(decodeExternalIPAddress(c.answer), c.address);
    }
}
