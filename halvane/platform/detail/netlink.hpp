#pragma once
// Netlink: the kernel's answers as raw messages, and a length-checked reader for them. Transport
// (rtnetlink and generic netlink, through libnl) is kept apart from the decoders, which are pure
// functions of bytes so they can be tested on recorded answers and fuzzed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane::netlink {

using Bytes = std::span<const std::uint8_t>;
// One netlink message, its 16-byte header included.
using Message = std::vector<std::uint8_t>;

struct MessageView {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    Bytes payload;  // what follows the header, up to the header's length
};

struct Attribute {
    std::uint16_t type = 0;  // without the nested / byte-order flag bits
    Bytes payload;
};

// One message at the start of `bytes`; none when the header or its length does not fit.
std::optional<MessageView> parseMessage(Bytes bytes);
// Every message of a receive buffer (each aligned to 4 bytes); none when one is cut short.
std::optional<std::vector<MessageView>> splitMessages(Bytes bytes);
// Views point into the bytes: a temporary buffer would leave them dangling.
std::optional<MessageView> parseMessage(Message&&) = delete;
std::optional<std::vector<MessageView>> splitMessages(Message&&) = delete;
// The attributes of `bytes` (struct nlattr, 4-byte aligned); none when one is malformed.
std::optional<std::vector<Attribute>> parseAttributes(Bytes bytes);
// The payload of the first attribute of `type`, if present.
std::optional<Bytes> findAttribute(const std::vector<Attribute>& attributes, std::uint16_t type);

// A fixed-size kernel structure (host byte order) at `offset`, when the bytes hold it.
template <class T>
std::optional<T> readStruct(Bytes bytes, std::size_t offset = 0) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Payload past a family header of `headerSize` bytes, padded to 4 as the kernel lays it out.
std::optional<Bytes> afterHeader(Bytes payload, std::size_t headerSize);

// An rtnetlink request (`type` with the family header `header`) and the kernel's answer
// messages, for a dump every part of it. Errors carry libnl's text.
Expected<std::vector<Message>, std::string> routeRequest(std::uint16_t type, std::uint16_t flags,
                                                         Bytes header);

struct U32Attribute {
    std::uint16_t type;
    std::uint32_t value;
};

// A generic netlink request to `family` (resolved by name) and the answer messages. A family the
// kernel does not know is an error like any other.
Expected<std::vector<Message>, std::string> genericRequest(
    std::string_view family, std::uint8_t command, std::uint16_t flags,
    const std::vector<U32Attribute>& attributes);

}  // namespace halvane::netlink
