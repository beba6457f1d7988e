#pragma once
// Which interface plays the Wi-Fi role for LAN discovery, and its IPv4 facts.
#include <optional>
#include <string>

namespace halvane {

// The deployment's Wi-Fi interface; when it names none, the interface of the IPv4 default route.
// None when neither exists.
std::optional<std::string> lanInterfaceName();

}  // namespace halvane
