#include "halvane/lanscan/detail/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace halvane::mdns;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// One answer as python-zeroconf sends it for a printer: the PTR in the Answer section, SRV, A
// and TXT in the Additional section, names compressed. Offsets on the left.
const Bytes goodPacket =
    Bytes{0x12, 0x34,              //  0 id
          0x84, 0x00,              //  2 flags: response, authoritative
          0x00, 0x01, 0x00, 0x01,  //  4 qdcount 1, ancount 1
          0x00, 0x00, 0x00, 0x03,  //  8 nscount 0, arcount 3
          0x04} +                  // 12 question name "_ipp._tcp.local"
    text("_ipp") +
    Bytes{0x04} + text("_tcp") +   // 17 "_tcp"
    Bytes{0x05} + text("local") +  // 22 "local"
    Bytes{0x00,                    // 28 root
          0x00, 0x0c, 0x00, 0x01,  // 29 PTR, IN
          0xc0, 0x0c,              // 33 answer name -> 12
          0x00, 0x0c, 0x00, 0x01,  // 35 PTR, IN
          0x00, 0x00, 0x11, 0x94,  // 39 ttl 4500
          0x00, 0x11,              // 43 rdlength 17
          0x0e} +                  // 45 "Office Printer" + -> 12
    text("Office Printer") +
    Bytes{0xc0, 0x0c} +
    Bytes{0xc0, 0x2d,                          // 62 SRV name -> 45
          0x00, 0x21, 0x80, 0x01,              // 64 SRV, IN with cache-flush
          0x00, 0x00, 0x00, 0x78,              // 68 ttl 120
          0x00, 0x10,                          // 72 rdlength 16
          0x00, 0x00, 0x00, 0x00, 0x02, 0x77,  // 74 priority 0, weight 0, port 631
          0x07} +                              // 80 "printer" + -> 22 ("local")
    text("printer") +
    Bytes{0xc0, 0x16} + Bytes{0xc0, 0x50,              // 90 A name -> 80
                              0x00, 0x01, 0x80, 0x01,  // 92 A, IN with cache-flush
                              0x00, 0x00, 0x00, 0x78,  // 96 ttl 120
                              0x00, 0x04,              // 100 rdlength 4
                              0x0a, 0x4d, 0x00, 0x28,  // 102 10.77.0.40
                              0xc0, 0x2d,              // 106 TXT name -> 45
                              0x00, 0x10, 0x80, 0x01,  // 108 TXT, IN with cache-flush
                              0x00, 0x00, 0x11, 0x94,  // 112 ttl 4500
                              0x00, 0x06, 0x05} +      // 116 rdlength 6, one string of 5
    text("rp=ip");                                     // 119..123

Bytes patched(std::size_t at, const Bytes& with) {
    Bytes b = goodPacket;
    std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

Bytes header(std::uint16_t qd, std::uint16_t an) {
    return Bytes{0, 1, 0x84, 0, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
                 0, 0, 0,    0};
}
Bytes label(std::size_t length, char fill = 'a') {
    return Bytes{static_cast<std::uint8_t>(length)} +
           Bytes(length, static_cast<std::uint8_t>(fill));
}

DomainName name(std::vector<std::string> labels) {
    return DomainName{std::move(labels)};
}

}  // namespace

TEST(DnsMessage, ParsesTheAnnotatedAnswerIncludingCompressedNames) {
    ASSERT_EQ(goodPacket.size(), 124u);
    auto parsed = parseDnsMessage(goodPacket);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    const DnsMessage& m = *parsed;
    EXPECT_EQ(m.id, 0x1234);
    EXPECT_TRUE(m.isResponse());
    EXPECT_EQ(m.opcode(), 0);
    EXPECT_EQ(m.rcode(), 0);

    const auto type = name({"_ipp", "_tcp", "local"});
    const auto instance = name({"Office Printer", "_ipp", "_tcp", "local"});
    const auto host = name({"printer", "local"});
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0], (Question{type, 12, classIn, false}));

    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0], (ResourceRecord{type, 12, classIn, false, 4500, PtrData{instance}}));
    EXPECT_TRUE(m.authorities.empty());

    ASSERT_EQ(m.additionals.size(), 3u);
    EXPECT_EQ(m.additionals[0],
              (ResourceRecord{instance, 33, classIn, true, 120, SrvData{0, 0, 631, host}}));
    EXPECT_EQ(m.additionals[1],
              (ResourceRecord{host, 1, classIn, true, 120, AData{{10, 77, 0, 40}}}));
    EXPECT_EQ(m.additionals[2], (ResourceRecord{instance, 16, classIn, true, 4500,
                                                OtherData{Bytes{5} + text("rp=ip")}}));
}

