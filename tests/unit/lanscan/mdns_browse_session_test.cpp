#include "halvane/lanscan/detail/mdns_browse_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace halvane;
using namespace halvane::mdns;
using namespace std::chrono_literals;
using Clock = MDNSBrowseSession::Clock;
using Names = std::map<std::string, std::string>;

namespace {

DomainName instanceName(const std::string& instance, const std::string& type) {
    auto n = DomainName::fromDotted(type + ".local");
    n.labels.insert(n.labels.begin(), instance);
    return n;
}

ResourceRecord ptr(const std::string& type, const std::string& instance, std::uint32_t ttl = 4500) {
    return {DomainName::fromDotted(type + ".local"), 12, classIn, false, ttl,
            PtrData{instanceName(instance, type)}};
}
ResourceRecord srv(const std::string& instance, const std::string& type, const std::string& host) {
    return {instanceName(instance, type),
            33,
            classIn,
            true,
            120,
            SrvData{0, 0, 80, DomainName::fromDotted(host + ".local")}};
}
ResourceRecord a(const std::string& host, std::array<std::uint8_t, 4> address) {
    return {DomainName::fromDotted(host + ".local"), 1, classIn, true, 120, AData{address}};
}
ResourceRecord aaaa(const std::string& host) {
    return {DomainName::fromDotted(host + ".local"),
            28,
            classIn,
            true,
            120,
            AaaaData{{0xfd, 0x77, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x50}}};
}

DnsMessage response(std::vector<ResourceRecord> answers,
                    std::vector<ResourceRecord> additionals = {}) {
    DnsMessage m;
    m.flags = 0x8400;
    m.answers = std::move(answers);
    m.additionals = std::move(additionals);
    return m;
}

std::vector<std::string> asked(const std::vector<MDNSBrowseSession::Query>& queries) {
    std::vector<std::string> out;
    for (const auto& q : queries)
        out.push_back(std::to_string(q.question.type) + " " + q.question.name.text());
    return out;
}

class MDNSBrowseSessionTest : public ::testing::Test {
  protected:
    Clock::time_point t0 = Clock::now();
    MDNSBrowseSession session{t0, 3s};

    void SetUp() override { session.due(t0); }  // the first browse questions are out
};

}  // namespace

TEST(MDNSBrowseSessionQuestions, BrowsesTheThirteenTypesAtOnceThenAfterOneAndThreeSeconds) {
    auto t0 = Clock::now();
    MDNSBrowseSession session(t0, 3s);
    auto first = session.due(t0);
    ASSERT_EQ(first.size(), 13u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].question.name.text(), std::string(mdnsServiceTypes[i]) + ".local.");
        EXPECT_EQ(first[i].question.type, 12);
        EXPECT_FALSE(first[i].question.unicastResponse);
        EXPECT_EQ(first[i].startsSearch, i);
    }
    EXPECT_TRUE(session.due(t0 + 999ms).empty());
    auto second = session.due(t0 + 1s);
    ASSERT_EQ(second.size(), 13u);
    EXPECT_FALSE(second[0].startsSearch);
    EXPECT_TRUE(session.due(t0 + 2900ms).empty());
    EXPECT_EQ(session.due(t0 + 3s).size(), 13u);
    EXPECT_TRUE(session.due(t0 + 10s).empty());
}

TEST_F(MDNSBrowseSessionTest, ResolvesFromAdditionalRecordsAsZeroconfSendsThem) {
    session.handle(
        response({ptr("_ipp._tcp", "Office Printer")},
                 {srv("Office Printer", "_ipp._tcp", "printer"), a("printer", {10, 77, 0, 40})}),
        t0 + 10ms);
    EXPECT_EQ(session.namesByIP(), (Names{{"10.77.0.40", "Office Printer"}}));
    EXPECT_TRUE(session.due(t0 + 20ms).empty());  // nothing left to ask
    EXPECT_EQ(session.stats().resolved, 1u);
}

