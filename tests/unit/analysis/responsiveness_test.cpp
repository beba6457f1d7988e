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
