#include "halvane/lanscan/detail/dns_message.hpp"

#include <algorithm>
#include <type_traits>

#include "halvane/base/byte_reader.hpp"

namespace halvane::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the name that starts at `offset`. On success `offset` moves past the name's bytes in
// place (up to and including the first pointer); the labels may come from anywhere before it.
Expected<DomainName, DnsMessageError> readName(const ByteReader& reader, std::size_t& offset) {
    DomainName name;
    std::size_t pos = offset;
    std::optional<std::size_t> end;  // set at the first pointer
    std::size_t wire = 1;            // the root byte
    int hops = 0;
    for (;;) {
        auto length = reader.u8At(pos);
        if (!length)
            return unexpected(DnsMessageError::truncated);
        if (*length == 0) {
            offset = end.value_or(pos + 1);
            return name;
        }
        if ((*length & 0xC0) == 0xC0) {
            auto low = reader.u8At(pos + 1);
            if (!low)
                return unexpected(DnsMessageError::truncated);
            std::size_t target = (std::size_t{*length & 0x3Fu} << 8) | *low;
            // RFC 1035 section 4.1.4: a pointer refers to a prior occurrence. Demanding that it
            // point strictly backwards (and past the header) rules out loops by construction.
            if (target < headerLength || target >= pos)
                return unexpected(DnsMessageError::badPointer);
            if (++hops > maxPointerHops)
                return unexpected(DnsMessageError::tooManyPointers);
            if (!end)
                end = pos + 2;
            pos = target;
            continue;
        }
        // 0x40 and 0x80 prefixes are the obsolete extended label types (RFC 6891 section 5).
        if ((*length & 0xC0) != 0)
            return unexpected(DnsMessageError::labelTooLong);
        wire += std::size_t{*length} + 1;
        if (wire > maxNameLength)
            return unexpected(DnsMessageError::nameTooLong);
        auto label = reader.spanAt(pos + 1, *length);
        if (!label)
            return unexpected(DnsMessageError::truncated);
        name.labels.emplace_back(label->begin(), label->end());
        pos += 1 + std::size_t{*length};
    }
}

Expected<Question, DnsMessageError> readQuestion(ByteReader& reader) {
    std::size_t offset = reader.offset();
    auto name = readName(reader, offset);
    if (!name)
        return unexpected(name.error());
    reader.skip(offset - reader.offset());
    auto type = reader.u16();
    auto qclass = reader.u16();
    if (!type || !qclass)
        return unexpected(DnsMessageError::truncated);
    return Question{std::move(name.value()), *type,
                    static_cast<std::uint16_t>(*qclass & ~topClassBit),
                    (*qclass & topClassBit) != 0};
}

// An A or AAAA record: the address fills the record data exactly.
template <class Data>
Expected<RecordData, DnsMessageError> addressData(const ByteReader& reader, std::size_t start,
                                                  std::size_t length) {
    Data data;
    if (length != data.address.size())
        return unexpected(DnsMessageError::badRecordData);
    auto bytes = reader.spanAt(start, data.address.size());
    if (!bytes)
        return unexpected(DnsMessageError::truncated);
    std::copy(bytes->begin(), bytes->end(), data.address.begin());
    return RecordData{data};
}

// Reads the record data of a known type from exactly `length` bytes at `start`.
Expected<RecordData, DnsMessageError> readData(const ByteReader& reader, std::uint16_t type,
                                               std::size_t start, std::size_t length) {
    const std::size_t end = start + length;
    auto nameEndingAtEnd = [&](std::size_t at) -> Expected<DomainName, DnsMessageError> {
        std::size_t offset = at;
        auto name = readName(reader, offset);
        if (!name)
            return name;
        if (offset != end)
            return unexpected(DnsMessageError::badRecordData);
        return name;
    };
    switch (static_cast<RecordType>(type)) {
        case RecordType::a:
            return addressData<AData>(reader, start, length);
        case RecordType::aaaa:
            return addressData<AaaaData>(reader, start, length);
        case RecordType::ptr: {
            auto target = nameEndingAtEnd(start);
            if (!target)
                return unexpected(target.error());
            return RecordData{PtrData{std::move(target.value())}};
        }
        case RecordType::srv: {
            if (length < 7)  // three 16-bit fields and at least the root
                return unexpected(DnsMessageError::badRecordData);
            SrvData srv;
            srv.priority = *reader.u16At(start);
            srv.weight = *reader.u16At(start + 2);
            srv.port = *reader.u16At(start + 4);
            auto target = nameEndingAtEnd(start + 6);
            if (!target)
                return unexpected(target.error());
            srv.target = std::move(target.value());
            return RecordData{std::move(srv)};
        }
        case RecordType::txt:
            break;
    }
    auto bytes = reader.spanAt(start, length);
    return RecordData{OtherData{Bytes(bytes->begin(), bytes->end())}};
}

Expected<ResourceRecord, DnsMessageError> readRecord(ByteReader& reader) {
    std::size_t offset = reader.offset();
    auto name = readName(reader, offset);
    if (!name)
        return unexpected(name.error());
    reader.skip(offset - reader.offset());
    auto type = reader.u16();
    auto rrclass = reader.u16();
    auto ttl = reader.u32();
    auto length = reader.u16();
    if (!type || !rrclass || !ttl || !length)
        return unexpected(DnsMessageError::truncated);
    const std::size_t start = reader.offset();
    if (!reader.skip(*length))
        return unexpected(DnsMessageError::truncated);
    auto data = readData(reader, *type, start, *length);
    if (!data)
        return unexpected(data.error());
    ResourceRecord record;
    record.name = std::move(name.value());
    record.type = *type;
    record.rrclass = static_cast<std::uint16_t>(*rrclass & ~topClassBit);
    record.cacheFlush = (*rrclass & topClassBit) != 0;
    record.ttl = *ttl;
    record.data = std::move(data.value());
    return record;
}

