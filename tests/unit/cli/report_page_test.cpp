// The report page that `halvane scan` (no backend) and `halvane analyse --report` write: one file
// holding the viewer, Chart.js, the payload and the record, under a policy of hashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "cli/report_page.hpp"
#include "cli/viewer_modules.hpp"
#include "tests/support/lab_backend.hpp"
#include "tests/support/shell.hpp"

using namespace halvane;
using json = nlohmann::json;

namespace {

const cli::ViewerFiles kViewer{
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
    "<link rel=\"icon\" href=\"data:,\">\n<link rel=\"stylesheet\" href=\"style.css\">\n"
    "<script src=\"vendor/chart.min.js\" defer></script>\n"
    "<script type=\"module\" src=\"main.js\"></script>\n"
    "</head>\n<body><main id=\"report\"></main></body>\n</html>\n",
    {{"style.css", "body { color: black; }"},
     {"main.js", "import {one} from './one.js';\nwindow.app = one;\n"},
     {"one.js", "export const one = 1;\n"},
     {"vendor/chart.min.js", "window.Chart = 2;"}}};

std::string fileOf(const cli::ViewerFiles& viewer, std::string_view name) {
    return std::string(viewer.file(name).value_or("(missing)"));
}

// What the page's <script> elements hold, in order.
std::vector<std::string> scriptsOf(const std::string& page) {
    std::vector<std::string> scripts;
    const std::regex script("<script[^>]*>([\\s\\S]*?)</script>");
    for (std::sregex_iterator it(page.begin(), page.end(), script), end; it != end; ++it)
        scripts.push_back((*it)[1].str());
    return scripts;
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ReportPage, HoldsEveryFileAndTheDataWhichNoTextCanBreakOutOf) {
    const std::string hostile = "</script><script>alert(1)</script><!-- & </SCRIPT >";
    const std::string record = json{{"device_name", hostile}}.dump();
    auto page = cli::reportPage(kViewer, R"({"alerts":[]})", record, "2026-12-14T01:02:03Z");
    ASSERT_TRUE(page) << page.error();

    // The JSON block, the page's own script, Chart.js and the viewer's modules as one module
    // script: nothing else runs.
    auto scripts = scriptsOf(*page);
    ASSERT_EQ(scripts.size(), 4u) << *page;
    EXPECT_EQ(scripts[2], fileOf(kViewer, "vendor/chart.min.js"));
    EXPECT_EQ(scripts[3], cli::joinModules(kViewer, "main.js").value());
    EXPECT_NE(page->find("<script type=\"module\">" + scripts[3] + "</script>"), std::string::npos);
    EXPECT_EQ(page->find("alert(1)</script>"), std::string::npos);
    EXPECT_EQ(page->find("src=\""), std::string::npos);
    EXPECT_EQ(page->find("href=\"style.css\""), std::string::npos);
    EXPECT_NE(page->find("<style>body { color: black; }</style>"), std::string::npos);
    // The data reads back as it was given.
    json view = json::parse(scripts[0]);
    EXPECT_EQ(view["record"]["device_name"], hostile);
    EXPECT_EQ(view["payload"], json::parse(R"({"alerts":[]})"));
    EXPECT_EQ(view["created_at"], "2026-12-14T01:02:03Z");

    // The policy comes before anything it governs and names each inline script and style by its
    // hash; no 'unsafe-inline', no source beyond the page.
    std::smatch csp;
    ASSERT_TRUE(std::regex_search(*page, csp,
                                  std::regex("<meta http-equiv=\"Content-Security-Policy\" "
                                             "content=\"([^\"]*)\">")));
    EXPECT_LT(static_cast<std::size_t>(csp.position(0)), page->find("<style>"));
    const std::string policy = csp[1].str();
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    for (std::size_t i = 1; i < scripts.size(); ++i)
        EXPECT_NE(policy.find("'" + cli::cspHash(scripts[i]) + "'"), std::string::npos) << i;
    EXPECT_NE(policy.find("'" + cli::cspHash(fileOf(kViewer, "style.css")) + "'"),
              std::string::npos);
    // A known value (RFC 6234's "abc"), so the hash is the one browsers compute.
    EXPECT_EQ(cli::cspHash("abc"), "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(ReportPage, AViewerFileItCannotHoldIsAnError) {
    cli::ViewerFiles viewer = kViewer;
    viewer.indexHtml = "<html><head><script src=\"extra.js\"></script></head><body></body></html>";
    auto page = cli::reportPage(viewer, "{}", "{}", "");
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().find("extra.js"), std::string::npos) << page.error();
    // In a module the entry imports, too.
    viewer = kViewer;
    viewer.files[2].text = "export const one = '</script>';";
    EXPECT_FALSE(cli::reportPage(viewer, "{}", "{}", ""));
    viewer.files[2].text = "export default 1;";
    page = cli::reportPage(viewer, "{}", "{}", "");
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().find("export default"), std::string::npos) << page.error();
}