TEST(DnsMessage, EveryCutOfTheGoodPacketIsTruncated) {
    for (std::size_t n = 0; n < goodPacket.size(); ++n) {
        Bytes cut(goodPacket.begin(), goodPacket.begin() + static_cast<std::ptrdiff_t>(n));
        auto parsed = parseDnsMessage(cut);
        ASSERT_FALSE(parsed) << "cut at " << n;
        EXPECT_EQ(parsed.error(), DnsMessageError::truncated) << "cut at " << n;
    }
}

TEST(DnsMessage, MalformedVariantsOfTheGoodPacketGiveTheirError) {
    struct Case {
        const char* what;
        Bytes bytes;
        DnsMessageError error;
    };
    const std::vector<Case> cases = {
        {"answer name points to itself", patched(33, {0xc0, 33}), DnsMessageError::badPointer},
        {"answer name points forward", patched(33, {0xc0, 62}), DnsMessageError::badPointer},
        {"pointer beyond the message", patched(33, {0xff, 0xff}), DnsMessageError::badPointer},
        {"pointer into the header", patched(33, {0xc0, 0x04}), DnsMessageError::badPointer},
        // "printer" then a pointer back to "printer": a loop through a label.
        {"pointer loop through a label", patched(88, {0xc0, 80}), DnsMessageError::nameTooLong},
        {"one more additional than sent", patched(10, {0x00, 0x04}), DnsMessageError::truncated},
        {"answer count 65535", patched(6, {0xff, 0xff}), DnsMessageError::truncated},
        {"question count 65535", patched(4, {0xff, 0xff}), DnsMessageError::truncated},
        {"label length 64", patched(45, {0x40}), DnsMessageError::labelTooLong},
        {"label type 0x80", patched(45, {0x80}), DnsMessageError::labelTooLong},
        {"record data past the end", patched(100, {0x00, 0xff}), DnsMessageError::truncated},
        {"A record of 5 bytes", patched(100, {0x00, 0x05}), DnsMessageError::badRecordData},
        {"PTR data longer than its name", patched(43, {0x00, 18}), DnsMessageError::badRecordData},
        {"PTR data shorter than its name", patched(43, {0x00, 16}), DnsMessageError::badRecordData},
        {"SRV data of 6 bytes", patched(72, {0x00, 0x06}), DnsMessageError::badRecordData},
    };
    for (const auto& c : cases) {
        auto parsed = parseDnsMessage(c.bytes);
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error(), c.error) << c.what << ": got " << describe(parsed.error());
    }
}

TEST(DnsMessage, NamesAreLimitedTo255BytesAlsoThroughPointers) {
    const Bytes question = Bytes{0x00, 0x0c, 0x00, 0x01};
    // 3 x 63 + 61: 3*64 + 62 + 1 = 255 bytes on the wire.
    Bytes longest =
        header(1, 0) + label(63) + label(63) + label(63) + label(61) + Bytes{0} + question;
    auto parsed = parseDnsMessage(longest);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(parsed->questions[0].name.wireLength(), 255u);

    Bytes tooLong =
        header(1, 0) + label(63) + label(63) + label(63) + label(62) + Bytes{0} + question;
    EXPECT_EQ(parseDnsMessage(tooLong).error(), DnsMessageError::nameTooLong);

    // A second name of one label and a pointer to the first (193 bytes): 64 + 193 = 257.
    Bytes viaPointer = header(2, 0) + label(63) + label(63) + label(63) + Bytes{0} + question +
                       label(63) + Bytes{0xc0, 0x0c} + question;
    EXPECT_EQ(parseDnsMessage(viaPointer).error(), DnsMessageError::nameTooLong);
}

