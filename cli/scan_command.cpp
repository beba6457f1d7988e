// `halvane scan`: a whole scan as an application runs it: a live progress line on standard error,
// one short result per step, and at the end a summary of the analysis. With no backend (no
// --env) the record is analysed here and kept with a report page that opens from disk; with one,
// the key is tried first and the report URL is shown. The library's log lines, the raw record
// and the backend's answer only with --verbose.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <variant>

#include "analysis/analyse.hpp"
#include "analysis/record_input.hpp"
#include "cli/command.hpp"
#include "cli/fixed_location_provider.hpp"
#include "cli/private_file.hpp"
#include "cli/report_page.hpp"
#include "cli/scan_options.hpp"
#include "cli/terminal_text.hpp"
#include "halvane/base/regular_file.hpp"
#include "halvane/base/text.hpp"
#include "halvane/clients/http_client.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/halvane_manager.hpp"

namespace halvane::cli {
namespace {

struct ScanCommandOptions {
    CommonOptions common;
    std::string env;  // empty: no backend
    std::string apiKey;
    std::string apiKeyFile;
    std::string requestKey;
    std::string out;
    std::string report;
    bool keepGoing = false;
    std::string location;
    std::string viewer;
    int verbose = 0;  // -v: log lines, record, answer; -vv: also the library's debug output
    CLI::Option* apiKeyOption = nullptr;
    CLI::Option* apiKeyFileOption = nullptr;
    CLI::Option* requestKeyOption = nullptr;
};

// What the scan tells us, kept for the command's own thread, which does all the printing: the
// library calls from its main queue and logs from any thread.
class ScanListener : public HalvaneDelegate {
  public:
    ScanListener() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ScanListener() override {
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }
    ScanListener(const ScanListener&) = delete;
    ScanListener& operator=(const ScanListener&) = delete;

