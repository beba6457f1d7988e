// `halvane trace HOST`: the ICMP traceroute engine, one line per hop as it ends, then why the
// trace stopped.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/command.hpp"
#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "halvane/traceroute/phone_trace_route.hpp"
#include "halvane/traceroute/unreachable_answer.hpp"

namespace halvane::cli {
namespace {

struct TraceOptions {
    CommonOptions common;
    std::string host;
    double wait = 1.0;  // seconds per probe
    int maxHops = 30;
    int probes = 3;  // per hop, as traceroute; scans keep the engine's five
    bool numeric = false;
    bool json = false;
};

// The hop's name by reverse look-up, or none (-n, or no name).
std::optional<std::string> hopName(const std::string& address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1)
        return std::nullopt;
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return std::nullopt;
    }
    return std::string(name);
}

// " 3  10.0.0.1  0.412 ms  0.398 ms  *"; "*" for who and for each probe nobody answered; with a
// name "gw.example (10.0.0.1)". A hop that answered "destination unreachable" carries
// traceroute's marker behind each time: " 1  10.0.0.1  0.412 ms !N  0.398 ms !N ...".
std::string hopLine(const PTracerRouteResModel& hop, const std::optional<std::string>& name) {
    std::string who = hop.ip.value_or("*");
    if (hop.ip && name && *name != *hop.ip)
        who = fmt::format("{} ({})", *name, *hop.ip);
    std::string line = fmt::format("{:2}  {}", hop.hop, who);
    const std::string marker =
        hop.unreachableCode ? unreachableMarker(*hop.unreachableCode) : std::string();
    for (double seconds : hop.durations) {
        if (seconds > 0)
            line +=
                fmt::format("  {:.3f} ms", seconds * 1000) + (marker.empty() ? "" : " " + marker);
        else
            line += "  *";
    }
    return line;
}

nlohmann::json hopJson(const PTracerRouteResModel& hop, const std::optional<std::string>& name) {
    nlohmann::json times = nlohmann::json::array();
    for (double seconds : hop.durations)
        times.push_back(seconds > 0 ? nlohmann::json(seconds * 1000) : nlohmann::json());
    std::string marker = hop.unreachableCode ? unreachableMarker(*hop.unreachableCode) : "";
    return {{"type", "hop"},
            {"hop", hop.hop},
            {"address", hop.ip ? nlohmann::json(*hop.ip) : nlohmann::json()},
            {"name", name ? nlohmann::json(*name) : nlohmann::json()},
            {"times_ms", times},
            {"marker", marker.empty() ? nlohmann::json() : nlohmann::json(marker)}};
}

// Prints from the trace queue as the engine reports; the end fulfils `done`.
class TracePrinter : public PhoneTraceRouteDelegate {
  public:
    explicit TracePrinter(const TraceOptions& options) : options_(options) {}