bool appendU16(Bytes& out, std::size_t value) {
    if (value > 0xFFFF)
        return false;
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    return true;
}

void appendU32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

bool appendName(Bytes& out, const DomainName& name) {
    if (name.wireLength() > maxNameLength)
        return false;
    for (const auto& label : name.labels) {
        if (label.empty() || label.size() > maxLabelLength)
            return false;
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return true;
}

bool appendData(Bytes& out, const RecordData& data) {
    Bytes body;
    bool ok = std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, OtherData>) {
                body = d.bytes;
                return true;
            } else if constexpr (std::is_same_v<T, PtrData>) {
                return appendName(body, d.target);
            } else if constexpr (std::is_same_v<T, SrvData>) {
                appendU16(body, d.priority);
                appendU16(body, d.weight);
                appendU16(body, d.port);
                return appendName(body, d.target);
            } else {
                body.assign(d.address.begin(), d.address.end());
                return true;
            }
        },
        data);
    if (!ok || !appendU16(out, body.size()))
        return false;
    out.insert(out.end(), body.begin(), body.end());
    return true;
}

bool appendRecord(Bytes& out, const ResourceRecord& record) {
    if (!appendName(out, record.name))
        return false;
    appendU16(out, record.type);
    appendU16(out, (record.rrclass & ~topClassBit) | (record.cacheFlush ? topClassBit : 0));
    appendU32(out, record.ttl);
    return appendData(out, record.data);
}

}  // namespace

DomainName DomainName::fromDotted(std::string_view text) {
    DomainName name;
    while (!text.empty()) {
        auto dot = text.find('.');
        auto label = text.substr(0, dot);
        if (!label.empty())
            name.labels.emplace_back(label);
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return name;
}

std::string DomainName::text() const {
    std::string out;
    for (const auto& label : labels) {
        out += label;
        out += '.';
    }
    return out.empty() ? "." : out;
}

DomainName DomainName::folded() const {
    DomainName out = *this;
    for (auto& label : out.labels) {
        for (char& c : label) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::size_t DomainName::wireLength() const {
    std::size_t n = 1;
    for (const auto& label : labels)
        n += label.size() + 1;
    return n;
}

std::string_view describe(DnsMessageError error) {
    switch (error) {
        case DnsMessageError::truncated:
            return "message ends inside a field";
        case DnsMessageError::labelTooLong:
            return "label length over 63";
        case DnsMessageError::nameTooLong:
            return "name longer than 255 bytes";
        case DnsMessageError::badPointer:
            return "compression pointer not pointing backwards into the message";
        case DnsMessageError::tooManyPointers:
            return "too many compression pointers in one name";
        case DnsMessageError::badRecordData:
            return "record data does not match its type";
    }
    return "unknown error";
}

Expected<DnsMessage, DnsMessageError> parseDnsMessage(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes);
    DnsMessage message;
    auto id = reader.u16();
    auto flags = reader.u16();
    auto qdcount = reader.u16();
    auto ancount = reader.u16();
    auto nscount = reader.u16();
    auto arcount = reader.u16();
    if (!id || !flags || !qdcount || !ancount || !nscount || !arcount)
        return unexpected(DnsMessageError::truncated);
    message.id = *id;
    message.flags = *flags;
    // No reserve() from the counts: they are the sender's claim, not what is there.
    for (unsigned i = 0; i < *qdcount; ++i) {
        auto q = readQuestion(reader);
        if (!q)
            return unexpected(q.error());
        message.questions.push_back(std::move(q.value()));
    }
    for (auto [count, section] :
         {std::pair{*ancount, &message.answers}, std::pair{*nscount, &message.authorities},
          std::pair{*arcount, &message.additionals}}) {
        for (unsigned i = 0; i < count; ++i) {
            auto r = readRecord(reader);
            if (!r)
                return unexpected(r.error());
            section->push_back(std::move(r.value()));
        }
    }
    // Bytes after the last record are left unread, as other resolvers do.
    return message;
}

std::optional<std::vector<std::uint8_t>> encodeDnsMessage(const DnsMessage& message) {
    Bytes out;
    appendU16(out, message.id);
    appendU16(out, message.flags);
    for (std::size_t count : {message.questions.size(), message.answers.size(),
                              message.authorities.size(), message.additionals.size()}) {
        if (!appendU16(out, count))
            return std::nullopt;
    }
    for (const auto& q : message.questions) {
        if (!appendName(out, q.name))
            return std::nullopt;
        appendU16(out, q.type);
        appendU16(out, (q.qclass & ~topClassBit) | (q.unicastResponse ? topClassBit : 0));
    }
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const auto& record : *section) {
            if (!appendRecord(out, record))
                return std::nullopt;
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id,
                                                    const std::vector<Question>& questions) {
    DnsMessage query;
    query.id = id;
    query.questions = questions;
    return encodeDnsMessage(query);
}

std::vector<std::string> txtStrings(std::span<const std::uint8_t> data, std::size_t limit) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < data.size() && out.size() < limit) {
        const std::size_t length = data[at];
        if (at + 1 + length > data.size())
            break;
        if (length > 0)
            out.emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), length);
        at += 1 + length;
    }
    return out;
}

}  // namespace halvane::mdns
