#pragma once
// The pure parts of `halvane scan`: option parsing, the exit status, the progress line and the
// summary of the analysed payload.
#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "halvane/base/expected.hpp"
#include "halvane/report/payload.hpp"
#include "halvane/report/report.hpp"
#include "halvane/report/service_type.hpp"
#include "halvane/sdk/environment.hpp"

namespace halvane::cli {

// --env staging|production|testing|URL; a URL (http or https) selects a custom backend.
Expected<Environment, std::string> parseEnvironment(std::string_view text);

// --location LAT,LON[,COUNTRY,REGION]
struct LocationOption {
    double latitude = 0;
    double longitude = 0;
    // Whether COUNTRY,REGION were given at all (an empty one means "unknown").
    bool named = false;
    std::optional<std::string> country;
    std::optional<std::string> region;
    bool operator==(const LocationOption&) const = default;
};

std::optional<double> parseDegrees(std::string_view text, double limit);

Expected<LocationOption, std::string> parseLocation(std::string_view text);

// Exit statuses of `halvane scan`; an interrupted scan exits with 128 + the signal number.
enum class ScanExit : int {
    submitted = 0,         // the backend answered with a report URL, or (no --env) the record
                           // and the report page were written
    badOptions = 2,        // an option, the deployment file, --out or --report is unusable, no
                           // ICMP socket can be opened, or the backend refused the API key or
                           // cannot be reached; nothing ran
    submissionFailed = 3,  // not submitted (a step did not complete), or the answer was an
                           // error or could not be read; the record is kept in a file
};

inline constexpr const char* scanExitHelp =
    "Exit status:\n"
    "  0    without --env: the record and the report page were written; with --env: the\n"
    "       report was submitted and the backend answered with a report URL\n"
    "  2    an option, the deployment file, --out or --report FILE is unusable, no ICMP\n"
    "       socket can be opened, or the backend refused the API key or cannot be reached\n"
    "       (without --keep-going): nothing was scanned (also: a file could not be written\n"
    "       at the end)\n"
    "  3    the submission failed or was skipped because some step did not complete; the\n"
    "       record is written to --out FILE or to halvane-scan-DATE-TIME.json here\n"
    "  130  interrupted by SIGINT (143: SIGTERM): the scan was cancelled\n";

struct ScanOutcome {
    std::optional<int> signal;  // the scan was cancelled on this signal
    bool skipped = false;
    std::optional<std::string> reportUrl;  // scanFinished
    bool recorded = false;                 // no backend: the record was handed back
    bool outFileFailed = false;
};

int exitStatus(const ScanOutcome& outcome);

// "20261213-050212": the scan's start (UTC), for the names of the files it leaves.
std::string fileStamp(std::chrono::system_clock::time_point start);

// Where the record goes when no --out was given: the working directory, named after the scan's
// start, "halvane-scan-20261213-050212.json".
std::string recordFileName(std::chrono::system_clock::time_point start);

// Where the report page goes when no --report was given: "halvane-report-20261213-050212.html".
std::string reportFileName(std::chrono::system_clock::time_point start);

// The one short line a finished step leaves: what it found, in the record's terms.
std::string stepResult(ServiceType type, const Report& report);

// "Submitting  42 s left of 60" while the backend has the report.
std::string submittingLine(std::chrono::seconds elapsed, std::chrono::seconds limit);

// "Working on Speed Test ..." -> "Speed Test"; other texts stay as they are.
std::string stepLabel(std::string_view text);

// "Speed Test  12.5%  0:07"
std::string progressLine(std::string_view label, float percent, std::chrono::seconds elapsed);

// A few lines about whatever the backend's analysis holds.
std::vector<std::string> payloadSummary(const std::optional<HLVReportPayload>& payload);

}  // namespace halvane::cli