    void tracerouteWithUCTraceRouteTracertResult(PhoneTraceRoute& tracer,
                                                 const PTracerRouteResModel& result) override {
        std::optional<std::string> name;
        if (!options_.numeric && result.ip)
            name = hopName(*result.ip);
        if (options_.json) {
            fmt::print("{}\n", hopJson(result, name)
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else {
            fmt::print("{}\n", hopLine(result, name));
        }
        std::fflush(stdout);
        std::lock_guard lock(mutex_);
        last_ = result;
        if (result.ip && *result.ip == tracer.host() && result.status == 1)
            reached_ = true;
    }
    void tracerouteFinishedWithUCTraceRoute(PhoneTraceRoute&) override { done_.set_value(); }

    std::future<void> done() { return done_.get_future(); }
    bool reached() const {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    // Why the trace ended, in one line.
    std::string why(bool interrupted, int silentLimit) const {
        std::lock_guard lock(mutex_);
        if (interrupted)
            return "interrupted";
        if (!last_)
            return "no hop was probed";
        if (reached_)
            return fmt::format("reached {} at hop {}", last_->dstIp, last_->hop);
        if (last_->unreachableCode) {
            return fmt::format("hop {} ({}) answered destination unreachable {}", last_->hop,
                               last_->ip.value_or("*"), unreachableMarker(*last_->unreachableCode));
        }
        if (last_->status == 1)
            return fmt::format("{} probes in a row went unanswered", silentLimit);
        return fmt::format("no answer from {} within {} hops", last_->dstIp, options_.maxHops);
    }

  private:
    const TraceOptions& options_;
    mutable std::mutex mutex_;
    bool reached_ = false;
    std::optional<PTracerRouteResModel> last_;
    std::promise<void> done_;
};

int runTrace(const TraceOptions& options) {
    // The command resolves first, to name the address before the first hop is printed; the
    // engine then gets the address and looks nothing up.
    std::vector<std::string> addresses = PhoneNetDiagnosisHelper::resolveHost(options.host);
    if (addresses.empty()) {
        fmt::print(stderr, "halvane trace: {}: name does not resolve to an IPv4 address\n",
                   options.host);
        return exitUsage;
    }
    // A local error (no route) would only fail every probe: one line and status 2 instead.
    if (int error = routeError(addresses.front(), AF_INET, options.common.interface); error != 0) {
        fmt::print(stderr, "halvane trace: {}: {}\n", addresses.front(), std::strerror(error));
        return exitUsage;
    }
    // SIGINT and SIGTERM end the trace after the current probe; taken by sigtimedwait, not a
    // handler, so every thread the library starts inherits the blocked mask.
    const sigset_t signals = blockStopSignals();

    auto printer = std::make_shared<TracePrinter>(options);
    auto finished = printer->done();
    auto tracer = PhoneTraceRoute::init();
    tracer->delegate = printer;
    tracer->receiveTimeout = std::chrono::milliseconds(static_cast<long>(options.wait * 1000));
    tracer->maxTTL = options.maxHops;
    tracer->probesPerHop = options.probes;
    tracer->interface = options.common.interface;  // as traceroute -i
    if (options.json) {
        fmt::print("{}\n", nlohmann::json{{"type", "start"},
                                          {"host", options.host},
                                          {"address", addresses.front()},
                                          {"max_hops", options.maxHops}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        fmt::print("traceroute to {} ({}), {} hops max\n", options.host, addresses.front(),
                   options.maxHops);
    }
    std::fflush(stdout);
    tracer->startTracerouteHost(addresses.front());

    bool interrupted = false;
    const timespec tick{0, 100'000'000};
    while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (sigtimedwait(&signals, nullptr, &tick) > 0) {
            interrupted = true;
            tracer->stopTracert();
        }
    }
    if (auto error = tracer->socketError()) {
        fmt::print(stderr, "halvane trace: {}\n", describeIcmpOpenFailure(*error));
        return exitUsage;
    }
    const std::string why = printer->why(interrupted, tracer->silentProbeLimit);
    if (options.json) {
        fmt::print(
            "{}\n",
            nlohmann::json{{"type", "end"}, {"reached", printer->reached()}, {"stopped", why}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        fmt::print("{}\n", why);
    }
    std::fflush(stdout);
    if (interrupted)
        return exitInterrupted;
    return printer->reached() ? exitSuccess : exitNothingFound;
}

CommandRegistration reg([](CLI::App& app, int& exitStatus) {
    static TraceOptions options;
    auto* cmd = app.add_subcommand("trace", "trace the IPv4 route to a host with ICMP probes");
    addCommonOptions(*cmd, options.common);
    cmd->add_option("host", options.host, "host name or address")->required();
    cmd->add_option("-w", options.wait, "seconds to wait for each probe's answer (default 1)")
        ->check(CLI::Range(0.01, 60.0));
    cmd->add_option("-m", options.maxHops, "largest time-to-live to try (default 30)")
        ->check(CLI::Range(1, 255));
    cmd->add_option("-q", options.probes, "probes per hop (default 3)")->check(CLI::Range(1, 10));
    cmd->add_flag("-n", options.numeric, "print hop addresses only, no names");
    cmd->add_flag("--json", options.json,
                  "one JSON document per line: start, each hop (address, name, times_ms, marker), "
                  "end (reached, stopped)");
    addExamples(*cmd,
                "  halvane trace example.net\n"
                "  halvane trace -n -q 1 -w 0.5 --interface eth0 192.0.2.1");
    cmd->callback([&exitStatus] {
        if (!applyCommonOptions("trace", options.common) ||
            !icmpSocketAvailable("trace", AF_INET)) {
            exitStatus = exitUsage;
            return;
        }
        exitStatus = runTrace(options);
    });
});

}  // namespace
}  // namespace halvane::cli
