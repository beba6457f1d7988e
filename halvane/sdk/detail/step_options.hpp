#pragma once
// The options the library's own steps are built with from a deployment. The whole-scan lab test
// builds the same steps with shorter ping runs from them.
#include "halvane/lanscan/detail/lan_scan_service.hpp"
#include "halvane/quality/detail/connection_quality_service.hpp"
#include "halvane/sdk/deployment.hpp"

namespace halvane {

ConnectionQualityOptions qualityOptions(const Deployment& deployment);
LanScanOptions lanScanOptions(const Deployment& deployment);

}  // namespace halvane