TEST_F(MDNSBrowseSessionTest, ResolvesFromTheAnswerSectionAsAvahiSendsIt) {
    session.handle(response({ptr("_smb._tcp", "nas"), srv("nas", "_smb._tcp", "nas-box"),
                             a("nas-box", {10, 77, 0, 41})}),
                   t0 + 10ms);
    EXPECT_EQ(session.namesByIP(), (Names{{"10.77.0.41", "nas"}}));
}

TEST_F(MDNSBrowseSessionTest, AsksForTheMissingSrvThenAddressAndAsksAgainOnlyAfterASecond) {
    session.handle(response({ptr("_ssh._tcp", "Build Box")}), t0 + 10ms);
    EXPECT_EQ(asked(session.due(t0 + 10ms)),
              std::vector<std::string>{"33 Build Box._ssh._tcp.local."});
    EXPECT_TRUE(session.due(t0 + 500ms).empty());
    EXPECT_EQ(asked(session.due(t0 + 1010ms)),
              (std::vector<std::string>{
                  "12 _workstation._tcp.local.", "12 _companion-link._tcp.local.",
                  "12 _device-info._tcp.local.", "12 _airplay._tcp.local.", "12 _raop._tcp.local.",
                  "12 _homekit._tcp.local.", "12 _hap._tcp.local.", "12 _googlecast._tcp.local.",
                  "12 _ipp._tcp.local.", "12 _printer._tcp.local.", "12 _smb._tcp.local.",
                  "12 _ssh._tcp.local.", "12 _http._tcp.local.", "33 Build Box._ssh._tcp.local."}));

    session.handle(response({srv("Build Box", "_ssh._tcp", "buildbox")}), t0 + 1100ms);
    EXPECT_TRUE(session.namesByIP().empty());
    EXPECT_EQ(asked(session.due(t0 + 1100ms)), std::vector<std::string>{"1 buildbox.local."});

    session.handle(response({a("BUILDBOX", {10, 77, 0, 42})}), t0 + 1200ms);  // any case
    EXPECT_EQ(session.namesByIP(), (Names{{"10.77.0.42", "Build Box"}}));
}

TEST_F(MDNSBrowseSessionTest, TheFirstServiceToResolveNamesTheAddress) {
    // Both in one response: the one found first wins.
    session.handle(
        response({ptr("_http._tcp", "Web UI"), ptr("_ipp._tcp", "Office Printer")},
                 {srv("Web UI", "_http._tcp", "printer"),
                  srv("Office Printer", "_ipp._tcp", "printer"), a("printer", {10, 77, 0, 40})}),
        t0 + 10ms);
    EXPECT_EQ(session.namesByIP(), (Names{{"10.77.0.40", "Web UI"}}));

    // Found first but resolved later: the later-found service that resolved first keeps it.
    MDNSBrowseSession other(t0, 3s);
    other.handle(response({ptr("_http._tcp", "Web UI")}), t0 + 10ms);
    other.handle(
        response({ptr("_ipp._tcp", "Office Printer")},
                 {srv("Office Printer", "_ipp._tcp", "printer"), a("printer", {10, 77, 0, 40})}),
        t0 + 20ms);
    other.handle(response({srv("Web UI", "_http._tcp", "printer")}), t0 + 30ms);
    EXPECT_EQ(other.namesByIP(), (Names{{"10.77.0.40", "Office Printer"}}));
    EXPECT_EQ(other.stats().resolved, 2u);
}

TEST_F(MDNSBrowseSessionTest, EveryResolvedServiceIsListedWithItsHostAndPort) {
    // Two services on one host: one name for the address, both services listed, in the order
    // found; one still missing its address is not listed.
    session.handle(
        response(
            {ptr("_http._tcp", "Web UI"), ptr("_ipp._tcp", "Office Printer"),
             ptr("_ssh._tcp", "Build Box")},
            {srv("Web UI", "_http._tcp", "printer"), srv("Office Printer", "_ipp._tcp", "printer"),
             srv("Build Box", "_ssh._tcp", "buildbox"), a("printer", {10, 77, 0, 40})}),
        t0 + 10ms);
    EXPECT_EQ(session.namesByIP(), (Names{{"10.77.0.40", "Web UI"}}));
    EXPECT_EQ(session.services(),
              (std::vector<MDNSServiceFound>{
                  {"Web UI", "_http._tcp", "printer.local", "10.77.0.40", 80},
                  {"Office Printer", "_ipp._tcp", "printer.local", "10.77.0.40", 80}}));
    EXPECT_EQ(session.takeServices().size(), 2u);
    EXPECT_TRUE(session.services().empty());
}

