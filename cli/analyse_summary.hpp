#pragma once
// The readable summary `halvane analyse` prints.
#include <fmt/core.h>

#include <optional>
#include <string>
#include <vector>

#include "halvane/report/payload.hpp"

namespace halvane::cli {

std::vector<std::string> analysisSummary(const HLVReportPayload& payload);

}  // namespace halvane::cli
