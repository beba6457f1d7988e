// `halvane analyse RECORD.json [--json]`: what a record (as `halvane scan --out` writes it)
// means, by the analysis rules: a readable summary, or the analysed payload as JSON.
#include <fmt/core.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "analysis/analyse.hpp"
#include "analysis/record_input.hpp"
#include "cli/analyse_summary.hpp"
#include "cli/command.hpp"
#include "cli/private_file.hpp"
#include "cli/report_page.hpp"
#include "cli/terminal_text.hpp"
#include "halvane/base/file.hpp"
#include "halvane/base/regular_file.hpp"

namespace halvane::cli {
namespace {

struct AnalyseOptions {
    std::string path;
    bool json = false;
    std::string report;  // --report FILE: the report page as `halvane scan` writes it
};

// The largest record read: real ones are well under 1 MiB.
constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;

// Errors stay on one line whatever the file held.
std::string oneLine(const std::string& text) {
    return terminalText(text);
}

int runAnalyse(const AnalyseOptions& options) {
    if (!options.report.empty()) {
        if (auto problem = privateFileProblem(options.report)) {
            fmt::print(stderr, "halvane analyse: --report {}: {}\n", oneLine(options.report),
                       *problem);
            return exitUsage;
        }
    }
    auto body = readRegularFile(options.path, kMaxRecordBytes);
    if (!body) {
        fmt::print(stderr, "halvane analyse: cannot read {}: {}\n", oneLine(options.path),
                   body.error());
        return exitUsage;
    }
    auto record = analysis::decodeRecord(*body);
    if (!record) {
        fmt::print(stderr, "halvane analyse: {}: {}\n", oneLine(options.path),
                   oneLine(record.error().message));
        return exitUsage;
    }
    HLVReportPayload payload = analysis::analyse(*record);
    if (!options.report.empty()) {
        if (auto why = writeReportPage(options.report, payload.toJson().dump(), *body)) {
            fmt::print(stderr, "halvane analyse: cannot write {}: {}\n", oneLine(options.report),
                       *why);
            return exitUsage;
        }
    }
    if (options.json) {
        fmt::print("{}\n", payload.toJson().dump(2));
        return 0;
    }
    for (const auto& line : analysisSummary(payload))
        fmt::print("{}\n", terminalText(line));
    return 0;
}

CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<AnalyseOptions>();
    auto* cmd = app.add_subcommand("analyse", "what a scan's record means (halvane scan --out)");
    cmd->add_option("RECORD", options->path, "the record file (JSON)")->required();
    cmd->add_flag("--json", options->json, "print the analysed payload as JSON");
    cmd->add_option("--report", options->report,
                    "also write the report page to FILE: one HTML file that opens from disk");
    addExamples(*cmd,
                "  halvane analyse record.json\n"
                "  halvane analyse halvane-scan-20261213-050212.json --json\n"
                "  halvane analyse record.json --report record.html");
    cmd->callback([options, &exitStatus] { exitStatus = runAnalyse(*options); });
});

}  // namespace
}  // namespace halvane::cli