TEST_F(MDNSBrowseSessionTest, AServiceWithOnlyAnIPv6AddressAddsNothingAndGivesUpAfterTheTimeout) {
    session.handle(response({ptr("_airplay._tcp", "Speaker")},
                            {srv("Speaker", "_airplay._tcp", "speaker"), aaaa("speaker")}),
                   t0 + 10ms);
    EXPECT_TRUE(session.namesByIP().empty());
    EXPECT_EQ(asked(session.due(t0 + 10ms)), std::vector<std::string>{"1 speaker.local."});
    session.due(t0 + 3010ms);
    EXPECT_EQ(session.stats().failed, 1u);
    // Too late: the resolve has been stopped.
    session.handle(response({a("speaker", {10, 77, 0, 50})}), t0 + 3100ms);
    EXPECT_TRUE(session.namesByIP().empty());
}

TEST_F(MDNSBrowseSessionTest, IgnoresGoodbyesOtherTypesAndNamesThatAreNotUtf8) {
    session.handle(response({ptr("_ipp._tcp", "Gone", 0), ptr("_ftp._tcp", "Files"),
                             ptr("_ipp._tcp", "Bad\xff")},
                            {srv("Gone", "_ipp._tcp", "h"), srv("Files", "_ftp._tcp", "h"),
                             srv("Bad\xff", "_ipp._tcp", "h"), a("h", {10, 77, 0, 60})}),
                   t0 + 10ms);
    EXPECT_TRUE(session.namesByIP().empty());
    EXPECT_EQ(session.stats().found, 1u);  // only the instance with the broken name
}

TEST_F(MDNSBrowseSessionTest, AnInstanceHeardTwiceIsResolvedOnce) {
    auto answer =
        response({ptr("_raop._tcp", "AABBCC@Living Room")},
                 {srv("AABBCC@Living Room", "_raop._tcp", "tv"), a("tv", {10, 77, 0, 70})});
    session.handle(answer, t0 + 10ms);
    session.handle(answer, t0 + 1100ms);
    EXPECT_EQ(session.stats().found, 1u);
    EXPECT_EQ(session.takeNamesByIP(), (Names{{"10.77.0.70", "AABBCC@Living Room"}}));
    EXPECT_TRUE(session.namesByIP().empty());
}

