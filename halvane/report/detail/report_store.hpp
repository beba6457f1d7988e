#pragma once
// The process-wide state that outlives any manager: the report under construction, the checklist
// of finished services and the table of started services. Touch them on the main queue only.
#include "halvane/report/report.hpp"
#include "halvane/report/service_type.hpp"

namespace halvane {

// Created on first use with its initial values; never re-created or cleared.
Report& currentReport();
// Both created on first use with all eight types false.
ServiceTable& checkList();
ServiceTable& startedServices();
// A service's start does nothing unless its started-services entry exists and is false.
bool mayStart(ServiceType type);

}  // namespace halvane
