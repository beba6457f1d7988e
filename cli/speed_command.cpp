// `halvane speed`: an ndt7 download and upload with live rates, then the means the speed check
// would report.
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "analysis/responsiveness.hpp"
#include "cli/command.hpp"
#include "halvane/device/gateway_latency.hpp"
#include "halvane/device/ndt7_client.hpp"
#include "halvane/device/ndt7_latency.hpp"
#include "halvane/device/speed_check.hpp"
#include "halvane/platform/icmp_socket.hpp"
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
// keeps them) and, for comparison, every sample; and the last cumulative figures, which are
// ndt7's own result for the direction.
struct Series {
    std::vector<double> counted;
    std::vector<double> all;
    std::int64_t bytes = 0;
    std::int64_t elapsedUs = 0;

    std::optional<double> finalMbps() const {
        if (elapsedUs <= 0)
            return std::nullopt;
        return std::round(80.0 * static_cast<double>(bytes) / static_cast<double>(elapsedUs)) /
               10.0;
    }

    static double mean(const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    }
    nlohmann::json toJson() const {
        nlohmann::json j;
        auto mbps = finalMbps();
        j["mbps"] = mbps ? nlohmann::json(*mbps) : nlohmann::json();
        j["bytes"] = elapsedUs > 0 ? nlohmann::json(bytes) : nlohmann::json();
        j["seconds"] =
            elapsedUs > 0 ? nlohmann::json(static_cast<double>(elapsedUs) / 1e6) : nlohmann::json();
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
        if (gateway)
            gateway->mark(kind, running);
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
        latency.add(origin, kind, m);
        if (origin != Ndt7Origin::client || !m.appInfo || !m.appInfo->elapsedTime ||
            !m.appInfo->numBytes || *m.appInfo->elapsedTime <= 0)
            return;
        double seconds = static_cast<double>(*m.appInfo->elapsedTime) / 1e6;
        double rate = 8.0 * static_cast<double>(*m.appInfo->numBytes) /
                      static_cast<double>(*m.appInfo->elapsedTime);
        auto& series = kind == Ndt7TestKind::download ? download : upload;
        series.all.push_back(rate);
        series.bytes = *m.appInfo->numBytes;
        series.elapsedUs = *m.appInfo->elapsedTime;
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
    Ndt7LatencyRecorder latency;
    // The router's round trip beside the test; none without a default gateway.
    std::unique_ptr<GatewayLatencyProbe> gateway;

  private:
    bool quiet_;
    bool tty_;
};

// --server: a whole ndt7 URL, "wss://host/ndt/v7/download?access_token=...", whose upload URL is
// the same with "upload"; or only "ws(s)://HOST:PORT", to which the standard paths are added.
Expected<Ndt7Target, std::string> serverTarget(const std::string& text) {
    const auto scheme = text.find("://");
    if (scheme == std::string::npos ||
        (text.compare(0, scheme, "ws") != 0 && text.compare(0, scheme, "wss") != 0)) {
        return unexpected("expected a ws:// or wss:// URL, not \"" + text + "\"");
    }
    constexpr std::string_view download = "/ndt/v7/download";
    if (auto at = text.find(download); at != std::string::npos) {
        std::string upload = text;
        upload.replace(at, download.size(), "/ndt/v7/upload");
        return Ndt7Target{"", text, upload};
    }
    std::string base = text;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return Ndt7Target{"", base + "/ndt/v7/download", base + "/ndt/v7/upload"};
}

nlohmann::json latencyJson(const Ndt7LatencyRecorder& latency) {
    auto number = [](const std::optional<double>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json();
    };
    auto download = latency.download();
    auto upload = latency.upload();
    nlohmann::json j;
    j["idle_ms"] = number(latency.idleMs());
    j["download_ms"] = number(download ? std::optional<double>(download->medianMs) : std::nullopt);
    j["download_p90_ms"] = number(download ? std::optional<double>(download->p90Ms) : std::nullopt);
    j["download_samples"] = download ? download->samples : 0;
    j["upload_ms"] = number(upload ? std::optional<double>(upload->medianMs) : std::nullopt);
    j["upload_p90_ms"] = number(upload ? std::optional<double>(upload->p90Ms) : std::nullopt);
    j["upload_samples"] = upload ? upload->samples : 0;
    return j;
}

nlohmann::json gatewayJson(const GatewayLatency& g) {
    auto number = [](const std::optional<double>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json();
    };
    auto median = [](const std::optional<LatencySummary>& s) {
        return s ? std::optional<double>(s->medianMs) : std::nullopt;
    };
    nlohmann::json j;
    j["idle_ms"] = number(g.idleMs);
    j["download_ms"] = number(median(g.download));
    j["upload_ms"] = number(median(g.upload));
    return j;
}

// What the analysis would make of these figures: the grade and where the queue is.
std::optional<HLVResponsiveness> responsivenessOf(const Ndt7LatencyRecorder& latency,
                                                  const GatewayLatency& gateway) {
    Report record;
    record.latencyIdleMs = latency.idleMs();
    if (auto d = latency.download())
        record.latencyDownloadMedianMs = d->medianMs;
    if (auto u = latency.upload())
        record.latencyUploadMedianMs = u->medianMs;
    record.gatewayLatencyIdleMs = gateway.idleMs;
    if (gateway.download)
        record.gatewayLatencyDownloadMedianMs = gateway.download->medianMs;
    if (gateway.upload)
        record.gatewayLatencyUploadMedianMs = gateway.upload->medianMs;
    return analysis::responsiveness(record);
}

bool looksLikeTls(const std::string& text) {
    for (const char* word : {"SSL", "TLS", "certificate", "Certificate", "handshake"}) {
        if (text.find(word) != std::string::npos)
            return true;
    }
    return false;
}

int runSpeed(const SpeedOptions& options) {
    if (!applyCommonOptions("speed", options.common))
        return exitUsage;
    Ndt7Settings settings;
    const Deployment deployment = Deployment::current();
    settings.locateUrl = options.locate.empty() ? deployment.speedTestLocateUrl : options.locate;
    settings.caBundle = deployment.caBundle;
    settings.scheme = options.plain ? Ndt7Scheme::ws : Ndt7Scheme::wss;
    settings.uploadDuration =
        std::chrono::milliseconds(static_cast<long>(options.uploadSeconds * 1000));
    if (!options.server.empty()) {
        auto target = serverTarget(options.server);
        if (!target) {
            fmt::print(stderr, "halvane speed: --server: {}\n", target.error());
            return exitUsage;
        }
        settings.server = *target;
    }
    const bool download = !options.uploadOnly;
    const bool upload = !options.downloadOnly;

    LivePrinter printer(options.json);
    std::promise<std::optional<Ndt7Error>> done;
    std::unique_ptr<Ndt7Client> test;
    auto startTest = [&] {
        test = std::make_unique<Ndt7Client>(settings);
        test->setDelegate(&printer);
        test->startTest(download, upload,
                        [&done](std::optional<Ndt7Error> error) { done.set_value(error); });
    };
    const auto gatewayAddress = ipv4DefaultGateway();
    MainQueue::sync([&] {
        if (!gatewayAddress) {
            startTest();
            return;
        }
        // Up to a second of idle pings to the router first.
        printer.gateway = std::make_unique<GatewayLatencyProbe>(*gatewayAddress);
        printer.gateway->start(startTest);
    });
    auto error = done.get_future().get();
    GatewayLatency gateway;
    // Why a figure of the router's is missing.
    std::string gatewayMissing = "no default gateway";
    MainQueue::sync([&] {
        test.reset();
        if (!printer.gateway)
            return;
        gateway = printer.gateway->finish();
        const auto& failure = printer.gateway->failure();
        if (failure && failure->domain == Error::kPOSIXErrorDomain)
            gatewayMissing = describeIcmpOpenFailure(failure->errorCode());
        else
            gatewayMissing = "no echo reply from " + *gatewayAddress;
        printer.gateway.reset();
    });
    const auto responsiveness = responsivenessOf(printer.latency, gateway);

    if (options.json) {
        nlohmann::json out;
        if (download)
            out["download"] = printer.download.toJson();
        if (upload)
            out["upload"] = printer.upload.toJson();
        out["latency"] = latencyJson(printer.latency);
        out["gateway"] = gatewayAddress ? nlohmann::json(*gatewayAddress) : nlohmann::json();
        out["gateway_latency"] = gatewayJson(gateway);
        auto text = [](const std::optional<std::string>& v) {
            return v ? nlohmann::json(*v) : nlohmann::json();
        };
        out["bufferbloat_grade"] =
            text(responsiveness ? responsiveness->bufferbloatGrade : std::nullopt);
        out["bufferbloat_location"] =
            text(responsiveness ? responsiveness->bufferbloatLocation : std::nullopt);
        out["error"] = error ? nlohmann::json(error->localizedDescription) : nlohmann::json();
        fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return error ? exitNothingFound : exitSuccess;
    }
    if (error) {
        fmt::print(stderr, "halvane speed: {}{}\n", error->localizedDescription,
                   looksLikeTls(error->localizedDescription)
                       ? " (a server with its own CA: add that CA to the deployment's caBundle; "
                         "or test without TLS with --plain)"
                       : "");
        return exitNothingFound;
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
    auto idle = printer.latency.idleMs();
    auto latencyLine = [&idle](const std::optional<LatencySummary>& loaded) {
        if (!loaded) {
            fmt::print("  latency: not measured (the server sent no TCP figures)\n");
            return;
        }
        fmt::print("  latency: {:.1f} ms median, {:.1f} ms p90 under load ({} samples){}\n",
                   loaded->medianMs, loaded->p90Ms, loaded->samples,
                   idle ? fmt::format("; idle {:.1f} ms, +{:.1f} ms", *idle,
                                      std::max(0.0, loaded->medianMs - *idle))
                        : std::string());
    };
    auto gatewayLine = [&](const std::optional<LatencySummary>& loaded) {
        if (!loaded) {
            fmt::print("  router:  not measured ({})\n", gatewayMissing);
            return;
        }
        fmt::print("  router:  {:.1f} ms median, {:.1f} ms p90 under load ({} samples){}\n",
                   loaded->medianMs, loaded->p90Ms, loaded->samples,
                   gateway.idleMs ? fmt::format("; idle {:.1f} ms, +{:.1f} ms", *gateway.idleMs,
                                                std::max(0.0, loaded->medianMs - *gateway.idleMs))
                                  : std::string());
    };
    if (download) {
        summary("download", printer.download);
        latencyLine(printer.latency.download());
        gatewayLine(gateway.download);
    }
    if (upload) {
        summary("upload", printer.upload);
        latencyLine(printer.latency.upload());
        gatewayLine(gateway.upload);
    }
    if (responsiveness && responsiveness->bufferbloatGrade)
        fmt::print("bufferbloat grade: {}\n", *responsiveness->bufferbloatGrade);
    if (responsiveness && responsiveness->bufferbloatLocation)
        fmt::print("bufferbloat location: {}\n", *responsiveness->bufferbloatLocation);
    return 0;
}

CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static SpeedOptions options;
    auto* command = app.add_subcommand("speed", "ndt7 download and upload speed test");
    // The test's connections are not bound to an interface: no --interface.
    addCommonOptions(*command, options.common, false);
    command->add_option("--locate", options.locate,
                        "Locate API v2 base URL (default: the deployment's speedTestLocateUrl)");
    command->add_option("--server", options.server,
                        "test this ndt7 server without Locate: its download URL (with an "
                        "access_token query if it wants one), or ws(s)://HOST:PORT");
    command->add_flag("--plain", options.plain,
                      "use the ws:// URLs Locate offers instead of wss://");
    auto* down = command->add_flag("--download-only", options.downloadOnly, "skip the upload");
    command->add_flag("--upload-only", options.uploadOnly, "skip the download")->excludes(down);
    command
        ->add_option("--upload-seconds", options.uploadSeconds,
                     "how long to upload, in seconds (default 10)")
        ->check(CLI::Range(1.0, 15.0));
    command->add_flag(
        "--json", options.json,
        "print one JSON document instead: download and upload (mbps, bytes, seconds, samples, "
        "means), latency, gateway, gateway_latency (the router's round trip: idle_ms, "
        "download_ms, upload_ms), bufferbloat_grade, bufferbloat_location, error");
    addExamples(*command,
                "  halvane speed\n"
                "  halvane speed --server 'wss://ndt.example/ndt/v7/download?access_token=T' "
                "--json");
    command->callback([&exitStatus] { exitStatus = runSpeed(options); });
});

}  // namespace
}  // namespace halvane::cli
