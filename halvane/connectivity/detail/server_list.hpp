#pragma once
// The shipped server list (ConnectivityServers.plist): an XML property list whose root is an array
// of dictionaries with the texts "name" and "url". A missing key or a value that is not a string
// gives the empty text. Binary property lists are not read.
#include <string>
#include <string_view>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane {

struct ServerListEntry {
    std::string name;
    std::string url;
    bool operator==(const ServerListEntry&) const = default;
};

// Errors: not a well-formed XML property list, or a root that is not an array of dictionaries
// (then no entry is used at all). The error text says what is wrong.
Expected<std::vector<ServerListEntry>, std::string> parseServerList(std::string_view plist);

}  // namespace halvane
