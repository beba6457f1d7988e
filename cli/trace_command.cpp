// `halvane trace HOST`: an ICMP traceroute with every probe of a hop sent at once and several
// hops in flight (HopTrace), one line per hop in order as it ends, then why the trace stopped.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/command.hpp"
#include "cli/terminal_text.hpp"
#include "halvane/icmp/hop_trace.hpp"
#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/traceroute/unreachable_answer.hpp"

namespace halvane::cli {
namespace {

struct TraceOptions {
    CommonOptions common;
    std::string host;
    double wait = 5.0;  // seconds, for the answer to one probe (traceroute's default)
    int maxHops = 30;
    int probes = 3;         // per hop, as traceroute; scans keep their engine's five
    int simultaneous = 16;  // hops in flight at once, as traceroute -N
    bool numeric = false;
    bool json = false;
};

// " 3  10.0.0.1  0.412 ms  0.398 ms  *": "*" for each probe nobody answered, and a hop nobody
// answered for is its stars alone (" 4  *  *  *"), as traceroute prints them; with a name
// "gw.example (10.0.0.1)". A hop that answered "destination unreachable" carries traceroute's
// marker behind each time: " 1  10.0.0.1  0.412 ms !N  0.398 ms !N ...".
std::string hopLine(const TracedHop& hop, const std::optional<std::string>& name) {
    std::string line = fmt::format("{:2}", hop.ttl);
    if (hop.address) {
        line += "  " + (name && *name != *hop.address
                            ? fmt::format("{} ({})", terminalText(*name), *hop.address)
                            : *hop.address);
    }
    const std::string marker =
        hop.unreachableCode ? unreachableMarker(*hop.unreachableCode) : std::string();
    for (const auto& ms : hop.rttMs) {
        if (ms)
            line += fmt::format("  {:.3f} ms", *ms) + (marker.empty() ? "" : " " + marker);
        else
            line += "  *";
    }
    return line;
}

nlohmann::json hopJson(const TracedHop& hop, const std::optional<std::string>& name) {
    nlohmann::json times = nlohmann::json::array();
    for (const auto& ms : hop.rttMs)
        times.push_back(ms ? nlohmann::json(*ms) : nlohmann::json());
    std::string marker = hop.unreachableCode ? unreachableMarker(*hop.unreachableCode) : "";
    return {{"type", "hop"},
            {"hop", hop.ttl},
            {"address", hop.address ? nlohmann::json(*hop.address) : nlohmann::json()},
            {"name", name ? nlohmann::json(*name) : nlohmann::json()},
            {"times_ms", times},
            {"marker", marker.empty() ? nlohmann::json() : nlohmann::json(marker)}};
}

// Prints each hop as the engine finishes it, and remembers how the trace ended.
class TracePrinter {
  public:
    TracePrinter(const TraceOptions& options, std::string destination)
        : options_(options), destination_(std::move(destination)) {}

    void hop(const TracedHop& hop) {
        std::optional<std::string> name;
        if (!options_.numeric && hop.address)
            name = reverseName(*hop.address);
        if (options_.json) {
            fmt::print("{}\n", hopJson(hop, name).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace));
        } else {
            fmt::print("{}\n", hopLine(hop, name));
        }
        std::fflush(stdout);
        last_ = hop;
        if (hop.destination)
            reached_ = true;
    }

    bool reached() const { return reached_; }
    // Why the trace ended, in one line.
    std::string why(bool interrupted) const {
        if (interrupted)
            return "interrupted";
        if (!last_)
            return "no hop was probed";
        if (reached_)
            return fmt::format("reached {} at hop {}", destination_, last_->ttl);
        if (last_->unreachableCode) {
            return fmt::format("hop {} ({}) answered destination unreachable {}", last_->ttl,
                               last_->address.value_or("*"),
                               unreachableMarker(*last_->unreachableCode));
        }
        return fmt::format("no answer from {} within {} hops", destination_, options_.maxHops);
    }

