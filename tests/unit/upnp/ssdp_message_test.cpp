#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "halvane/upnp/detail/ssdp_message.hpp"
#include "halvane/upnp/ssdp_service.hpp"

using namespace halvane;

namespace {

// What miniupnpd 2.3 sends to an "ssdp:all" search, line for line.
const std::string kGoodAnswer =
    "HTTP/1.1 200 OK\r\n"
    "CACHE-CONTROL: max-age=120\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "USN: uuid:7d4c7b2e-0000-4000-8000-000000000001::urn:schemas-upnp-org:device:"
    "InternetGatewayDevice:1\r\n"
    "EXT:\r\n"
    "SERVER: Debian/12 UPnP/1.1 MiniUPnPd/2.3.1\r\n"
    "LOCATION: http://192.168.77.1:5000/rootDesc.xml\r\n"
    "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
    "01-NLS: 1\r\n"
    "BOOTID.UPNP.ORG: 1\r\n"
    "CONFIGID.UPNP.ORG: 1337\r\n"
    "\r\n";

}  // namespace

TEST(SSDPSearchRequest, IsExactlyTheSixLines) {
    EXPECT_EQ(ssdpSearchRequest(10, "ssdp:all", 1900),
              "M-SEARCH * HTTP/1.1\r\n"
              "MAN: \"ssdp:discover\"\r\n"
              "HOST: 239.255.255.250:1900\r\n"
              "ST: ssdp:all\r\n"
              "MX: 10\r\n"
              "\r\n");
}

TEST(SSDPSearchRequest, MxIsTheDurationTruncatedToWholeSeconds) {
    struct Case {
        double duration;
        const char* mx;
    } cases[] = {
        {2.9, "MX: 2\r\n"},
        {0.4, "MX: 0\r\n"},
        {-3, "MX: 0\r\n"},
        {std::nan(""), "MX: 0\r\n"},
        {std::numeric_limits<double>::infinity(), "MX: 1000000000000000\r\n"},
    };
    for (const auto& c : cases) {
        std::string request = ssdpSearchRequest(c.duration, "upnp:rootdevice", 1901);
        EXPECT_NE(request.find(c.mx), std::string::npos) << c.duration << ": " << request;
        EXPECT_NE(request.find("HOST: 239.255.255.250:1901\r\nST: upnp:rootdevice\r\n"),
                  std::string::npos);
    }
}

TEST(SSDPHeaderValue, ReadsTheFourHeadersOfARealAnswer) {
    auto service = SSDPService::fromResponse("192.168.77.1", kGoodAnswer);
    EXPECT_EQ(service.host, "192.168.77.1");
    EXPECT_EQ(service.location, "http://192.168.77.1:5000/rootDesc.xml");
    EXPECT_EQ(service.server, "Debian/12 UPnP/1.1 MiniUPnPd/2.3.1");
    EXPECT_EQ(service.searchTarget, "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    EXPECT_EQ(service.uniqueServiceName,
              "uuid:7d4c7b2e-0000-4000-8000-000000000001::urn:schemas-upnp-org:device:"
              "InternetGatewayDevice:1");
}

// Header names count only at the start of a line, in any letter case; values lose the white
// space around them. Each line: an answer, the header asked for, the value it must give.
TEST(SSDPHeaderValue, MalformedAndUnusualAnswers) {
    const std::optional<std::string> none;
    struct Case {
        const char* why;
        std::string response;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"lower-case header", "HTTP/1.1 200 OK\r\nlocation: http://10.0.0.1/d.xml\r\n\r\n",
         "LOCATION", "http://10.0.0.1/d.xml"},
        {"capitalised header, no leading space kept",
         "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1/d.xml\r\n", "LOCATION",
         "http://10.0.0.1/d.xml"},
        {"no space after the colon", "HTTP/1.1 200 OK\r\nLOCATION:http://10.0.0.1/d.xml\r\n",
         "LOCATION", "http://10.0.0.1/d.xml"},
        {"tabs and spaces around the value",
         "HTTP/1.1 200 OK\r\nLOCATION: \t http://10.0.0.1/d.xml \t\r\n", "LOCATION",
         "http://10.0.0.1/d.xml"},
        {"ST inside the HOST line does not count",
         "HTTP/1.1 200 OK\r\nHOST: 239.255.255.250:1900\r\nST: upnp:rootdevice\r\n", "ST",
         "upnp:rootdevice"},
        {"ST only inside the HOST line", "HTTP/1.1 200 OK\r\nHOST: 239.255.255.250:1900\r\n", "ST",
         none},
        {"LOCATION inside another header's name",
         "HTTP/1.1 200 OK\r\nX-LOCATION: http://evil/\r\nLOCATION: http://good/\r\n", "LOCATION",
         "http://good/"},
        {"LOCATION inside another header's value",
         "HTTP/1.1 200 OK\r\nSERVER: a LOCATION: http://evil/\r\n", "LOCATION", none},
        {"USN as the prefix of a longer name", "HTTP/1.1 200 OK\r\nUSNX: a\r\n", "USN", none},
        {"missing LOCATION", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", "LOCATION", none},
        {"space before the colon is not a header", "HTTP/1.1 200 OK\r\nLOCATION : http://x/\r\n",
         "LOCATION", none},
        {"a continuation line is not a header", "HTTP/1.1 200 OK\r\n LOCATION: http://x/\r\n",
         "LOCATION", none},
        {"empty value", "HTTP/1.1 200 OK\r\nEXT:\r\n", "EXT", ""},
        {"first of two wins", "HTTP/1.1 200 OK\r\nLOCATION:http://a/\r\nLOCATION: http://b/\r\n",
         "LOCATION", "http://a/"},
        {"LF line ends", "HTTP/1.1 200 OK\nSERVER: x\nLOCATION: http://a/\n", "LOCATION",
         "http://a/"},
        {"CR line ends", "HTTP/1.1 200 OK\rLOCATION: http://a/\rSERVER: x\r", "LOCATION",
         "http://a/"},
        {"last line without a line end", "HTTP/1.1 200 OK\r\nUSN: uuid:1", "USN", "uuid:1"},
        {"header on the first line", "USN: uuid:1\r\n", "USN", "uuid:1"},
        {"empty answer", "", "LOCATION", none},
        {"NUL bytes stay in the value", std::string("LOCATION: a\0b\r\n", 15), "LOCATION",
         std::string("a\0b", 3)},
        {"huge datagram",
         std::string("HTTP/1.1 200 OK\r\nX-PAD: ") + std::string(65000, 'p') +
             "\r\nLOCATION: http://10.0.0.1/\r\n",
         "LOCATION", "http://10.0.0.1/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ssdpHeaderValue(c.response, c.name), c.value) << c.why;
    }
}

TEST(SSDPHeaderValue, AnswerWithoutLocationStillGivesTheOtherFields) {
    auto service = SSDPService::fromResponse(
        "10.0.0.9", "HTTP/1.1 200 OK\r\nserver: tv/1.0\r\nst: ssdp:all\r\nusn: uuid:tv\r\n\r\n");
    EXPECT_FALSE(service.location.has_value());
    EXPECT_EQ(service.server, "tv/1.0");
    EXPECT_EQ(service.searchTarget, "ssdp:all");
    EXPECT_EQ(service.uniqueServiceName, "uuid:tv");
}
