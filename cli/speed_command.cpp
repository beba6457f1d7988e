// `halvane speed`: an ndt7 download and upload with live rates, then the means the speed check
// would report.
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/command.hpp"
#include "halvane/device/ndt7_client.hpp"
#include "halvane/device/speed_check.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"

namespace halvane::cli {
namespace {

struct SpeedOptions {
    CommonOptions common;
    std::string locate;
    std::string server;
    bool plain = false;
    bool downloadOnly = false;
    bool uploadOnly = false;
    double uploadSeconds = 10;
    bool json = false;
};

// Rates of one direction: the counted samples (from the first second on, as the speed check
// keeps them) and, for comparison, every sample.
struct Series {
    std::vector<double> counted;
    std::vector<double> all;

    static double mean(const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    }
    nlohmann::json toJson() const {
        nlohmann::json j;
        j["samples"] = counted.size();
        j["mean"] = counted.empty() ? nlohmann::json() : nlohmann::json(mean(counted));
        j["meanWithFirstSecond"] = all.empty() ? nlohmann::json() : nlohmann::json(mean(all));
        return j;
    }
};

// Prints progress on the main queue, where the test calls it.
class LivePrinter : public Ndt7ClientInteraction {
  public:
    explicit LivePrinter(bool quiet) : quiet_(quiet), tty_(isatty(STDOUT_FILENO) != 0) {}

    void test(Ndt7TestKind kind, bool running) override {
        if (quiet_)
            return;
        if (running) {
            fmt::print("{} ...\n", rawValue(kind));
        } else if (tty_) {
            fmt::print("\n");
        }
        std::fflush(stdout);
    }

    void measurement(Ndt7Origin origin, Ndt7TestKind kind, const Ndt7Measurement& m) override {
        if (origin != Ndt7Origin::client || !m.appInfo || !m.appInfo->elapsedTime ||
            !m.appInfo->numBytes || *m.appInfo->elapsedTime <= 0)
            return;
        double seconds = static_cast<double>(*m.appInfo->elapsedTime) / 1e6;
        double rate = 8.0 * static_cast<double>(*m.appInfo->numBytes) /
                      static_cast<double>(*m.appInfo->elapsedTime);
        auto& series = kind == Ndt7TestKind::download ? download : upload;
        series.all.push_back(rate);
        if (auto sample = speedCheckSample(origin, m))
            series.counted.push_back(*sample);
        if (quiet_)
            return;
        // On a terminal the line is rewritten in place; elsewhere each sample gets a line.
        auto line = fmt::format("  {:>8} {:6.2f} s {:10.1f} Mbit/s", rawValue(kind), seconds, rate);
        if (tty_)
            fmt::print("\r{} ", line);
        else
            fmt::print("{}\n", line);
        std::fflush(stdout);
    }

    Series download;
    Series upload;

  private:
    bool quiet_;
    bool tty_;
};

int runSpeed(const SpeedOptions& options) {
    if (!applyCommonOptions(options.common))
        return 2;
    Ndt7Settings settings;
    const Deployment deployment = Deployment::current();
    settings.locateUrl = options.locate.empty() ? deployment.speedTestLocateUrl : options.locate;
    settings.caBundle = deployment.caBundle;
    settings.scheme = options.plain ? Ndt7Scheme::ws : Ndt7Scheme::wss;
    settings.uploadDuration =
        std::chrono::milliseconds(static_cast<long>(options.uploadSeconds * 1000));
    if (!options.server.empty()) {
        std::string base = options.server;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        settings.server = Ndt7Target{"", base + "/ndt/v7/download", base + "/ndt/v7/upload"};
    }
    const bool download = !options.uploadOnly;
    const bool upload = !options.downloadOnly;

    LivePrinter printer(options.json);
    std::promise<std::optional<Ndt7Error>> done;
    std::unique_ptr<Ndt7Client> test;
    MainQueue::sync([&] {
        test = std::make_unique<Ndt7Client>(settings);
        test->setDelegate(&printer);
        test->startTest(download, upload,
                        [&done](std::optional<Ndt7Error> error) { done.set_value(error); });
    });
    auto error = done.get_future().get();
    MainQueue::sync([&] { test.reset(); });

    if (options.json) {
        nlohmann::json out;
        if (download)
            out["download"] = printer.download.toJson();
        if (upload)
            out["upload"] = printer.upload.toJson();
        out["error"] = error ? nlohmann::json(error->localizedDescription) : nlohmann::json();
        fmt::print("{}\n", out.dump());
        return error ? 1 : 0;
    }
    if (error) {
        fmt::print(stderr, "halvane speed: {}\n", error->localizedDescription);
        return 1;
    }
    auto summary = [](const char* name, const Series& s) {
        if (s.counted.empty()) {
            fmt::print("{:<9} no sample from the first second on\n", std::string(name) + ":");
            return;
        }
        fmt::print("{:<9} {:.1f} Mbit/s (mean of {} samples; with the first second {:.1f})\n",
                   std::string(name) + ":", Series::mean(s.counted), s.counted.size(),
                   Series::mean(s.all));
    };
    if (download)
        summary("download", printer.download);
    if (upload)
        summary("upload", printer.upload);
    return 0;
}

CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static SpeedOptions options;
    auto* command = app.add_subcommand("speed", "ndt7 download and upload speed test");
    addCommonOptions(*command, options.common);
    command->add_option("--locate", options.locate,
                        "Locate API v2 base URL (default: the deployment's speedTestLocateUrl)");
    command->add_option("--server", options.server,
                        "test this ndt7 server (ws://HOST:PORT or wss://HOST:PORT) without Locate");
    command->add_flag("--plain", options.plain,
                      "use the ws:// URLs Locate offers instead of wss://");
    auto* down = command->add_flag("--download-only", options.downloadOnly, "skip the upload");
    command->add_flag("--upload-only", options.uploadOnly, "skip the download")->excludes(down);
    command->add_option("--upload-seconds", options.uploadSeconds, "how long to upload")
        ->check(CLI::Range(1.0, 15.0));
    command->add_flag("--json", options.json, "print one JSON line with the means instead");
    command->callback([&exitStatus] { exitStatus = runSpeed(options); });
});

}  // namespace
}  // namespace halvane::cli
