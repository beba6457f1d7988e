// docs/analysis.md states every threshold of analysis/rules.hpp, with the same number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/rules.hpp"

namespace {

std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::stringstream in(row);
    std::string cell;
    std::getline(in, cell, '|');  // before the first bar
    while (std::getline(in, cell, '|')) {
        auto first = cell.find_first_not_of(' ');
        auto last = cell.find_last_not_of(' ');
        out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return out;
}

// Rule name (the first cell, in backticks) -> the first number of its threshold cell.
std::map<std::string, double> documentedThresholds(const std::string& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::map<std::string, double> found;
    bool inTable = false;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("| rule | what | threshold |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0)
            continue;
        if (line.empty() || line[0] != '|')
            break;
        auto row = cells(line);
        EXPECT_GE(row.size(), 5u) << line;
        if (row.size() < 3 || row[0].size() < 3 || row[0].front() != '`' || row[0].back() != '`') {
            ADD_FAILURE() << "a rule row names its rule in backticks: " << line;
            continue;
        }
        std::string name = row[0].substr(1, row[0].size() - 2);
        const char* threshold = row[2].c_str();
        char* end = nullptr;
        double value = std::strtod(threshold, &end);
        EXPECT_NE(end, threshold) << "no number in the threshold of " << name;
        EXPECT_TRUE(found.emplace(name, value).second) << name << " is listed twice";
    }
    return found;
}

}  // namespace

TEST(AnalysisRulesDocument, StatesEveryThresholdOfTheCode) {
    auto documented = documentedThresholds(HALVANE_ANALYSIS_DOC);
    std::map<std::string, double> code;
    for (const auto& t : halvane::analysis::rules::kThresholds)
        code.emplace(std::string(t.id), t.value);
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(documented, code);
}
