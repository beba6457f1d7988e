#pragma once
// The eight steps of a scan; keys of the checklist and of the started-services table.
#include <array>
#include <map>
#include <string_view>

namespace halvane {

enum class ServiceType {
    speedCheck,
    traceroute,
    serverConnectivity,
    ssdp,
    publicIp,
    localDevices,
    connectionQuality,
    additionalData,
};

inline constexpr std::array<ServiceType, 8> allServiceTypes = {
    ServiceType::speedCheck,         ServiceType::traceroute,
    ServiceType::serverConnectivity, ServiceType::ssdp,
    ServiceType::publicIp,           ServiceType::localDevices,
    ServiceType::connectionQuality,  ServiceType::additionalData,
};

constexpr std::string_view rawValue(ServiceType type) {
    switch (type) {
        case ServiceType::speedCheck:
            return "speedCheck";
        case ServiceType::traceroute:
            return "traceroute";
        case ServiceType::serverConnectivity:
            return "serverConnectivity";
        case ServiceType::ssdp:
            return "ssdp";
        case ServiceType::publicIp:
            return "publicIp";
        case ServiceType::localDevices:
            return "localDevices";
        case ServiceType::connectionQuality:
            return "connectionQuality";
        case ServiceType::additionalData:
            return "additionalData";
    }
    return "";
}

using ServiceTable = std::map<ServiceType, bool>;

}  // namespace halvane
