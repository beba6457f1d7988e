#pragma once
// The report page as one file: the viewer of server/viewer/ with its style sheet, its scripts
// (its modules joined into one, cli/viewer_modules.hpp) and Chart.js inside, and the analysed
// payload and the record as data, so that it opens from disk with no server and no network. A
// Content-Security-Policy naming each inline script and style by its hash holds in it as it does
// on the server.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane::cli {

// One file of the viewer, by the path it is linked or imported under ("main.js",
// "vendor/chart.min.js").
struct ViewerFile {
    std::string_view name;
    std::string_view text;
};

// The viewer's files as the build found them.
struct ViewerFiles {
    std::string_view indexHtml;
    std::vector<ViewerFile> files;

    // The text of the file linked as `name`; none when the viewer has no such file.
    std::optional<std::string_view> file(std::string_view name) const;
};

// The files of server/viewer/ and Debian's Chart.js, built into the command.
const ViewerFiles& builtInViewer();

// JSON text made safe inside a <script> element: "<", ">" and "&" as \u escapes, so that no
// "</script>" or "<!--" in a text from the network can end or bend the element.
std::string scriptSafeJson(std::string_view json);

// "sha256-BASE64" of the text, as a CSP source names an inline element.
std::string cspHash(std::string_view text);

// The page for one report: `payload` and `record` are JSON texts (the analysed payload and the
// record as sent), createdAt the time shown as the report's ("2026-12-14T01:02:03Z"). An
// error when index.html names a file the page cannot hold, or modules that cannot be joined.
Expected<std::string, std::string> reportPage(const ViewerFiles& viewer, std::string_view payload,
                                              std::string_view record, std::string_view createdAt);

// Writes the page of the built-in viewer to `path` as a private file (cli/private_file.hpp),
// dated now; the reason when it could not.
std::optional<std::string> writeReportPage(const std::string& path, std::string_view payload,
                                           std::string_view record);

}  // namespace halvane::cli
