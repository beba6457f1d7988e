#pragma once
// One answer to an SSDP search: who sent it and the four headers we use.
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

struct SSDPService {
    std::string host;  // numeric address of the datagram's sender
    std::optional<std::string> location;
    std::optional<std::string> server;
    std::optional<std::string> searchTarget;
    std::optional<std::string> uniqueServiceName;

    static SSDPService fromResponse(std::string host, std::string_view response);
};

}  // namespace halvane
