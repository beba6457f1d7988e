// `halvane analyse RECORD.json [--json]`, run as a program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/analyse.hpp"
#include "analysis/record_input.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/lab_backend.hpp"

using namespace halvane;
using halvane::test::ChildProcess;
using halvane::test::TempDir;

namespace {

struct CommandRun {
    std::optional<int> status;
    std::string out;
    std::string err;
};

CommandRun analyseCommand(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {HALVANE_CLI_PATH, "analyse"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv);
    EXPECT_EQ(child.startError(), "");
    CommandRun run;
    run.status = child.waitForExit(std::chrono::seconds(30));
    run.out = child.output();
    run.err = child.errorOutput();
    return run;
}

const std::string kLabRecord = std::string(HALVANE_ANALYSIS_FIXTURES) + "/lab_record.json";

}  // namespace

TEST(AnalyseCommand, BadInputGetsOneLineNamingTheFaultAndStatus2) {
    TempDir dir;
    test::writeFile(dir / "garbage.json", "this is { not json");
    test::writeFile(dir / "list.json", "[1, 2]");
    test::writeFile(dir / "payload.json", R"({"alerts": [], "incomplete_analysis": true})");
    test::writeFile(dir / "wrong.json", R"({"start": "x", "duration": 1, "ssids": 5})");
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        std::string path;
        std::string says;
    } cases[] = {
        {(dir / "missing.json").string(), "cannot read"},
        {(dir / "folder").string(), "cannot read"},
        {(dir / "garbage.json").string(), "not JSON"},
        {(dir / "list.json").string(), "not a record"},
        {(dir / "payload.json").string(), "not a record"},
        {(dir / "wrong.json").string(), "not a record: \"ssids\""},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            std::vector<std::string> arguments = {c.path};
            if (json)
                arguments.push_back("--json");
            CommandRun run = analyseCommand(arguments);
            EXPECT_EQ(run.status, 2) << c.path;
            EXPECT_EQ(run.out, "") << c.path;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << c.path << ": " << run.err;
            EXPECT_NE(run.err.find(c.path), std::string::npos) << run.err;
            ASSERT_FALSE(run.err.empty());
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        }
    }
}

TEST(AnalyseCommand, JsonIsThePayloadOfTheRecord) {
    CommandRun run = analyseCommand({kLabRecord, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto printed = HLVReportPayload::fromJson(run.out);
    ASSERT_TRUE(printed) << printed.error().message;
    auto record = analysis::decodeRecord(test::readFile(kLabRecord));
    ASSERT_TRUE(record);
    EXPECT_EQ(*printed, analysis::analyse(*record));
}

TEST(AnalyseCommand, TheSummaryIsReadable) {
    CommandRun run = analyseCommand({kLabRecord});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* expected : {"Speed\n", "Connection quality", "Local devices", "Topology\n",
                                 "router: 10.77.0.1", "Alerts\n", "Actions\n",
                                 // The final figures of the test, not the means (122.5, 386.1).
                                 "125.20 Mbit/s down, 594.50 Mbit/s up: Excellent"}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
}
