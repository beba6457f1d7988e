#pragma once
// DNS messages as multicast DNS carries them (RFC 1035 section 4, RFC 6762): a parser that reads
// outside bytes through one length-checked reader, and an encoder for queries (and, for tests and
// tools, whole messages). Pure functions of bytes: no sockets here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane::mdns {

// RFC 1035 section 2.3.4.
inline constexpr std::size_t maxLabelLength = 63;
inline constexpr std::size_t maxNameLength = 255;  // on the wire: length bytes and the root
// Compression pointers followed for one name. Pointers must point backwards, so a loop cannot
// form; the limit only bounds the work a hostile message can ask for.
inline constexpr int maxPointerHops = 128;
inline constexpr std::size_t headerLength = 12;

inline constexpr std::uint16_t classIn = 1;
// RFC 6762 section 5.4 and 10.2: the top bit of a question's class asks for a unicast answer; in
// a record it is the cache-flush bit. Neither is part of the class.
inline constexpr std::uint16_t topClassBit = 0x8000;

enum class RecordType : std::uint16_t { a = 1, ptr = 12, txt = 16, aaaa = 28, srv = 33 };

// A name as its labels, without the root. Labels are raw bytes: mDNS names are UTF-8 and an
// instance label may hold dots or spaces ("Kitchen Printer. 2nd floor").
struct DomainName {
    std::vector<std::string> labels;

    // "_ipp._tcp.local" -> three labels; no escapes, so only for names without dots in labels.
    static DomainName fromDotted(std::string_view text);
    // Labels joined by "." with a trailing "." (for logs; ambiguous when a label holds a dot).
    std::string text() const;
    // The same labels with ASCII letters in lower case: DNS compares names case-insensitively
    // (RFC 1035 section 2.3.3), so this is the key under which a name is looked up.
    DomainName folded() const;
    std::size_t wireLength() const;  // length bytes + labels + the root byte

    bool operator==(const DomainName&) const = default;
    auto operator<=>(const DomainName&) const = default;
};

struct Question {
    DomainName name;
    std::uint16_t type = 0;
    std::uint16_t qclass = classIn;  // without the unicast-response bit
    bool unicastResponse = false;

    bool operator==(const Question&) const = default;
};

struct PtrData {
    DomainName target;
    bool operator==(const PtrData&) const = default;
};
struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DomainName target;
    bool operator==(const SrvData&) const = default;
};
struct AData {
    std::array<std::uint8_t, 4> address{};
    bool operator==(const AData&) const = default;
};
struct AaaaData {
    std::array<std::uint8_t, 16> address{};
    bool operator==(const AaaaData&) const = default;
};
// Any other type (TXT among them): the record data as it came.
struct OtherData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const OtherData&) const = default;
};
using RecordData = std::variant<OtherData, PtrData, SrvData, AData, AaaaData>;

struct ResourceRecord {
    DomainName name;
    std::uint16_t type = 0;
    std::uint16_t rrclass = classIn;  // without the cache-flush bit
    bool cacheFlush = false;
    std::uint32_t ttl = 0;
    RecordData data;

    bool operator==(const ResourceRecord&) const = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;

    bool isResponse() const { return (flags & 0x8000) != 0; }
    int opcode() const { return (flags >> 11) & 0xF; }
    int rcode() const { return flags & 0xF; }

    bool operator==(const DnsMessage&) const = default;
};

enum class DnsMessageError {
    truncated,        // a field, label or record runs past the end of the message
    labelTooLong,     // a length byte of 64..191: neither a label (max 63) nor a pointer
    nameTooLong,      // a name of more than 255 bytes on the wire
    badPointer,       // a compression pointer into the header, to itself or forward
    tooManyPointers,  // more than maxPointerHops pointers in one name
    badRecordData,    // A/AAAA of the wrong length, PTR/SRV data not ending where its length says
};
std::string_view describe(DnsMessageError error);

// Parses a whole message. Counts and lengths in the message are never trusted: every read is
// checked against the bytes that are really there.
Expected<DnsMessage, DnsMessageError> parseDnsMessage(std::span<const std::uint8_t> bytes);

// The strings of a TXT record's data (RFC 6763 section 6: each a length byte and that many
// bytes, "key=value" by convention), at most `limit` of them; an empty string (a lone zero
// byte, the empty TXT record) is left out. A length running past the end ends the list there.
std::vector<std::string> txtStrings(std::span<const std::uint8_t> data, std::size_t limit = 64);

// Encodes without name compression. None when a name cannot be written (a label over 63 bytes,
// an empty label, a name over 255) or a section holds more than 65535 entries.
std::optional<std::vector<std::uint8_t>> encodeDnsMessage(const DnsMessage& message);
// A standard query (flags 0) holding the given questions.
std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id,
                                                    const std::vector<Question>& questions);

}  // namespace halvane::mdns
