#include "halvane/report/detail/report_store.hpp"

namespace halvane {
namespace {

ServiceTable allFalse() {
    ServiceTable table;
    for (auto type : allServiceTypes)
        table[type] = false;
    return table;
}

}  // namespace

Report& currentReport() {
    static Report report = Report::initial();
    return report;
}

ServiceTable& checkList() {
    static ServiceTable table = allFalse();
    return table;
}

ServiceTable& startedServices() {
    static ServiceTable table = allFalse();
    return table;
}

bool mayStart(ServiceType type) {
    auto& table = startedServices();
    auto it = table.find(type);
    return it != table.end() && !it->second;
}

}  // namespace halvane
