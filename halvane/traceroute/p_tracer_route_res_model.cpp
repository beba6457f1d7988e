#include "halvane/traceroute/p_tracer_route_res_model.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace halvane {

PTracerRouteResModel::PTracerRouteResModel(int hopNumber, int slotCount)
    : hop(hopNumber),
      durations(static_cast<std::size_t>(std::max(slotCount, 0)), 0.0),
      count(std::max(slotCount, 0)) {}

std::string PTracerRouteResModel::durationsDescription() const {
    std::string text;
    for (double seconds : durations) {
        if (seconds <= 0)
            text += "* ";
        else
            text += fmt::format(" {:.3f}ms", seconds * 1000);
    }
    return text;
}

std::string PTracerRouteResModel::description() const {
    // A missing address prints the way the platform prints a nil object.
    return fmt::format("seq:{} , dstIp:{}, routeIp:{}, durations:{} , status:{}", hop, dstIp,
                       ip.value_or("(null)"), durationsDescription(), status);
}

}  // namespace halvane
