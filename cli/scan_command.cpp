// `halvane scan`: a whole scan as an application runs it, with a live progress line on standard
// error, the scan's log lines, and at the end the report URL and a summary of the analysis.
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <variant>

#include "cli/command.hpp"
#include "cli/fixed_location_provider.hpp"
#include "cli/scan_options.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/sdk/halvane_manager.hpp"

namespace halvane::cli {
namespace {

struct ScanCommandOptions {
    CommonOptions common;
    std::string env = "production";
    std::string apiKey;
    std::string requestKey;
    std::string out;
    std::string location;
    CLI::Option* apiKeyOption = nullptr;
    CLI::Option* requestKeyOption = nullptr;
};

// What the scan tells us, kept for the command's own thread, which does all the printing: the
// library calls from its main queue and logs from any thread.
class ScanListener : public HalvaneDelegate {
  public:
    // A step start, with the progress and the time at that moment.
    struct Step {
        std::string text;
        float percent = 0;
        std::chrono::steady_clock::time_point at;
    };
    struct Log {
        std::string text;
    };
    struct Console {
        std::string text;
    };
    using Event = std::variant<Step, Log, Console>;

    struct Result {
        bool started = false;
        float percent = 0;
        bool canceled = false;
        bool skipped = false;
        bool attempted = false;  // a submission was sent and its attempt is over
        std::optional<std::string> reportUrl;
        std::optional<HLVReportPayload> payload;
        std::optional<HalvaneError> failure;
        std::string failureResponse;
        std::optional<std::string> submittedBody;
    };

    void scanStarted() override {
        update([](Result& r) { r.started = true; });
    }
    void scanFinished(const std::string& reportUrl) override {
        update([&](Result& r) { r.reportUrl = reportUrl; });
    }
    void scanFinished(const std::string& reportUrl,
                      const std::optional<HLVReportPayload>& payload) override {
        update([&](Result& r) {
            r.reportUrl = reportUrl;
            r.payload = payload;
        });
    }
    void nextScanStarted(const std::string& value) override {
        std::lock_guard lock(mutex_);
        events_.push_back(Step{value, result_.percent, std::chrono::steady_clock::now()});
    }
    void scanProgress(float value) override {
        update([&](Result& r) { r.percent = value; });
    }
    void scanServiceFailed(const std::string& type, const HalvaneError& error) override {
        push(Console{"halvane: " + type + ": " + error.localizedDescription});
    }
    void scanFailed(const HalvaneError& error, const std::string& response) override {
        update([&](Result& r) {
            r.failure = error;
            r.failureResponse = response;
        });
    }
    void scanCanceled() override {
        update([](Result& r) { r.canceled = true; });
    }
    void serviceTriggered(const std::string& log) override {
        if (log.rfind("Submission skipped", 0) == 0)
            update([](Result& r) { r.skipped = true; });
        push(Log{log});
    }
    void getRequestData(const std::optional<HttpRequest>& request,
                        const std::optional<HttpResponse>&,
                        const std::optional<HalvaneError>&) override {
        update([&](Result& r) {
            r.attempted = true;
            if (request)
                r.submittedBody = request->body;
        });
    }

    void console(std::string_view text) { push(Console{std::string(text)}); }

    std::deque<Event> takeEvents() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    Result result() const {
        std::lock_guard lock(mutex_);
        return result_;
    }
    bool over() const {
        std::lock_guard lock(mutex_);
        return result_.canceled || result_.skipped || result_.attempted;
    }

  private:
    template <class F>
    void update(F f) {
        std::lock_guard lock(mutex_);
        f(result_);
    }
    void push(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::deque<Event> events_;
    Result result_;
};

// Prints the events in order; on a terminal the progress line stays at the bottom of standard
// error and is redrawn in place, elsewhere each step start is one plain line.
class ScanPrinter {
  public:
    explicit ScanPrinter(std::chrono::steady_clock::time_point began)
        : live_(isatty(STDERR_FILENO) == 1), began_(began) {}

    // The events so far, then (on a terminal) the progress line as it stands now.
    void print(const std::deque<ScanListener::Event>& events, float percent) {
        for (const auto& event : events) {
            if (const auto* step = std::get_if<ScanListener::Step>(&event)) {
                label_ = stepLabel(step->text);
                if (!live_) {
                    std::fprintf(stderr, "%s\n",
                                 progressLine(label_, step->percent, since(step->at)).c_str());
                }
            } else if (const auto* line = std::get_if<ScanListener::Log>(&event)) {
                clear();
                std::fprintf(stdout, "%s\n", line->text.c_str());
                std::fflush(stdout);
            } else if (const auto* text = std::get_if<ScanListener::Console>(&event)) {
                clear();
                std::fprintf(stderr, "%s\n", text->text.c_str());
            }
        }
        if (live_) {
            std::string shown =
                progressLine(label_, percent, since(std::chrono::steady_clock::now()));
            if (!drawn_ || shown != shown_) {
                std::fprintf(stderr, "\r\033[K%s", shown.c_str());
                shown_ = std::move(shown);
                drawn_ = true;
            }
        }
        std::fflush(stderr);
    }

    void clear() {
        if (drawn_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            drawn_ = false;
        }
    }

  private:
    std::chrono::seconds since(std::chrono::steady_clock::time_point at) const {
        return std::chrono::duration_cast<std::chrono::seconds>(at - began_);
    }

