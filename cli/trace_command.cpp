// `halvane trace HOST`: the ICMP traceroute engine, one line per hop as it ends.
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>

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
};

// " 3  10.0.0.1  0.412 ms  0.398 ms  *  0.377 ms  0.380 ms"; "*" for who and for each probe
// nobody answered. A hop that answered "destination unreachable" carries traceroute's marker
// behind each time: " 1  10.0.0.1  0.412 ms !N  0.398 ms !N ...".
std::string hopLine(const PTracerRouteResModel& hop) {
    std::string line = fmt::format("{:2}  {}", hop.hop, hop.ip.value_or("*"));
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

// Prints from the trace queue as the engine reports; the end fulfils `done`.
class TracePrinter : public PhoneTraceRouteDelegate {
  public:
    void tracerouteWithUCTraceRouteTracertResult(PhoneTraceRoute& tracer,
                                                 const PTracerRouteResModel& result) override {
        fmt::print("{}\n", hopLine(result));
        std::fflush(stdout);
        if (result.ip && *result.ip == tracer.host() && result.status == 1)
            reached_ = true;
    }
    void tracerouteFinishedWithUCTraceRoute(PhoneTraceRoute&) override { done_.set_value(); }

    std::future<void> done() { return done_.get_future(); }
    bool reached() const { return reached_; }

  private:
    std::atomic<bool> reached_{false};
    std::promise<void> done_;
};

int runTrace(const TraceOptions& options) {
    // The command resolves first, to name the address before the first hop is printed; the
    // engine then gets the address and looks nothing up.
    std::vector<std::string> addresses = PhoneNetDiagnosisHelper::resolveHost(options.host);
    if (addresses.empty()) {
        fmt::print(stderr, "halvane trace: {}: name does not resolve to an IPv4 address\n",
                   options.host);
        return 2;
    }
    // SIGINT and SIGTERM end the trace after the current probe; taken by sigtimedwait, not a
    // handler, so every thread the library starts inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto printer = std::make_shared<TracePrinter>();
    auto finished = printer->done();
    auto tracer = PhoneTraceRoute::init();
    tracer->delegate = printer;
    tracer->receiveTimeout = std::chrono::milliseconds(static_cast<long>(options.wait * 1000));
    tracer->maxTTL = options.maxHops;
    fmt::print("traceroute to {} ({}), {} hops max\n", options.host, addresses.front(),
               options.maxHops);
    std::fflush(stdout);
    tracer->startTracerouteHost(addresses.front());

    const timespec tick{0, 100'000'000};
    while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (sigtimedwait(&signals, nullptr, &tick) > 0)
            tracer->stopTracert();
    }
    if (auto error = tracer->socketError()) {
        fmt::print(stderr, "halvane trace: {}\n", describeIcmpOpenFailure(*error));
        return 2;
    }
    return printer->reached() ? 0 : 1;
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
    cmd->footer(
        "Exit status: 0 when the host answered, 1 when the trace ended without its answer, "
        "2 on errors.");
    cmd->callback([&exitStatus] {
        if (!applyCommonOptions(options.common) || !icmpSocketAvailable("trace", AF_INET)) {
            exitStatus = 2;
            return;
        }
        exitStatus = runTrace(options);
    });
});

}  // namespace
}  // namespace halvane::cli