    // A step start, with the progress and the time at that moment.
    struct Step {
        std::string text;
        float percent = 0;
        std::chrono::steady_clock::time_point at;
    };
    struct Log {
        std::string text;
    };
    // The library's console channels: shown with --verbose only.
    struct Console {
        std::string text;
    };
    // Always shown, on standard error.
    struct Failure {
        std::string text;
    };
    // What a finished step found, "devices: 6".
    struct StepDone {
        std::string text;
    };
    struct Submitting {
        std::chrono::steady_clock::time_point at;
    };
    using Event = std::variant<Step, Log, Console, Failure, StepDone, Submitting>;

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
        std::optional<std::string> unsubmittedBody;  // the record when the submission was skipped
        std::optional<std::string> recordedBody;     // no backend: the finished scan's record
        long statusCode = 0;                         // of the backend's answer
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
        {
            std::lock_guard lock(mutex_);
            events_.push_back(Step{value, result_.percent, std::chrono::steady_clock::now()});
        }
        wake();
    }
    void scanProgress(float value) override {
        update([&](Result& r) { r.percent = value; });
    }
    void scanServiceFailed(const std::string& type, const HalvaneError& error) override {
        push(Failure{"halvane scan: " + type + ": " + error.localizedDescription});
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
    void scanRecorded(const Report& record) override {
        std::string body = record.encode();
        update([&](Result& r) { r.recordedBody = std::move(body); });
    }
    // The manager whose record the step results are read from (main queue).
    const HalvaneManager* manager = nullptr;

    // On the main queue, where the record is built: the step's result is read from it here.
    void serviceTriggered(const std::string& log) override {
        push(Log{log});
        if (manager == nullptr)
            return;
        if (log.rfind("Submission skipped", 0) == 0) {
            std::string record = manager->record().encode();
            update([&](Result& r) {
                r.skipped = true;
                r.unsubmittedBody = std::move(record);
            });
        } else if (log == "Submitting results") {
            push(Submitting{std::chrono::steady_clock::now()});
        } else if (auto end = log.find("\nTest Done\n"); end != std::string::npos) {
            for (ServiceType type : allServiceTypes) {
                if (serviceLabel(type) == std::string_view(log).substr(0, end))
                    push(StepDone{stepResult(type, manager->record())});
            }
        }
    }
    void getRequestData(const std::optional<HttpRequest>& request,
                        const std::optional<HttpResponse>& response,
                        const std::optional<HalvaneError>&) override {
        update([&](Result& r) {
            r.attempted = true;
            if (request)
                r.submittedBody = request->body;
            if (response)
                r.statusCode = response->statusCode;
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
        return result_.canceled || result_.skipped || result_.attempted || result_.recordedBody;
    }
    // Readable once something was recorded since the last drainWakes(); -1 when none could be
    // made (the command then looks every 100 ms).
    int wakeFd() const { return wakeFd_; }
    void drainWakes() const {
        std::uint64_t count = 0;
        if (wakeFd_ >= 0 && read(wakeFd_, &count, sizeof count) < 0)
            return;
    }

  private:
    template <class F>
    void update(F f) {
        {
            std::lock_guard lock(mutex_);
            f(result_);
        }
        wake();
    }
    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        wake();
    }
    void wake() const {
        const std::uint64_t one = 1;
        if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0)
            return;  // the counter is full: a wake-up is pending anyway
    }

    const int wakeFd_;

    mutable std::mutex mutex_;
    std::deque<Event> events_;
    Result result_;
};

// SIGINT and SIGTERM, blocked in every thread, read from a signalfd beside another descriptor, so
// that the command sleeps until either has something. Without a signalfd, sigtimedwait.
class StopSignals {
  public:
    explicit StopSignals(const sigset_t& signals)
        : signals_(signals), fd_(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)) {}
    ~StopSignals() {
        if (fd_ >= 0)
            close(fd_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool pollable() const { return fd_ >= 0; }

    // Waits until a stop signal, `other` being readable (when >= 0) or timeoutMs (-1: none);
    // the signal taken, or 0.
    int wait(int other, int timeoutMs) {
        if (fd_ < 0) {
            timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000L};
            int signal = sigtimedwait(&signals_, nullptr, &wait);
            return signal > 0 ? signal : 0;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {other, POLLIN, 0}};
        if (poll(fds, other >= 0 ? 2 : 1, timeoutMs) <= 0 || (fds[0].revents & POLLIN) == 0)
            return 0;
        signalfd_siginfo info{};
        if (read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return 0;
        return static_cast<int>(info.ssi_signo);
    }

  private:
    sigset_t signals_;
    int fd_;
};

// Prints the events in order; on a terminal the progress line stays at the bottom of standard
// error and is redrawn in place, elsewhere each step start is one plain line.
class ScanPrinter {
  public:
    ScanPrinter(std::chrono::steady_clock::time_point began, bool verbose)
        : live_(isatty(STDERR_FILENO) == 1), verbose_(verbose), began_(began) {}

    bool live() const { return live_; }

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
                if (verbose_)
                    out(line->text, true);
            } else if (const auto* text = std::get_if<ScanListener::Console>(&event)) {
                if (verbose_)
                    err(text->text, true);
            } else if (const auto* failure = std::get_if<ScanListener::Failure>(&event)) {
                err(failure->text);
            } else if (const auto* done = std::get_if<ScanListener::StepDone>(&event)) {
                out("  " + done->text);
            } else if (const auto* submitting = std::get_if<ScanListener::Submitting>(&event)) {
                submittingSince_ = submitting->at;
                if (!live_)
                    err("Submitting the report (at most 60 s)");
            }
        }
        if (live_) {
            const auto now = std::chrono::steady_clock::now();
            std::string shown =
                submittingSince_
                    ? submittingLine(
                          std::chrono::duration_cast<std::chrono::seconds>(now - *submittingSince_),
                          std::chrono::seconds(60))
                    : progressLine(label_, percent, since(now));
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
    // Step results and log lines carry names from the LAN (SSIDs, device names); a log entry of
    // the library may span lines of its own.
    static std::string shown(const std::string& text, bool logEntry) {
        return logEntry ? terminalLines(text) : terminalText(text);
    }
    void out(const std::string& text, bool logEntry = false) {
        clear();
        std::fprintf(stdout, "%s\n", shown(text, logEntry).c_str());
        std::fflush(stdout);
    }
    void err(const std::string& text, bool logEntry = false) {
        clear();
        std::fprintf(stderr, "%s\n", shown(text, logEntry).c_str());
    }
    std::chrono::seconds since(std::chrono::steady_clock::time_point at) const {
        return std::chrono::duration_cast<std::chrono::seconds>(at - began_);
    }

    bool live_;
    bool verbose_;
    std::chrono::steady_clock::time_point began_;
    bool drawn_ = false;
    std::string shown_;
    std::string label_ = "Starting";
    std::optional<std::chrono::steady_clock::time_point> submittingSince_;
};

int badOptions(const std::string& message) {
    fmt::print(stderr, "halvane scan: {}\n", message);
    return static_cast<int>(ScanExit::badOptions);
}

// The API key from --api-key, --api-key-file or HALVANE_API_KEY (in that order); a file or the
// environment keeps it out of process lists.
Expected<std::string, std::string> apiKeyOf(const ScanCommandOptions& options) {
    const bool given = options.apiKeyOption->count() > 0;
    const bool fromFile = options.apiKeyFileOption->count() > 0;
    if (given && fromFile)
        return unexpected(std::string("give --api-key or --api-key-file, not both"));
    if (given)
        return options.apiKey;
    if (fromFile) {
        auto text = readRegularFile(options.apiKeyFile, 64 * 1024);
        if (!text)
            return unexpected("--api-key-file " + options.apiKeyFile + ": " + text.error());
        return std::string(trimAsciiWhitespace(*text));
    }
    const char* variable = std::getenv("HALVANE_API_KEY");
    return std::string(variable != nullptr ? variable : "");
}

// What the backend said to the one authenticated request made before the scan.
struct BackendCheck {
    long status = 0;    // 0: no answer
    std::string error;  // why there was none
};

// The quality step's DNS-configuration request, made first: a wrong key or a backend that is
// not there ends the command before a minute and a half of measuring is lost.
BackendCheck checkBackend(const std::string& apiBase, const std::string& apiKey, StopSignals& stops,
                          std::optional<int>& caught) {
    auto done = std::make_shared<std::promise<BackendCheck>>();
    auto answer = done->get_future();
    HttpSession session(std::chrono::seconds(5), Deployment::current().caBundle);
    HttpRequest request;
    request.url = apiBase + "/scan_configs/dns_config";
    request.headers = {{"api-key", apiKey}, {"Accept", "application/json"}};
    session.request(request, [done](HttpResult result) {
        BackendCheck check;
        if (result.response)
            check.status = result.response->statusCode;
        if (result.error && !result.response)
            check.error = result.error->message;
        done->set_value(std::move(check));
    });
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (int signal = stops.wait(-1, 100); signal > 0) {
            caught = signal;
            session.cancelAllRequests();
            return {0, "interrupted"};
        }
    }
    return answer.get();
}

// No backend: the record is analysed here, by the same rules as the server's, and kept with
// its report page. False when a file could not be written (said on standard error).
bool keepLocally(const ScanCommandOptions& options, const std::string& record,
                 std::chrono::system_clock::time_point startedAt) {
    const std::string recordPath = options.out.empty() ? recordFileName(startedAt) : options.out;
    const std::string reportPath =
        options.report.empty() ? reportFileName(startedAt) : options.report;
    std::optional<HLVReportPayload> payload;
    if (auto decoded = analysis::decodeRecord(record))
        payload = analysis::analyse(*decoded);
    bool written = true;
    const auto recordProblem = writePrivateFile(recordPath, record);
    if (recordProblem) {
        fmt::print(stderr, "halvane scan: cannot write the record to {}: {}\n", recordPath,
                   *recordProblem);
        written = false;
    }
    if (!payload) {
        fmt::print(stderr, "halvane scan: the record could not be analysed\n");
        return false;
    }
    for (const auto& line : payloadSummary(payload))
        fmt::print("  {}\n", line);
    if (auto why = writeReportPage(reportPath, payload->toJson().dump(), record)) {
        fmt::print(stderr, "halvane scan: cannot write the report page to {}: {}\n", reportPath,
                   *why);
        written = false;
    } else {
        fmt::print("Report: {} (open it in a browser; nothing was sent anywhere)\n", reportPath);
    }
    if (!recordProblem)
        fmt::print("Record: {} (halvane analyse {})\n", recordPath, recordPath);
    std::fflush(stdout);
    return written;
}

// The environment --env and --viewer name; none without --env.
Expected<Environment, std::string> environmentOf(const ScanCommandOptions& options) {
    auto environment = options.env.empty() ? Expected<Environment, std::string>(Environment::none())
                                           : parseEnvironment(options.env);
    if (!environment || options.viewer.empty())
        return environment;
    if (environment->kind() != Environment::Kind::custom)
        return unexpected(std::string("--viewer needs a backend URL in --env"));
    auto viewer = parseEnvironment(options.viewer);
    if (!viewer || viewer->kind() != Environment::Kind::custom)
        return unexpected("--viewer: expected an http(s) URL, not \"" + options.viewer + "\"");
    return Environment::custom(environment->baseUrl(), options.viewer);
}

// The API key a backend needs; none without one (and then none may be given).
Expected<std::string, std::string> scanApiKey(const ScanCommandOptions& options, bool local) {
    if (local) {
        if (options.apiKeyOption->count() > 0 || options.apiKeyFileOption->count() > 0)
            return unexpected(
                std::string("an API key needs a backend: give --env URL, or leave the key out "
                            "to keep the record and the report here"));
        return std::string();
    }
    auto key = apiKeyOf(options);
    if (key && key->empty())
        return unexpected(std::string(
            "--env needs an API key: --api-key KEY, --api-key-file FILE or HALVANE_API_KEY"));
    return key;
}

// What the checked options give the scan.
struct ScanSetup {
    Environment environment;
    std::string apiKey;
    std::shared_ptr<LocationProvider> locationProvider;
};

// Everything that can be checked before the first step: a failure is one line and its status.
Expected<ScanSetup, int> checkScanOptions(const ScanCommandOptions& options) {
    ScanSetup setup;
    const bool local = options.env.empty();
    auto environment = environmentOf(options);
    if (!environment)
        return unexpected(badOptions(environment.error()));
    setup.environment = *environment;
    if (!options.location.empty()) {
        auto location = parseLocation(options.location);
        if (!location)
            return unexpected(badOptions(location.error()));
        setup.locationProvider = std::make_shared<FixedLocationProvider>(*location);
    }
    if (!applyCommonOptions("scan", options.common))
        return unexpected(static_cast<int>(ScanExit::badOptions));
    // A named environment is only a name: the deployment says where it is.
    if (!local && environment->kind() != Environment::Kind::custom &&
        backendUrl(*environment).empty()) {
        return unexpected(badOptions("--env " + options.env + ": no backend URL for \"" +
                                     options.env +
                                     "\"; name one in a deployment file (\"backend\": {\"" +
                                     options.env + "\": URL}) or give --env URL"));
    }
    auto key = scanApiKey(options, local);
    if (!key)
        return unexpected(badOptions(key.error()));
    setup.apiKey = *key;
    for (const auto& [option, path] :
         {std::pair{"--out", options.out}, {"--report", options.report}}) {
        if (path.empty())
            continue;
        if (auto problem = privateFileProblem(path))
            return unexpected(badOptions(std::string(option) + " " + path + ": " + *problem));
    }
    // Traceroutes, quality pings and the LAN sweep need ICMP: without it the scan would submit a
    // report that says nothing of them.
    if (!icmpSocketAvailable("scan", AF_INET))
        return unexpected(static_cast<int>(ScanExit::badOptions));
    return setup;
}

// With a backend: asks it first. The command's status when it must end here.
std::optional<int> checkBackendFirst(const ScanCommandOptions& options,
                                     const Environment& environment, const std::string& apiKey,
                                     const sigset_t& signals) {
    StopSignals waiter(signals);
    std::optional<int> interrupted;
    BackendCheck check = checkBackend(apiBaseUrl(environment), apiKey, waiter, interrupted);
    if (interrupted) {
        fmt::print(stderr, "halvane scan: interrupted before the scan began\n");
        return 128 + *interrupted;
    }
    if (check.status == 401 || check.status == 403)
        return badOptions(fmt::format("the backend refused the API key (HTTP {})", check.status));
    // Any other answer means the backend is there: whatever ails it, the quality step
    // falls back to the deployment's hosts, and the submission says the rest.
    if (check.status != 0)
        return std::nullopt;
    if (!options.keepGoing) {
        return badOptions(
            fmt::format("the backend {} cannot be reached: {} (--keep-going scans all the same and "
                        "keeps the record)",
                        backendUrl(environment), check.error));
    }
    fmt::print(stderr,
               "halvane scan: the backend {} cannot be reached: {}; scanning all the "
               "same (--keep-going)\n",
               backendUrl(environment), check.error);
    return std::nullopt;
}

// The library's console lines (the raw record and the backend's answer among them) go to
// standard error with --verbose only, between redraws of the progress line; its debug output
// (HTTP exchanges byte for byte) only with -vv or HALVANE_DEBUG. Returns the sink it replaced.
log::Sink setScanLogSink(const std::shared_ptr<ScanListener>& listener, int verbose) {
    const bool console = verbose > 0;
    const bool debug = verbose > 1 || std::getenv("HALVANE_DEBUG") != nullptr;
    return log::setSink([listener, console, debug](log::Channel channel, std::string_view text) {
        switch (channel) {
            case log::Channel::standardOutput:
                if (console)
                    listener->console(text);
                break;
            case log::Channel::debugOutput:
                if (debug)
                    listener->console(text);
                break;
            case log::Channel::systemLog:
                syslog(LOG_INFO, "%.*s", static_cast<int>(text.size()), text.data());
                break;
        }
    });
}

// Runs the scan to its end, printing as it goes; the stop signal that cancelled it, if one did.
std::optional<int> runScanLoop(const HalvaneConfiguration& configuration,
                               std::shared_ptr<LocationProvider> locationProvider,
                               ScanListener& listener, ScanPrinter& printer,
                               const sigset_t& signals) {
    std::optional<int> caught;
    ScanServices services = ScanServices::standard(Deployment::current());
    services.locationProvider = std::move(locationProvider);
    HalvaneManager manager(configuration, std::move(services));
    MainQueue::sync([&] { listener.manager = &manager; });
    manager.setDelegate(&listener);
    manager.start();
    StopSignals stops(signals);
    while (true) {
        // Woken by what the scan records and by Ctrl-C; on a terminal also every 100 ms, for
        // the progress line's clock.
        const bool ticking = printer.live() || listener.wakeFd() < 0 || !stops.pollable();
        int signal = stops.wait(listener.wakeFd(), ticking ? 100 : -1);
        listener.drainWakes();
        if (signal > 0 && !caught) {
            caught = signal;
            manager.cancel();
        }
        printer.print(listener.takeEvents(), listener.result().percent);
        if (caught || listener.over())
            break;
    }
    manager.setDelegate(nullptr);
    MainQueue::sync([&] { listener.manager = nullptr; });
    return caught;
}

// A report the backend made: its address and summary, and the files asked for.
void reportSubmitted(const ScanCommandOptions& options, const ScanListener::Result& result,
                     ScanOutcome& outcome) {
    outcome.reportUrl = result.reportUrl;
    fmt::print("Report: {}\n", *result.reportUrl);
    for (const auto& line : payloadSummary(result.payload))
        fmt::print("  {}\n", terminalText(line));
    std::fflush(stdout);
    if (!options.out.empty() && result.submittedBody) {
        if (auto why = writePrivateFile(options.out, *result.submittedBody)) {
            fmt::print(stderr, "halvane scan: cannot write {}: {}\n", options.out, *why);
            outcome.outFileFailed = true;
        }
    }
    if (!options.report.empty() && result.submittedBody && result.payload) {
        if (auto why = writeReportPage(options.report, result.payload->toJson().dump(),
                                       *result.submittedBody)) {
            fmt::print(stderr, "halvane scan: cannot write {}: {}\n", options.report, *why);
            outcome.outFileFailed = true;
        } else {
            fmt::print("Report page: {}\n", options.report);
        }
    }
}

// No report: why, and the record kept in a file.
void reportNotMade(const ScanCommandOptions& options, const ScanListener::Result& result,
                   std::chrono::system_clock::time_point startedAt) {
    if (result.statusCode == 401 || result.statusCode == 403) {
        fmt::print(stderr, "halvane scan: the backend refused the API key (HTTP {})\n",
                   result.statusCode);
    } else if (result.failure) {
        fmt::print(stderr, "halvane scan: the submission failed: {}\n",
                   result.failure->localizedDescription);
    } else if (result.skipped) {
        fmt::print(stderr, "halvane scan: not submitted: some steps did not complete\n");
    } else {
        fmt::print(stderr, "halvane scan: the backend gave no report URL\n");
    }
    if (options.verbose > 0 && !result.failureResponse.empty())
        fmt::print(stderr, "halvane scan: the backend answered: {}\n",
                   terminalText(result.failureResponse));
    // Nothing is lost: the record goes to a file that `halvane analyse` or a later upload reads.
    const std::optional<std::string>& body =
        result.submittedBody ? result.submittedBody : result.unsubmittedBody;
    if (!body)
        return;
    std::string path = options.out.empty() ? recordFileName(startedAt) : options.out;
    if (auto why = writePrivateFile(path, *body)) {
        fmt::print(stderr, "halvane scan: cannot write the record to {}: {}\n", path, *why);
    } else {
        fmt::print(stderr, "halvane scan: the record is in {} (halvane analyse {})\n", path, path);
    }
}

// What the scan came to, said and turned into the command's status.
int scanOutcome(const ScanCommandOptions& options, const ScanListener::Result& result,
                std::optional<int> caught, std::chrono::system_clock::time_point startedAt) {
    ScanOutcome outcome;
    outcome.signal = caught;
    outcome.skipped = result.skipped;
    if (caught) {
        fmt::print(stderr, "halvane scan: interrupted; the scan was cancelled\n");
    } else if (result.recordedBody) {
        outcome.recorded = true;
        outcome.outFileFailed = !keepLocally(options, *result.recordedBody, startedAt);
    } else if (result.reportUrl && !result.reportUrl->empty()) {
        reportSubmitted(options, result, outcome);
    } else {
        reportNotMade(options, result, startedAt);
    }
    return exitStatus(outcome);
}

int runScan(const ScanCommandOptions& options) {
    // Signals are taken synchronously by this thread (StopSignals below), never by a handler:
    // cancel() takes locks and waits for the main queue, which no handler may do. Block them
    // before the library starts its threads so that every thread inherits the mask.
    const sigset_t signals = blockStopSignals();
    auto setup = checkScanOptions(options);
    if (!setup)
        return setup.error();
    if (!options.env.empty()) {
        if (auto status = checkBackendFirst(options, setup->environment, setup->apiKey, signals))
            return *status;
    }
    HalvaneConfiguration configuration(
        setup->apiKey,
        options.requestKeyOption->count() > 0 ? std::optional(options.requestKey) : std::nullopt,
        setup->environment);

    auto listener = std::make_shared<ScanListener>();
    auto previousSink = setScanLogSink(listener, options.verbose);
    const auto startedAt = std::chrono::system_clock::now();
    ScanPrinter printer(std::chrono::steady_clock::now(), options.verbose > 0);
    std::optional<int> caught =
        runScanLoop(configuration, setup->locationProvider, *listener, printer, signals);
    log::setSink(previousSink);
    printer.print(listener->takeEvents(), listener->result().percent);
    printer.clear();
    return scanOutcome(options, listener->result(), caught, startedAt);
}

CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static ScanCommandOptions options;
    auto* cmd = app.add_subcommand(
        "scan",
        "Run a whole scan; keep the record and a report page here, or submit it to a backend");
    cmd->add_option("--env", options.env,
                    "a backend to submit to: its base URL, or staging, production or testing as "
                    "a deployment file names them (default: none; the record is analysed here)");
    options.apiKeyOption = cmd->add_option("--api-key", options.apiKey,
                                           "the backend's API key (with --env; also "
                                           "--api-key-file or HALVANE_API_KEY)");
    options.apiKeyFileOption = cmd->add_option("--api-key-file", options.apiKeyFile,
                                               "read the backend's API key from FILE (with --env)");
    options.requestKeyOption =
        cmd->add_option("--request-key", options.requestKey, "the customer key of the report");
    cmd->add_option("--viewer", options.viewer,
                    "the report viewer's base URL, with --env URL (default: the backend's)");
    cmd->add_flag("--keep-going", options.keepGoing,
                  "with --env: scan even when the backend cannot be reached first, and keep the "
                  "record");
    addCommonOptions(*cmd, options.common);
    cmd->add_option("--out", options.out,
                    "write the record (JSON, mode 0600) to FILE (default without --env: "
                    "halvane-scan-DATE-TIME.json); checked before the scan");
    cmd->add_option("--report", options.report,
                    "write the report page (one HTML file that opens from disk, mode 0600) to "
                    "FILE (default without --env: halvane-report-DATE-TIME.html)");
    cmd->add_option("--location", options.location,
                    "a fixed position LAT,LON[,COUNTRY,REGION]; without it, no location");
    cmd->add_flag("-v,--verbose", options.verbose,
                  "also print the library's log lines, the raw record and the backend's answer; "
                  "-vv also its debug output");
    cmd->footer(fmt::format(
        "Examples:\n"
        "  halvane scan\n"
        "  halvane scan --report my-network.html --location 52.52,13.40,Germany,Berlin\n"
        "  HALVANE_API_KEY=KEY halvane scan --env https://backend.example --out record.json\n"
        "  halvane scan --env staging --deployment operator.json --api-key-file key.txt -v\n"
        "\n{}",
        scanExitHelp));
    cmd->callback([&exitStatus] { exitStatus = runScan(options); });
});

}  // namespace
}  // namespace halvane::cli
