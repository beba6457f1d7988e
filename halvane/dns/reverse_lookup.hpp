#pragma once
// The reverse name of an address text, asked of the same DNS servers as Resolver
// (Resolver::defaultNameServers()): the PTR name when there is one, otherwise the address in its
// own numeric form, as getnameinfo(3) without NI_NAMEREQD answers. A text that is not an IPv4 or
// IPv6 address prints "Unable to reverse ip: " + the text and answers with the text itself.
#include <chrono>
#include <functional>
#include <string>

namespace halvane {

// The completion runs once, on ResolverQueue. The look-up ends at the latest after `timeout`.
void reverseLookup(const std::string& address, std::function<void(std::string name)> completion,
                   std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace halvane
