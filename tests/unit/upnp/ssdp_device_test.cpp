#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "halvane/upnp/ssdp_device.hpp"

using namespace halvane;

namespace {

// Shaped like miniupnpd's rootDesc.xml: an IGD with a nested WAN device whose own fields must not
// be taken for the root device's.
std::string description(const std::string& deviceFields, const std::string& rootName = "root") {
    return "<?xml version=\"1.0\"?>\n<" + rootName +
           " xmlns=\"urn:schemas-upnp-org:device-1-0\" configId=\"1337\">"
           "<specVersion><major>1</major><minor>1</minor></specVersion>"
           "<device>" +
           deviceFields +
           "<deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
           "<friendlyName>WANDevice</friendlyName><manufacturer>nested</manufacturer>"
           "<modelName>nested</modelName><modelNumber>0</modelNumber>"
           "<serialNumber>0</serialNumber><modelDescription>nested</modelDescription>"
           "<UDN>uuid:nested</UDN></device></deviceList>"
           "<presentationURL>http://192.168.77.1/</presentationURL>"
           "</device></" +
           rootName + ">";
}

const std::string kType =
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>";
const std::string kFriendly = "<friendlyName>Lab Router</friendlyName>";
const std::string kMaker = "<manufacturer>Halvane Lab</manufacturer>";
const std::string kModelName = "<modelName>HV-1</modelName>";
const std::string kModelNumber = "<modelNumber>42</modelNumber>";
const std::string kSerial = "<serialNumber>SN0001</serialNumber>";
const std::string kDescription = "<modelDescription>Lab gateway</modelDescription>";
const std::string kUdn = "<UDN>uuid:7d4c7b2e-0000-4000-8000-000000000001</UDN>";
const std::string kAll =
    kType + kFriendly + kMaker + kModelName + kModelNumber + kSerial + kDescription + kUdn;

const SSDPDevice kExpected{
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "Lab Router",
    "Halvane Lab",
    "HV-1",
    "uuid:7d4c7b2e-0000-4000-8000-000000000001",
    "42",
    "SN0001",
    "Lab gateway",
};

std::string without(const std::string& element) {
    std::string all = kAll;
    all.erase(all.find(element), element.size());
    return all;
}

}  // namespace

TEST(SSDPDeviceRoot, DecodesTheFieldsOfTheRootDevice) {
    auto decoded = decodeSSDPDeviceRoot(description(kAll));
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(decoded->device, kExpected);
}

TEST(SSDPDeviceRoot, AcceptsWhatRealDevicesSend) {
    struct Case {
        const char* why;
        std::string xml;
        SSDPDevice expected;
    } cases[] = {
        {"root element of another name", description(kAll, "descr"), kExpected},
        {"values trimmed of spaces, tabs, line breaks and no-break spaces",
         description(kType + "<friendlyName>\n\t  Lab Router \r\n</friendlyName>" + kMaker +
                     "<modelName>\xC2\xA0HV-1&#160;</modelName>" + kModelNumber + kSerial +
                     kDescription + kUdn),
         kExpected},
        {"white space inside a value stays",
         description(kType + kFriendly + kMaker + kModelName + kModelNumber + kSerial +
                     "<modelDescription> Lab\n gateway </modelDescription>" + kUdn),
         [] {
             SSDPDevice d = kExpected;
             d.modelDescription = "Lab\n gateway";
             return d;
         }()},
        {"order of the elements does not matter",
         description(kUdn + kDescription + kSerial + kModelNumber + kModelName + kMaker +
                     kFriendly + kType),
         kExpected},
        {"escapes and CDATA",
         description(kType +
                     "<friendlyName>Lab &amp; <![CDATA[Router]]>"
                     "</friendlyName>" +
                     kMaker + kModelName + kModelNumber + kSerial + kDescription + kUdn),
         [] {
             SSDPDevice d = kExpected;
             d.friendlyName = "Lab & Router";
             return d;
         }()},
        {"empty element is an empty text",
         description(kType + kFriendly + kMaker + kModelName + kModelNumber + "<serialNumber/>" +
                     kDescription + kUdn),
         [] {
             SSDPDevice d = kExpected;
             d.serialNumber = "";
             return d;
         }()},
        {"first of two elements wins", description(kAll + "<modelName>second</modelName>"),
         kExpected},
        {"no XML declaration, comments around",
         "<!-- gateway -->" + description(kAll).substr(22) + "<!-- end -->", kExpected},
    };
    for (const auto& c : cases) {
        auto decoded = decodeSSDPDeviceRoot(c.xml);
        ASSERT_TRUE(decoded) << c.why << ": " << describe(decoded.error());
        EXPECT_EQ(decoded->device, c.expected) << c.why;
    }
}

TEST(SSDPDeviceRoot, DecodesUtf16WithByteOrderMark) {
    std::string utf8 = description(kAll);
    std::string utf16 = "\xFF\xFE";  // little endian
    for (char c : utf8) {
        utf16 += c;
        utf16 += '\0';
    }
    auto decoded = decodeSSDPDeviceRoot(utf16);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(decoded->device, kExpected);
}

