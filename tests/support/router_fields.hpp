#pragma once
// The report's router fields as one comparable value, read on the main queue.
#include <optional>
#include <string>

#include "halvane/platform/main_queue.hpp"
#include "halvane/report/detail/report_store.hpp"

namespace halvane::test {

struct RouterFields {
    std::optional<std::string> routerIPAddress, hostname, model, manufacturer, modelDescription,
        friendlyName, deviceType;
    bool operator==(const RouterFields&) const = default;
};

inline RouterFields routerFields() {
    RouterFields f;
    MainQueue::sync([&] {
        const Report& r = currentReport();
        f = {r.routerIPAddress,  r.hostname,     r.model,     r.manufacturer,
             r.modelDescription, r.friendlyName, r.deviceType};
    });
    return f;
}

}  // namespace halvane::test