namespace {

// Answers recorded in the lab (tests/lab/mdns_capture.py; the same bytes are in the fuzz corpus).
// python3-zeroconf: the PTR in the Answer section; SRV, A, TXT and NSEC in the Additional section.
const std::vector<std::uint8_t> zeroconfIppAnswer = {
    0xda, 0x68, 0x84, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x04, 0x5f, 0x69, 0x70,
    0x70, 0x04, 0x5f, 0x74, 0x63, 0x70, 0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c, 0x00,
    0x01, 0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x11, 0x0e, 0x4f, 0x66,
    0x66, 0x69, 0x63, 0x65, 0x20, 0x50, 0x72, 0x69, 0x6e, 0x74, 0x65, 0x72, 0xc0, 0x0c, 0x07, 0x70,
    0x72, 0x69, 0x6e, 0x74, 0x65, 0x72, 0xc0, 0x16, 0x00, 0x2f, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94,
    0x00, 0x0a, 0xc0, 0x3e, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0xc0, 0x2d, 0x00, 0x21,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x02, 0x77, 0xc0, 0x3e,
    0xc0, 0x2d, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x0c, 0x0b, 0x6c, 0x61, 0x62,
    0x3d, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x6e, 0x65, 0xc0, 0x3e, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x78, 0x00, 0x04, 0x0a, 0x58, 0x00, 0x28};
// A service whose host has only an IPv6 address: AAAA, TXT, NSEC and SRV, no A.
const std::vector<std::uint8_t> zeroconfIPv6OnlyAnswer = {
    0xf8, 0x9f, 0x84, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x08, 0x5f, 0x61, 0x69,
    0x72, 0x70, 0x6c, 0x61, 0x79, 0x04, 0x5f, 0x74, 0x63, 0x70, 0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c,
    0x00, 0x00, 0x0c, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00,
    0x12, 0x0f, 0x4b, 0x69, 0x74, 0x63, 0x68, 0x65, 0x6e, 0x20, 0x53, 0x70, 0x65, 0x61, 0x6b, 0x65,
    0x72, 0xc0, 0x0c, 0xc0, 0x31, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x0c, 0x0b,
    0x6c, 0x61, 0x62, 0x3d, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x6e, 0x65, 0x07, 0x73, 0x70, 0x65, 0x61,
    0x6b, 0x65, 0x72, 0xc0, 0x1a, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x10, 0xfd,
    0x88, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0xc0,
    0x31, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x1b,
    0x58, 0xc0, 0x5b, 0xc0, 0x5b, 0x00, 0x2f, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x07, 0xc0,
    0x5b, 0x00, 0x00, 0x00, 0x01, 0x40};
// Avahi: everything in the Answer section (PTR, TXT, SRV, AAAA, A), TTLs capped at 10 s.
const std::vector<std::uint8_t> avahiSshAnswer = {
    0xe6, 0xfd, 0x84, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x5f, 0x73, 0x73,
    0x68, 0x04, 0x5f, 0x74, 0x63, 0x70, 0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c, 0x00,
    0x01, 0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x16, 0x13, 0x47, 0x61,
    0x72, 0x61, 0x67, 0x65, 0x20, 0x50, 0x69, 0x20, 0xe2, 0x80, 0x93, 0x20, 0x42, 0xc3, 0xbc, 0x72,
    0x6f, 0xc0, 0x0c, 0xc0, 0x2d, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x01, 0x00,
    0xc0, 0x2d, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x16, 0x09, 0x67, 0x61, 0x72, 0x61, 0x67, 0x65, 0x2d, 0x70, 0x69, 0xc0, 0x16, 0xc0, 0x62,
    0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x10, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x9c, 0xab, 0x16, 0xff, 0xfe, 0x80, 0x99, 0x9d, 0xc0, 0x62, 0x00, 0x01, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x0a, 0x00, 0x04, 0x0a, 0x58, 0x00, 0x2a};

}  // namespace

TEST_F(MDNSBrowseSessionTest, RecordedResponderAnswersResolveWithoutAskingAgain) {
    auto ipp = parseDnsMessage(zeroconfIppAnswer);
    auto speaker = parseDnsMessage(zeroconfIPv6OnlyAnswer);
    auto ssh = parseDnsMessage(avahiSshAnswer);
    ASSERT_TRUE(ipp) << describe(ipp.error());
    ASSERT_TRUE(speaker) << describe(speaker.error());
    ASSERT_TRUE(ssh) << describe(ssh.error());
    session.handle(*ipp, t0 + 10ms);
    session.handle(*speaker, t0 + 20ms);
    session.handle(*ssh, t0 + 30ms);
    EXPECT_EQ(session.namesByIP(), (Names{{"10.88.0.40", "Office Printer"},
                                          {"10.88.0.42", "Garage Pi \xe2\x80\x93 B\xc3\xbcro"}}));
    // Only the speaker's missing A record is asked for.
    EXPECT_EQ(asked(session.due(t0 + 40ms)), std::vector<std::string>{"1 speaker.local."});
    EXPECT_EQ(session.stats().found, 3u);
}

