#pragma once
// What a record means: the analysed payload computed from a submitted record by our own rules.
// Pure: no I/O, no clock, no globals. The rules and their reasons are in docs/analysis.md.
#include "halvane/report/payload.hpp"
#include "halvane/report/report.hpp"

namespace halvane::analysis {

// Fills every payload record the record gives evidence for; leaves the rest absent.
HLVReportPayload analyse(const Report& report);

}  // namespace halvane::analysis
