#include "analysis/analyse.hpp"

namespace halvane::analysis {

HLVReportPayload analyse(const Report& report) {
    HLVReportPayload payload;
    // Nothing but what the record says outright yet; the rules come with their tests.
    payload.incompleteAnalysis = true;
    (void)report;
    return payload;
}

}  // namespace halvane::analysis
