#pragma once
// The shipped port list (Ports.json): an array of objects with the texts "port", "port_type" and
// "description". A missing key or a value that is not text gives the empty text, so a port
// written as a JSON number is read as "" and its check fails.
#include <string>
#include <string_view>
#include <vector>

#include "halvane/base/expected.hpp"
#include "halvane/connectivity/detail/port.hpp"

namespace halvane {

// Errors: not JSON, or a root that is not an array of objects (then no entry is used at all).
Expected<std::vector<PortListEntry>, std::string> parsePortList(std::string_view json);

}  // namespace halvane