// Only deviceType, friendlyName, manufacturer, modelName and UDN are required: a description
// without any of the others still names the device.
TEST(SSDPDeviceRoot, OptionalElementsMayBeMissing) {
    struct Case {
        const char* why;
        std::string fields;
        std::optional<std::string> modelNumber, serialNumber, modelDescription;
    } cases[] = {
        {"no serialNumber", without(kSerial), "42", std::nullopt, "Lab gateway"},
        {"no modelDescription", without(kDescription), "42", "SN0001", std::nullopt},
        {"no modelNumber", without(kModelNumber), std::nullopt, "SN0001", "Lab gateway"},
        {"none of the three", kType + kFriendly + kMaker + kModelName + kUdn, std::nullopt,
         std::nullopt, std::nullopt},
        {"empty ones are present",
         kType + kFriendly + kMaker + kModelName + kUdn +
             "<modelNumber/><serialNumber></serialNumber>",
         "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decodeSSDPDeviceRoot(description(c.fields));
        ASSERT_TRUE(decoded) << c.why << ": " << describe(decoded.error());
        SSDPDevice expected = kExpected;
        expected.modelNumber = c.modelNumber;
        expected.serialNumber = c.serialNumber;
        expected.modelDescription = c.modelDescription;
        EXPECT_EQ(decoded->device, expected) << c.why;
    }
}

// One line per bad description with the error it must give, and the element it names.
TEST(SSDPDeviceRoot, RejectsBrokenDescriptions) {
    struct Case {
        const char* why;
        std::string xml;
        SSDPDecodeFailure failure;
    } cases[] = {
        {"empty body", "", {SSDPDecodeError::notXml, ""}},
        {"plain text", "Not Found", {SSDPDecodeError::notXml, ""}},
        {"HTML error page",
         "<html><body><h1>404</h1><p>gone<br></body></html>",
         {SSDPDecodeError::notXml, ""}},
        {"cut short", description(kAll).substr(0, 300), {SSDPDecodeError::notXml, ""}},
        {"two root elements", description(kAll) + "<root/>", {SSDPDecodeError::notXml, ""}},
        {"text after the root", description(kAll) + "trailing", {SSDPDecodeError::notXml, ""}},
        {"JSON", R"({"device":{"friendlyName":"x"}})", {SSDPDecodeError::notXml, ""}},
        {"no device element", "<root><specVersion/></root>", {SSDPDecodeError::missingDevice, ""}},
        {"device one level too deep",
         "<root><x><device>" + kAll + "</device></x></root>",
         {SSDPDecodeError::missingDevice, ""}},
        {"Device in another letter case",
         "<root><Device>" + kAll + "</Device></root>",
         {SSDPDecodeError::missingDevice, ""}},
        {"missing deviceType",
         description(without(kType)),
         {SSDPDecodeError::missingElement, "deviceType"}},
        {"missing friendlyName",
         description(without(kFriendly)),
         {SSDPDecodeError::missingElement, "friendlyName"}},
        {"missing manufacturer",
         description(without(kMaker)),
         {SSDPDecodeError::missingElement, "manufacturer"}},
        {"missing modelName",
         description(without(kModelName)),
         {SSDPDecodeError::missingElement, "modelName"}},
        {"missing UDN", description(without(kUdn)), {SSDPDecodeError::missingElement, "UDN"}},
        {"udn in another letter case",
         description(kType + kFriendly + kMaker + kModelName + "<udn>uuid:x</udn>"),
         {SSDPDecodeError::missingElement, "UDN"}},
        {"markup inside a value",
         description(kType + "<friendlyName>a<b>bold</b></friendlyName>" + kMaker + kModelName +
                     kModelNumber + kSerial + kDescription + kUdn),
         {SSDPDecodeError::notText, "friendlyName"}},
        {"value that is not UTF-8",
         description(kType + "<friendlyName>caf\xE9</friendlyName>" + kMaker + kModelName +
                     kModelNumber + kSerial + kDescription + kUdn),
         {SSDPDecodeError::notText, "friendlyName"}},
        {"markup inside an optional value",
         description(kType + kFriendly + kMaker + kModelName + kUdn +
                     "<serialNumber><b>1</b></serialNumber>"),
         {SSDPDecodeError::notText, "serialNumber"}},
    };
    for (const auto& c : cases) {
        auto decoded = decodeSSDPDeviceRoot(c.xml);
        ASSERT_FALSE(decoded) << c.why;
        EXPECT_EQ(decoded.error(), c.failure) << c.why << ": " << describe(decoded.error());
    }
    EXPECT_EQ(describe(SSDPDecodeFailure{SSDPDecodeError::missingElement, "UDN"}),
              "a required device element is missing: UDN");
}

TEST(SSDPDeviceRoot, NeverResolvesEntities) {
    // An external entity must not pull a local file in; internal ones must not multiply.
    std::string xxe =
        "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<root><device>" +
        kType + "<friendlyName>&xxe;</friendlyName>" + kMaker + kModelName + kModelNumber +
        kSerial + kDescription + kUdn + "</device></root>";
    auto decoded = decodeSSDPDeviceRoot(xxe);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(decoded->device.friendlyName, "&xxe;");

    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\">";
    std::string previous = "a";
    for (char name = 'b'; name <= 'k'; ++name) {
        std::string ref = "&" + previous + ";";
        laughs += std::string("<!ENTITY ") + name + " \"" + ref + ref + ref + ref + ref + ref +
                  ref + ref + ref + ref + "\">";
        previous = std::string(1, name);
    }
    laughs += "]><root><device>" + kType + "<friendlyName>&k;</friendlyName>" + kMaker +
              kModelName + kModelNumber + kSerial + kDescription + kUdn + "</device></root>";
    decoded = decodeSSDPDeviceRoot(laughs);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(decoded->device.friendlyName, "&k;");
}