  private:
    const TraceOptions& options_;
    std::string destination_;
    bool reached_ = false;
    std::optional<TracedHop> last_;
};

int runTrace(const TraceOptions& options) {
    // The command resolves first, to name the address before the first hop is printed.
    std::vector<std::string> addresses = PhoneNetDiagnosisHelper::resolveHost(options.host);
    if (addresses.empty()) {
        fmt::print(stderr, "halvane trace: {}: name does not resolve to an IPv4 address\n",
                   terminalText(options.host));
        return exitUsage;
    }
    const std::string destination = addresses.front();
    // A local error (no route) would only fail every probe: one line and status 2 instead.
    if (int error = routeError(destination, AF_INET, options.common.interface); error != 0) {
        fmt::print(stderr, "halvane trace: {}: {}\n", destination, std::strerror(error));
        return exitUsage;
    }
    // SIGINT and SIGTERM end the trace at its next look (at most 100 ms); taken by
    // sigtimedwait, not a handler, so every thread the library starts inherits the blocked mask.
    const sigset_t signals = blockStopSignals();

    if (options.json) {
        fmt::print("{}\n", nlohmann::json{{"type", "start"},
                                          {"host", options.host},
                                          {"address", destination},
                                          {"max_hops", options.maxHops}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        fmt::print("traceroute to {} ({}), {} hops max\n", terminalText(options.host), destination,
                   options.maxHops);
    }
    std::fflush(stdout);

    HopTracePlan::Settings settings;
    settings.maxTTL = options.maxHops;
    settings.probesPerHop = options.probes;
    settings.simultaneousHops = options.simultaneous;
    settings.wait = std::chrono::duration_cast<HopTracePlan::Clock::duration>(
        std::chrono::duration<double>(options.wait));
    TracePrinter printer(options, destination);
    std::atomic<bool> stop{false};
    std::atomic<bool> interrupted{false};
    // The trace runs on its own thread; this one waits for the stop signals.
    auto traced = std::async(std::launch::async, [&] {
        return runHopTrace(
            destination, settings, options.common.interface,
            [&printer](const TracedHop& hop) { printer.hop(hop); }, stop);
    });
    const timespec tick{0, 100'000'000};
    while (traced.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (sigtimedwait(&signals, nullptr, &tick) > 0) {
            interrupted = true;
            stop = true;
        }
    }
    if (int error = traced.get(); error != 0) {
        fmt::print(stderr, "halvane trace: {}\n", describeIcmpOpenFailure(error));
        return exitUsage;
    }
    const std::string why = printer.why(interrupted);
    if (options.json) {
        fmt::print(
            "{}\n",
            nlohmann::json{{"type", "end"}, {"reached", printer.reached()}, {"stopped", why}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        fmt::print("{}\n", why);
    }
    std::fflush(stdout);
    if (interrupted)
        return exitInterrupted;
    return printer.reached() ? exitSuccess : exitNothingFound;
}

CommandRegistration reg([](CLI::App& app, int& exitStatus) {
    static TraceOptions options;
    auto* cmd = app.add_subcommand("trace", "trace the IPv4 route to a host with ICMP probes");
    addCommonOptions(*cmd, options.common);
    cmd->add_option("host", options.host, "host name or address")->required();
    cmd->add_option("-W", options.wait,
                    "seconds to wait for a probe's answer (default 5); a hop that stays silent "
                    "is given up sooner once a farther hop has answered (after 10 times that "
                    "answer's round trip)")
        ->check(CLI::Range(0.01, 60.0));
    // The earlier spelling of the wait, as traceroute(8) writes it, kept but no longer shown.
    addHiddenAlias(*cmd, "-w", options.wait, CLI::Range(0.01, 60.0));
    cmd->add_option("-m", options.maxHops, "largest time-to-live to try (default 30)")
        ->check(CLI::Range(1, 255));
    cmd->add_option("-q", options.probes, "probes per hop, sent together (default 3)")
        ->check(CLI::Range(1, kMaxProbesPerHop));
    cmd->add_option("-N", options.simultaneous, "hops probed at once (default 16)")
        ->check(CLI::Range(1, 255));
    cmd->add_flag("-n", options.numeric, "print hop addresses only, no names");
    cmd->add_flag("--json", options.json,
                  "one JSON document per line: start, each hop (address, name, times_ms, marker), "
                  "end (reached, stopped)");
    addExamples(*cmd,
                "  halvane trace example.net\n"
                "  halvane trace -n -q 1 -W 0.5 -N 4 --interface eth0 192.0.2.1");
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
