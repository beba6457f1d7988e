// PhoneTraceRoute beside `traceroute -I -n` and `mtr -r -n` on the same lab paths: the routers
// each names, hop by hop, and the wall time each takes. Ours sends one probe at a time and
// waits up to a second for each, five per hop, so it is slower by design; the line reports the
// times, it does not race them.
//
// A second line per path puts the `trace` command's engine (HopTrace: a hop's probes together,
// 16 hops at once, a silent hop given up once a farther one answered) beside
// `traceroute -I -n -q 3` in the same run, with whether it stays within three times
// traceroute's time or 1 s.
//
// Run it through tests/lab/bench-traceroute BUILD_DIR (it needs the lab); the targets come from
// HALVANE_BENCH_TRACE_TARGETS (space-separated), else the lab's inet and behind nodes.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "halvane/icmp/hop_trace.hpp"
#include "halvane/traceroute/detail/traceroute_result.hpp"
#include "halvane/traceroute/phone_trace_route.hpp"
#include "tests/support/trace_recorder.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

struct Path {
    std::vector<std::string> routers;  // per hop: the address that answered, or "*"
    double seconds = 0;
    std::string problem;  // why it could not be measured
};

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Path traceOurs(const std::string& target) {
    Path path;
    auto recorder = std::make_shared<test::TraceRecorder>();
    auto tracer = PhoneTraceRoute::init();
    tracer->delegate = recorder;
    const auto start = std::chrono::steady_clock::now();
    tracer->startTracerouteHost(target);
    if (!recorder->waitForFinish(200s)) {
        path.problem = "PhoneTraceRoute did not finish";
        return path;
    }
    path.seconds = since(start);
    if (auto error = tracer->socketError())
        path.problem = fmt::format("no ICMP socket (errno {})", *error);
    for (const auto& hop : recorder->hops())
        path.routers.push_back(hop.ip.value_or("*"));
    return path;
}

// Runs `command`, gives each line whose start matches `hopLine` (group 1 the hop, group 2 the
// rest) to the path: the first address in the rest, or "*".
Path traceTool(const std::string& command, const std::regex& hopLine) {
    Path path;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        path.problem = "could not start: " + command;
        return path;
    }
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    const int status = pclose(pipe);
    path.seconds = since(start);
    static const std::regex address("([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch hop, first;
        if (!std::regex_search(line, hop, hopLine))
            continue;
        const std::string rest = hop[2];
        path.routers.push_back(std::regex_search(rest, first, address) ? first[1].str() : "*");
    }
    if (status != 0 || path.routers.empty())
        path.problem = fmt::format("{} gave status {}: {}", command, status, output);
    return path;
}

int compare(const std::string& target) {
    Path ours = traceOurs(target);
    Path traceroute =
        traceTool("traceroute -I -n -q 3 " + target, std::regex("^ ?([0-9]+)  (.*)$"));
    Path mtr = traceTool("mtr -r -n -c 5 " + target, std::regex("^ *([0-9]+)\\.\\|-- +(.*)$"));
    int status = 0;
    for (const auto& [name, path] :
         {std::pair{"PhoneTraceRoute", &ours}, std::pair{"traceroute -I", &traceroute},
          std::pair{"mtr -r", &mtr}}) {
        if (!path->problem.empty()) {
            fmt::print("trace comparison to {} not measured for {}: {}\n", target, name,
                       path->problem);
            status = 1;
        }
    }
    if (status != 0)
        return status;
    const bool same = ours.routers == traceroute.routers && ours.routers == mtr.routers;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    fmt::print(
        "bench: trace to {}: PhoneTraceRoute {} hops [{}] {:.2f} s; traceroute -I -n {} hops [{}] "
        "{:.2f} s ({:.2f}x); mtr -r -n -c 5 {} hops [{}] {:.2f} s ({:.2f}x); same routers in the "
        "same order: {}\n",
        target, ours.routers.size(), fmt::join(ours.routers, " "), ours.seconds,
        traceroute.routers.size(), fmt::join(traceroute.routers, " "), traceroute.seconds,
        ratio(ours.seconds, traceroute.seconds), mtr.routers.size(), fmt::join(mtr.routers, " "),
        mtr.seconds, ratio(ours.seconds, mtr.seconds), same ? "yes" : "NO");
    return same ? 0 : 1;
}

// The command's engine as `halvane trace -n -q 3` runs it.
Path traceCommand(const std::string& target) {
    Path path;
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    const int error = runHopTrace(
        target, HopTracePlan::Settings{}, "",
        [&path](const TracedHop& hop) { path.routers.push_back(hop.address.value_or("*")); }, stop);
    path.seconds = since(start);
    if (error != 0)
        path.problem = fmt::format("no ICMP socket (errno {})", error);
    return path;
}

int compareCommand(const std::string& target) {
    Path ours = traceCommand(target);
    Path traceroute =
        traceTool("traceroute -I -n -q 3 " + target, std::regex("^ ?([0-9]+)  (.*)$"));
    for (const auto& [name, path] :
         {std::pair{"HopTrace", &ours}, std::pair{"traceroute -I", &traceroute}}) {
        if (!path->problem.empty()) {
            fmt::print("command trace comparison to {} not measured for {}: {}\n", target, name,
                       path->problem);
            return 1;
        }
    }
    const bool same = ours.routers == traceroute.routers;
    const bool within = ours.seconds <= std::max(3 * traceroute.seconds, 1.0);
    fmt::print(
        "bench: command trace to {}: HopTrace {} hops [{}] {:.2f} s; traceroute -I -n -q 3 {} "
        "hops [{}] {:.2f} s ({:.2f}x); within 3x or 1 s: {}; same routers in the same order: "
        "{}\n",
        target, ours.routers.size(), fmt::join(ours.routers, " "), ours.seconds,
        traceroute.routers.size(), fmt::join(traceroute.routers, " "), traceroute.seconds,
        traceroute.seconds > 0 ? ours.seconds / traceroute.seconds : 0.0, within ? "yes" : "NO",
        same ? "yes" : "NO");
    return same && within ? 0 : 1;
}

// What the service does with every answered hop on its way to the report.
void hopToReport(benchmark::State& state) {
    PTracerRouteResModel hop(3, 5);
    hop.ip = "198.51.100.10";
    hop.durations = {0.000412, 0.000398, 0, 0.000377, 0.00038};
    for (auto _ : state) {
        TracerouteResult result;
        result.hops.set(*hop.ip, hopMilliseconds(hop));
        auto traces = tracesOf({result});
        benchmark::DoNotOptimize(traces);
    }
}
BENCHMARK(hopToReport);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> targets;
    if (const char* list = std::getenv("HALVANE_BENCH_TRACE_TARGETS")) {
        std::istringstream in(list);
        for (std::string t; in >> t;)
            targets.push_back(t);
    } else {
        for (const char* node : {"HALVANE_LAB_INET_IPV4", "HALVANE_LAB_BEHIND_IPV4"})
            if (const char* address = std::getenv(node))
                targets.emplace_back(address);
    }
    int status = 0;
    if (targets.empty())
        fmt::print("trace comparison not measured: no target (run tests/lab/bench-traceroute)\n");
    for (const auto& target : targets) {
        status |= compare(target);
        status |= compareCommand(target);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
