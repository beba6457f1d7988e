// NewSimplePing beside iputils ping, against the same lab host (one that answers after 20 ms):
// the median of 30 round-trip times of each, and the CPU time each spends per reply. Both run
// at the same time, so machine load falls on both alike. Then microbenchmarks of the codec.
//
// Run it through tests/lab/bench-ping BUILD_DIR (it needs the lab); the target comes from
// HALVANE_BENCH_PING_TARGET, else HALVANE_LAB_DELAYED_IPV4.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "halvane/icmp/detail/icmp_packet.hpp"
#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/platform/main_queue.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

constexpr int kSamples = 30;
constexpr auto kInterval = 200ms;

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    std::vector<double> rttMs;
    double cpuSeconds = 0;
    std::string problem;  // why a measurement could not be taken
};

// Times each reply from the engine's send time of its sequence number to the kernel's receive
// time stamp.
class Timing : public NewSimplePingDelegate {
  public:
    void newSimplePingDidStartWithAddress(NewSimplePing&, const SocketAddress&) override {
        notify([&] { started_ = true; });
    }
    void newSimplePingDidFailWithError(NewSimplePing&, const Error& error) override {
        notify([&] { failure_ = fmt::format("{} {}", error.domain, error.code); });
    }
    void newSimplePingDidReceivePingResponsePacketSequenceNumber(NewSimplePing& pinger,
                                                                 const std::vector<std::uint8_t>&,
                                                                 std::uint16_t seq) override {
        auto sent = pinger.sendTimeForSequenceNumber(seq);
        auto received = pinger.lastReceiveTime();
        if (sent && received) {
            double ms = std::chrono::duration<double, std::milli>(*received - *sent).count();
            notify([&] { rtt_.push_back(ms); });
        }
    }
    template <class F>
    void notify(F f) {
        {
            std::lock_guard lock(m_);
            f();
        }
        cv_.notify_all();
    }
    template <class P>
    bool waitFor(P predicate, std::chrono::milliseconds deadline) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, deadline, [&] { return predicate(); });
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
    std::string failure_;
    std::vector<double> rtt_;
};

Series measureNewSimplePing(const std::string& target) {
    Series series;
    Timing timing;
    auto pinger = std::make_unique<NewSimplePing>(target);
    pinger->setDelegate(&timing);
    MainQueue::sync([&] { pinger->start(); });
    if (!timing.waitFor([&] { return timing.started_ || !timing.failure_.empty(); }, 5s) ||
        !timing.started_) {
        series.problem = "NewSimplePing did not start: " + timing.failure_;
        MainQueue::sync([&] { pinger.reset(); });
        return series;
    }
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kSamples; ++i) {
        std::this_thread::sleep_until(next);
        next += kInterval;
        MainQueue::sync([&] { pinger->sendPingWithData(std::nullopt); });
        timing.waitFor([&] { return timing.rtt_.size() > i; }, kInterval);
    }
    timing.waitFor([&] { return timing.rtt_.size() >= kSamples; }, 1s);
    series.cpuSeconds = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    MainQueue::sync([&] { pinger.reset(); });
    std::lock_guard lock(timing.m_);
    series.rttMs = timing.rtt_;
    return series;
}

// iputils ping, started now and collected later.
struct Iputils {
    FILE* pipe = nullptr;
    double cpuBefore = 0;
};

Iputils startIputils(const std::string& target) {
    Iputils run;
    run.cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    std::string command = fmt::format("ping -n -c {} -i {:.1f} -W 2 {} 2>&1", kSamples,
                                      std::chrono::duration<double>(kInterval).count(), target);
    run.pipe = popen(command.c_str(), "r");
    return run;
}

Series finishIputils(Iputils run) {
    Series series;
    if (run.pipe == nullptr) {
        series.problem = "iputils ping could not be started";
        return series;
    }
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof(line), run.pipe) != nullptr)
        output += line;
    int status = pclose(run.pipe);
    series.cpuSeconds = cpuSeconds(RUSAGE_CHILDREN) - run.cpuBefore;
    static const std::regex time("time=([0-9.]+) ms");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), time);
         it != std::sregex_iterator(); ++it)
        series.rttMs.push_back(std::stod((*it)[1]));
    if (series.rttMs.empty())
        series.problem = fmt::format("iputils ping gave no times (status {}): {}", status, output);
    return series;
}

int compareWithIputils(const std::string& target) {
    Iputils iputils = startIputils(target);
    // Offset by half an interval so the two never send at the same moment.
    std::this_thread::sleep_for(kInterval / 2);
    Series ours = measureNewSimplePing(target);
    Series theirs = finishIputils(iputils);
    for (const Series* s : {&ours, &theirs}) {
        if (!s->problem.empty()) {
            fmt::print("ping comparison not measured: {}\n", s->problem);
            return 1;
        }
    }
    const double ourMedian = median(ours.rttMs);
    const double theirMedian = median(theirs.rttMs);
    const double difference = ourMedian - theirMedian;
    auto perReply = [](const Series& s) {
        return s.rttMs.empty() ? 0.0 : s.cpuSeconds * 1e6 / static_cast<double>(s.rttMs.size());
    };
    fmt::print("target {}: NewSimplePing {} replies, iputils {} replies (of {} each)\n", target,
               ours.rttMs.size(), theirs.rttMs.size(), kSamples);
    fmt::print(
        "bench: ping (host answering after 20 ms): median RTT NewSimplePing {:.3f} ms vs iputils "
        "{:.3f} ms = {:.4f}x (difference {:+.3f} ms, {} 0.3 ms); CPU per reply {:.1f} us vs "
        "{:.1f} us\n",
        ourMedian, theirMedian, theirMedian > 0 ? ourMedian / theirMedian : 0.0, difference,
        std::abs(difference) <= 0.3 ? "within" : "OUTSIDE", perReply(ours), perReply(theirs));
    return 0;
}

// The codec on the hot path of every reply.
void acceptEchoReplyV4(benchmark::State& state) {
    std::vector<std::uint8_t> datagram(20, 0);
    datagram[0] = 0x45;
    datagram[9] = 1;
    auto message = icmp::echoPacket(icmp::kTypeEchoReply, 7, 3, icmp::defaultPayload(3), true);
    datagram.insert(datagram.end(), message.begin(), message.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(icmp::acceptEchoReplyV4(datagram, {7, 4, false}));
}
BENCHMARK(acceptEchoReplyV4);

void buildEchoRequest(benchmark::State& state) {
    std::uint16_t seq = 0;
    for (auto _ : state) {
        auto payload = icmp::defaultPayload(seq);
        benchmark::DoNotOptimize(icmp::echoPacket(icmp::kTypeEchoRequest, 7, seq++, payload, true));
    }
}
BENCHMARK(buildEchoRequest);

}  // namespace

int main(int argc, char** argv) {
    const char* target = std::getenv("HALVANE_BENCH_PING_TARGET");
    if (target == nullptr)
        target = std::getenv("HALVANE_LAB_DELAYED_IPV4");
    int status = 0;
    if (target != nullptr)
        status = compareWithIputils(target);
    else
        fmt::print("ping comparison not measured: no target (run tests/lab/bench-ping)\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