    bool live_;
    std::chrono::steady_clock::time_point began_;
    bool drawn_ = false;
    std::string shown_;
    std::string label_ = "Starting";
};

bool writeFile(const std::string& path, const std::string& body) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(body.data(), static_cast<std::streamsize>(body.size()));
    file.close();
    return static_cast<bool>(file);
}

int runScan(const ScanCommandOptions& options) {
    // Signals are taken synchronously by this thread (sigtimedwait below), never by a handler:
    // cancel() takes locks and waits for the main queue, which no handler may do. Block them
    // before the library starts its threads so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (!applyCommonOptions(options.common))
        return static_cast<int>(ScanExit::badOptions);
    auto environment = parseEnvironment(options.env);
    if (!environment) {
        fmt::print(stderr, "halvane: {}\n", environment.error());
        return static_cast<int>(ScanExit::badOptions);
    }
    std::shared_ptr<LocationProvider> locationProvider;
    if (!options.location.empty()) {
        auto location = parseLocation(options.location);
        if (!location) {
            fmt::print(stderr, "halvane: {}\n", location.error());
            return static_cast<int>(ScanExit::badOptions);
        }
        locationProvider = std::make_shared<FixedLocationProvider>(*location);
    }
    // Traceroutes, quality pings and the LAN sweep need ICMP: without it the scan would submit a
    // report that says nothing of them.
    if (!icmpSocketAvailable("scan", AF_INET))
        return static_cast<int>(ScanExit::badOptions);
    HalvaneConfiguration configuration(
        options.apiKeyOption->count() > 0 ? std::optional(options.apiKey) : std::nullopt,
        options.requestKeyOption->count() > 0 ? std::optional(options.requestKey) : std::nullopt,
        *environment);

    auto listener = std::make_shared<ScanListener>();
    // The library's console lines go to standard error, between redraws of the progress line,
    // so that standard output carries the scan's log lines and its result only.
    auto previousSink = log::setSink([listener](log::Channel channel, std::string_view text) {
        switch (channel) {
            case log::Channel::standardOutput:
                listener->console(text);
                break;
            case log::Channel::debugOutput:
                if (std::getenv("HALVANE_DEBUG") != nullptr)
                    listener->console(text);
                break;
            case log::Channel::systemLog:
                syslog(LOG_INFO, "%.*s", static_cast<int>(text.size()), text.data());
                break;
        }
    });

    ScanPrinter printer(std::chrono::steady_clock::now());
    std::optional<int> caught;
    {
        ScanServices services = ScanServices::standard(Deployment::current());
        services.locationProvider = locationProvider;
        HalvaneManager manager(configuration, std::move(services));
        manager.setDelegate(listener.get());
        manager.start();
        while (true) {
            timespec wait{0, 100'000'000};
            int signal = sigtimedwait(&signals, nullptr, &wait);
            if (signal > 0 && !caught) {
                caught = signal;
                manager.cancel();
            }
            printer.print(listener->takeEvents(), listener->result().percent);
            if (caught || listener->over())
                break;
        }
        manager.setDelegate(nullptr);
    }
    log::setSink(previousSink);
    printer.print(listener->takeEvents(), listener->result().percent);
    printer.clear();

    ScanListener::Result result = listener->result();
    ScanOutcome outcome;
    outcome.signal = caught;
    outcome.skipped = result.skipped;
    if (caught) {
        fmt::print(stderr, "halvane: interrupted; the scan was cancelled\n");
    } else if (result.reportUrl && !result.reportUrl->empty()) {
        outcome.reportUrl = result.reportUrl;
        fmt::print("Report: {}\n", *result.reportUrl);
        for (const auto& line : payloadSummary(result.payload))
            fmt::print("  {}\n", line);
    } else if (result.failure) {
        fmt::print(stderr, "halvane: the submission failed: {}\n",
                   result.failure->localizedDescription);
        if (!result.failureResponse.empty())
            fmt::print(stderr, "halvane: the backend answered: {}\n", result.failureResponse);
    } else if (!result.skipped) {
        fmt::print(stderr, "halvane: the backend gave no report URL\n");
    }
    std::fflush(stdout);
    if (!options.out.empty() && result.submittedBody) {
        if (!writeFile(options.out, *result.submittedBody)) {
            fmt::print(stderr, "halvane: cannot write {}\n", options.out);
            outcome.outFileFailed = true;
        }
    }
    return exitStatus(outcome);
}

CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static ScanCommandOptions options;
    auto* cmd = app.add_subcommand(
        "scan", "Run a whole scan, submit it to the backend and show the report URL");
    cmd->add_option("--env", options.env,
                    "backend: staging, production, testing or a base URL (default production)");
    options.apiKeyOption = cmd->add_option("--api-key", options.apiKey, "the backend's API key");
    options.requestKeyOption =
        cmd->add_option("--request-key", options.requestKey, "the customer key of the report");
    addCommonOptions(*cmd, options.common);
    cmd->add_option("--out", options.out, "write the submitted record (JSON) to FILE");
    cmd->add_option("--location", options.location,
                    "a fixed position LAT,LON[,COUNTRY,REGION]; without it, no location");
    cmd->footer(scanExitHelp);
    cmd->callback([&exitStatus] { exitStatus = runScan(options); });
});

}  // namespace
}  // namespace halvane::cli