TEST(DnsMessage, ALongChainOfPointersIsCutOff) {
    // A TXT record whose data is a chain of pointers, each to the one before it; a PTR record's
    // name then enters the chain at its end.
    auto chainMessage = [](std::size_t links) {
        Bytes chain = Bytes{0xc0, 12};  // the first link points at the TXT record's name "a"
        const std::size_t dataStart = 12 + 3 + 10;
        for (std::size_t i = 1; i < links; ++i) {
            std::size_t previous = dataStart + 2 * (i - 1);
            chain = chain + Bytes{static_cast<std::uint8_t>(0xc0 | (previous >> 8)),
                                  static_cast<std::uint8_t>(previous & 0xff)};
        }
        std::size_t last = dataStart + 2 * (links - 1);
        return header(0, 2) + label(1) + Bytes{0} +
               Bytes{0x00,
                     0x10,
                     0x00,
                     0x01,
                     0,
                     0,
                     0,
                     1,
                     static_cast<std::uint8_t>(chain.size() >> 8),
                     static_cast<std::uint8_t>(chain.size() & 0xff)} +
               chain +
               Bytes{static_cast<std::uint8_t>(0xc0 | (last >> 8)),
                     static_cast<std::uint8_t>(last & 0xff),
                     0x00,
                     0x0c,
                     0x00,
                     0x01,
                     0,
                     0,
                     0,
                     1,
                     0x00,
                     0x02,
                     0xc0,
                     12};
    };
    auto within = parseDnsMessage(chainMessage(maxPointerHops - 1));
    ASSERT_TRUE(within) << describe(within.error());
    EXPECT_EQ(within->answers[1].name, name({"a"}));
    EXPECT_EQ(parseDnsMessage(chainMessage(maxPointerHops + 1)).error(),
              DnsMessageError::tooManyPointers);
}

TEST(DnsMessage, QueryBytesAreExactlyAStandardQuery) {
    auto bytes = buildQuery(0xbeef, {{name({"_ipp", "_tcp", "local"}), 12}});
    ASSERT_TRUE(bytes);
    Bytes expected = Bytes{0xbe, 0xef, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4} + text("_ipp") + Bytes{4} +
                     text("_tcp") + Bytes{5} + text("local") + Bytes{0, 0, 12, 0, 1};
    EXPECT_EQ(*bytes, expected);

    auto unicast = buildQuery(1, {{name({"x", "local"}), 33, classIn, true}});
    ASSERT_TRUE(unicast);
    EXPECT_EQ(unicast->at(unicast->size() - 2), 0x80);  // the QU bit on the class
    EXPECT_TRUE(parseDnsMessage(*unicast)->questions[0].unicastResponse);
}

TEST(DnsMessage, EncodingAParsedMessageGivesItBack) {
    auto parsed = parseDnsMessage(goodPacket);
    ASSERT_TRUE(parsed);
    auto encoded = encodeDnsMessage(*parsed);
    ASSERT_TRUE(encoded);
    auto again = parseDnsMessage(*encoded);
    ASSERT_TRUE(again) << describe(again.error());
    EXPECT_EQ(*again, *parsed);
}

TEST(DnsMessage, NamesThatCannotBeWrittenAreRefused) {
    for (const auto& bad : {name({std::string(64, 'a'), "local"}), name({"", "local"}),
                            name({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                                  std::string(62, 'd')})}) {
        EXPECT_FALSE(buildQuery(1, {{bad, 12}})) << bad.text();
    }
}

TEST(DnsMessage, NamesCompareWithoutRegardToAsciiCase) {
    EXPECT_EQ(DomainName::fromDotted("_IPP._tcp.Local.").folded(),
              DomainName::fromDotted("_ipp._TCP.local").folded());
    EXPECT_EQ(DomainName::fromDotted("_ipp._tcp.local.").text(), "_ipp._tcp.local.");
    // Bytes beyond ASCII are left as they are (RFC 6762 section 16: no case folding there).
    EXPECT_NE(name({"\xc3\x84"}).folded(), name({"\xc3\xa4"}).folded());
}