namespace {

// "_services._dns-sd._udp.local PTR _labcustom._tcp.local": the link names a service type.
ResourceRecord typeListed(const std::string& type) {
    return {DomainName::fromDotted("_services._dns-sd._udp.local"), 12, classIn, false, 4500,
            PtrData{DomainName::fromDotted(type + ".local")}};
}
ResourceRecord txt(const std::string& instance, const std::string& type,
                   std::vector<std::uint8_t> bytes) {
    return {instanceName(instance, type), 16, classIn, true, 4500, OtherData{std::move(bytes)}};
}

}  // namespace

TEST(MDNSBrowseSessionAllTypes, BrowsesATypeTheLinkNamesAtOnceAndResolvesItsInstances) {
    auto t0 = Clock::now();
    MDNSBrowseSession session(t0, 3s, true);
    auto first = asked(session.due(t0));
    EXPECT_EQ(first.back(), "12 _services._dns-sd._udp.local.");
    session.handle(response({typeListed("_labcustom._tcp"), typeListed("_ipp._tcp"),
                             typeListed("_nonsense"), typeListed("_x._sctp")}),
                   t0 + 10ms);
    // Only the new, well-formed type is asked for, at once and not in the next round alone.
    EXPECT_EQ(asked(session.due(t0 + 20ms)), std::vector<std::string>{"12 _labcustom._tcp.local."});
    session.handle(
        response({ptr("_labcustom._tcp", "Lab Custom")},
                 {srv("Lab Custom", "_labcustom._tcp", "custom"), a("custom", {10, 88, 0, 41}),
                  txt("Lab Custom", "_labcustom._tcp",
                      {3,   'a', '=', '1', 0, 10,   'l',  'a', 'b', '=', 'h', 'a',
                       'l', 'v', 'a', 'n', 2, 0xC3, 0x28, 9,   'c', 'u', 't'})}),
        t0 + 30ms);
    auto services = session.takeServices();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].type, "_labcustom._tcp");
    EXPECT_EQ(services[0].address, "10.88.0.41");
    // Empty strings, bytes that are not UTF-8 and a length past the end are left out.
    EXPECT_EQ(services[0].txt, (std::vector<std::string>{"a=1", "lab=halvan"}));
    // The learnt type is browsed again in every later round.
    auto second = asked(session.due(t0 + 1s));
    EXPECT_NE(std::find(second.begin(), second.end(), "12 _labcustom._tcp.local."), second.end());
}

TEST(MDNSBrowseSessionAllTypes, WithoutAllTypesTheLinksTypeListIsNeitherAskedNorFollowed) {
    auto t0 = Clock::now();
    MDNSBrowseSession session(t0, 3s);
    auto first = asked(session.due(t0));
    EXPECT_EQ(std::count(first.begin(), first.end(), "12 _services._dns-sd._udp.local."), 0);
    session.handle(response({typeListed("_labcustom._tcp")}), t0 + 10ms);
    EXPECT_TRUE(session.due(t0 + 20ms).empty());
}

TEST(MDNSBrowseSessionSettled, OnlyARoundThatBroughtNothingNewWithNothingResolvingEndsIt) {
    auto t0 = Clock::now();
    MDNSBrowseSession session(t0, 3s, true);
    session.due(t0);
    session.handle(response({ptr("_ipp._tcp", "Printer")}), t0 + 10ms);
    EXPECT_FALSE(session.settled(t0 + 900ms)) << "only one round has gone out";
    session.due(t0 + 1s);
    // The printer has not resolved yet: not settled, whatever the round brought.
    EXPECT_FALSE(session.settled(t0 + 1s + 300ms));
    session.handle(response({srv("Printer", "_ipp._tcp", "printer"), a("printer", {10, 0, 0, 5})}),
                   t0 + 1s + 400ms);
    EXPECT_TRUE(session.settled(t0 + 1s + 400ms));
    // Something new after the round: wait for the next one.
    session.handle(response({ptr("_http._tcp", "Web")}), t0 + 1s + 500ms);
    EXPECT_FALSE(session.settled(t0 + 2s));
}