TEST(ReportPage, TheBuiltInViewerIsTheOneOfTheSourceTree) {
    const std::filesystem::path viewer =
        std::filesystem::path(HALVANE_SOURCE_DIR) / "server/viewer";
    const cli::ViewerFiles& builtIn = cli::builtInViewer();
    EXPECT_EQ(builtIn.indexHtml, readAll(viewer / "index.html"));
    // Every script and style sheet of the viewer, so a new one cannot be left out of the page.
    for (const auto& entry : std::filesystem::directory_iterator(viewer)) {
        const auto ext = entry.path().extension();
        if (ext != ".js" && ext != ".css")
            continue;
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(fileOf(builtIn, name), readAll(entry.path())) << name;
    }
    EXPECT_NE(fileOf(builtIn, "vendor/chart.min.js").find("Chart.js"), std::string::npos);
    EXPECT_TRUE(cli::reportPage(cli::builtInViewer(), "{}", "{}", ""));
}

// `halvane analyse --report` on a record of the lab, opened from disk in Chromium with no server:
// the viewer draws it, and a device name that tries to break out of the data stays text.
TEST(ReportPage, OpensFromDiskInABrowser) {
    if (test::runShell("command -v chromium >/dev/null").status != 0)
        GTEST_SKIP() << "no chromium";
    test::TempDir dir;
    json record = json::parse(
        readAll(std::filesystem::path(HALVANE_SOURCE_DIR) / "tests/unit/analysis/lab_record.json"));
    const std::string hostile = "</script><script>document.title='owned'</script>";
    record["local_devices"][0]["device_name"] = hostile;
    std::ofstream(dir / "record.json") << record.dump();
    const auto page = dir / "report.html";
    auto analyse =
        test::runShell(std::string(HALVANE_CLI_PATH) + " analyse '" +
                       (dir / "record.json").string() + "' --report '" + page.string() + "' 2>&1");
    ASSERT_EQ(analyse.status, 0) << analyse.output;
    ASSERT_TRUE(std::filesystem::exists(page));
    EXPECT_EQ(std::filesystem::status(page).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // In a network namespace of its own: the page has nothing to reach, and could not.
    auto dom = test::runShell(
        "unshare -n timeout 60 chromium --headless=new --no-sandbox --disable-gpu "
        "--no-first-run --user-data-dir='" +
        (dir / "profile").string() + "' --virtual-time-budget=5000 --dump-dom 'file://" +
        page.string() + "' 2>/dev/null");
    ASSERT_EQ(dom.status, 0) << dom.output;
    const std::string& html = dom.output;
    EXPECT_NE(html.find("data-state=\"ready\""), std::string::npos) << html.substr(0, 4000);
    EXPECT_NE(html.find("10.77.0.20"), std::string::npos) << "no device";
    EXPECT_NE(html.find("198.51.100.6"), std::string::npos) << "no hop";
    EXPECT_NE(html.find("122.5"), std::string::npos) << "no speed";
    EXPECT_NE(html.find("&lt;/script&gt;&lt;script&gt;document.title"), std::string::npos)
        << "the hostile name is not shown as text";
    EXPECT_EQ(html.find("<title>owned"), std::string::npos);
}
