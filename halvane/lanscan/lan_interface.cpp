#include "halvane/lanscan/lan_interface.hpp"

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "halvane/platform/deployment.hpp"

namespace halvane {
namespace {

// /proc/net/route lists the main table's IPv4 routes, one per line, with hexadecimal fields:
// Iface Destination Gateway Flags RefCnt Use Metric Mask ... A default route has destination
// and mask 0; RTF_UP (0x1) marks it usable. The lowest metric wins, as the kernel chooses.
std::optional<std::string> defaultRouteInterface() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    std::optional<std::string> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >>
              mask))
            continue;
        if (destination != "00000000" || mask != "00000000")
            continue;
        if ((std::stoul(flags, nullptr, 16) & 0x1) == 0)
            continue;
        unsigned long m = std::stoul(metric);
        if (!best || m < bestMetric) {
            best = iface;
            bestMetric = m;
        }
    }
    return best;
}

}  // namespace

std::optional<std::string> lanInterfaceName() {
    auto configured = Deployment::current().wifiInterface;
    if (!configured.empty())
        return configured;
    try {
        return defaultRouteInterface();
    } catch (const std::exception&) {  // a field that is not a number: no usable route
        return std::nullopt;
    }
}

}  // namespace halvane
