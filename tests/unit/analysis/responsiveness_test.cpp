// Latency under load graded: the bands, which direction counts, what is not measured, the alert,
// and docs/analysis.md stating the same bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "analysis/analyse.hpp"
#include "analysis/responsiveness.hpp"

using namespace halvane;
using namespace halvane::analysis;

namespace {

Report loaded(std::optional<double> idle, std::optional<double> down, std::optional<double> up) {
    Report r;
    r.latencyIdleMs = idle;
    r.latencyDownloadMedianMs = down;
    r.latencyUploadMedianMs = up;
    return r;
}

}  // namespace

TEST(Responsiveness, GradesTheIncreaseByThePublishedBands) {
    const std::pair<double, const char*> cases[] = {
        {0, "A+"}, {4.99, "A+"}, {5, "A"},   {29.9, "A"},  {30, "B"},  {59.99, "B"},
        {60, "C"}, {199, "C"},   {200, "D"}, {399.9, "D"}, {400, "F"}, {5000, "F"},
    };
    for (const auto& [increase, grade] : cases)
        EXPECT_EQ(bufferbloatGrade(increase), grade) << increase;
}

TEST(Responsiveness, TheWorseDirectionCountsAndMissingFiguresAreNotZero) {
    struct Case {
        Report record;
        std::optional<std::string> grade;
        std::optional<double> increase;
        const char* worse;
    };
    const Case cases[] = {
        {loaded(10, 35, 300), "D", 290, "upload"},
        {loaded(10, 300, 35), "D", 290, "download"},
        {loaded(10, std::nullopt, 50), "B", 40, "upload"},   // a server without TCPInfo
        {loaded(10, 8, std::nullopt), "A+", 0, "download"},  // under idle: no increase
        {loaded(std::nullopt, 100, 100), std::nullopt, std::nullopt, ""},
        {loaded(10, std::nullopt, std::nullopt), std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = responsiveness(c.record);
        ASSERT_EQ(r.has_value(), c.grade.has_value()) << c.worse;
        if (!r)
            continue;
        EXPECT_EQ(r->bufferbloatGrade, c.grade);
        EXPECT_EQ(r->latencyIncreaseMs, c.increase);
        EXPECT_EQ(r->worseDirection, c.worse);
        EXPECT_EQ(r->latencyIdleMs, c.record.latencyIdleMs);
    }
}

// The router's rise in the server's worse direction places the queue: at home from half the
// server's rise on, and only once the server's rise is 30 ms or more.
TEST(Responsiveness, TheRoutersRiseTellsWhereTheQueueIs) {
    using O = std::optional<double>;
    struct Case {
        const char* name;
        Report record;
        O gatewayIdle, gatewayDown, gatewayUp;
        O increase;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"download queue at home", loaded(10, 300, 35), 1, 250, 2, 249, "home network"},
        {"upload queue past the router", loaded(10, 35, 300), 1, 250, 2, 1,
         "beyond the home network"},
        {"exactly half", loaded(10, 110, 20), 1, 51, 1, 50, "home network"},
        {"just under half", loaded(10, 110, 20), 1, 50.9, 1, 49.9, "beyond the home network"},
        {"server rise of 30 ms", loaded(10, 40, 12), 1, 31, 1, 30, "home network"},
        {"server rise under 30 ms", loaded(10, 39.99, 12), 1, 31, 1, 30, std::nullopt},
        {"router under its idle", loaded(10, 300, 12), 5, 4, 5, 0, "beyond the home network"},
        {"no router idle", loaded(10, 300, 12), std::nullopt, 250, 2, std::nullopt, std::nullopt},
        {"no router figure in the worse direction", loaded(10, 35, 300), 1, 250, std::nullopt,
         std::nullopt, std::nullopt},
        {"no router figures", loaded(10, 300, 12), std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Report record = c.record;
        record.gatewayLatencyIdleMs = c.gatewayIdle;
        record.gatewayLatencyDownloadMedianMs = c.gatewayDown;
        record.gatewayLatencyUploadMedianMs = c.gatewayUp;
        auto r = responsiveness(record);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->gatewayLatencyIdleMs, c.gatewayIdle);
        EXPECT_EQ(r->gatewayLatencyDownloadMedianMs, c.gatewayDown);
        EXPECT_EQ(r->gatewayLatencyUploadMedianMs, c.gatewayUp);
        EXPECT_EQ(r->gatewayLatencyIncreaseMs, c.increase);
        EXPECT_EQ(r->bufferbloatLocation, c.location);
    }
    // Without the server's figures there is nothing to compare the router's with.
    Report routerOnly;
    routerOnly.gatewayLatencyIdleMs = 1;
    routerOnly.gatewayLatencyDownloadMedianMs = 250;
    EXPECT_FALSE(responsiveness(routerOnly));
}

TEST(Responsiveness, GradeCOrWorseRaisesAnAlertWithSmartQueueManagement) {
    for (double loadedMs : {70.0, 250.0, 900.0}) {
        auto payload = analyse(loaded(10, loadedMs, 12));
        ASSERT_TRUE(payload.alerts && payload.actions);
        auto alert = std::find_if(payload.alerts->begin(), payload.alerts->end(),
                                  [](const auto& a) { return a.alertType == "bufferbloat"; });
        auto action = std::find_if(payload.actions->begin(), payload.actions->end(),
                                   [](const auto& a) { return a.actionType == "bufferbloat"; });
        ASSERT_NE(alert, payload.alerts->end()) << loadedMs;
        ASSERT_NE(action, payload.actions->end()) << loadedMs;
        EXPECT_NE(alert->alertValue->find("download"), std::string::npos);
        EXPECT_NE(action->actionValue->find("fq_codel"), std::string::npos);
        EXPECT_NE(action->actionValue->find("cake"), std::string::npos);
        ASSERT_TRUE(payload.responsiveness);
    }
    for (double loadedMs : {10.0, 45.0, 69.99}) {
        auto payload = analyse(loaded(10, loadedMs, 12));
        ASSERT_TRUE(payload.responsiveness);
        for (const auto& a : payload.alerts.value_or(std::vector<HLVReportAlert>{}))
            EXPECT_NE(a.alertType, "bufferbloat") << loadedMs;
    }
    EXPECT_FALSE(analyse(Report{}).responsiveness);
}

TEST(Responsiveness, TheDocumentStatesTheSameBands) {
    // docs/analysis.md: "| grade | increase below | ..." rows, F without a bound.
    std::ifstream file(HALVANE_ANALYSIS_DOC);
    ASSERT_TRUE(file);
    std::map<std::string, double> documented;
    bool inTable = false;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("| grade | increase below |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0)
            continue;
        if (line.empty() || line[0] != '|')
            break;
        std::stringstream row(line.substr(1));
        std::string grade, bound;
        std::getline(row, grade, '|');
        std::getline(row, bound, '|');
        grade.erase(0, grade.find_first_not_of(" `"));
        grade.erase(grade.find_last_not_of(" `") + 1);
        documented[grade] = std::strtod(bound.c_str(), nullptr);
    }
    std::map<std::string, double> code;
    for (const auto& band : kBufferbloatBands)
        code[std::string(band.grade)] = band.belowMs;
    code[std::string(kBufferbloatWorstGrade)] = 0;
    EXPECT_EQ(documented, code);
}
