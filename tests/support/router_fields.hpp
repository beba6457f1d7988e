#pragma once
// What router discovery found, as the record's router fields: one comparable value.
#include <optional>
#include <string>

#include "halvane/upnp/ssdp_client_service_delegate.hpp"

namespace halvane::test {

struct RouterFields {
    std::optional<std::string> routerIPAddress, hostname, model, manufacturer, modelDescription,
        friendlyName, deviceType;
    bool operator==(const RouterFields&) const = default;
};

inline RouterFields routerFields(const RouterFound& r) {
    return {r.address,          r.address,      r.model,     r.manufacturer,
            r.modelDescription, r.friendlyName, r.deviceType};
}

}  // namespace halvane::test
