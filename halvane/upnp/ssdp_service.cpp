#include "halvane/upnp/ssdp_service.hpp"

#include "halvane/upnp/detail/ssdp_message.hpp"

namespace halvane {

SSDPService SSDPService::fromResponse(std::string host, std::string_view response) {
    SSDPService service;
    service.host = std::move(host);
    service.location = ssdpHeaderValue(response, "LOCATION");
    service.server = ssdpHeaderValue(response, "SERVER");
    service.searchTarget = ssdpHeaderValue(response, "ST");
    service.uniqueServiceName = ssdpHeaderValue(response, "USN");
    return service;
}

}  // namespace halvane
