// `halvane ping HOST`: echo requests through NewSimplePing, printed the way iputils ping does.
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>

#include "cli/command.hpp"
#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane::cli {
namespace {

struct PingOptions {
    CommonOptions common;
    std::string host;
    int count = 0;  // 0: until interrupted
    double interval = 1.0;
    double wait = 2.0;  // after the last request, for its reply
    bool ipv4 = false;
    bool ipv6 = false;
};

// iputils' precision: three significant digits below 100 ms, whole milliseconds above.
std::string formatMilliseconds(double ms) {
    if (ms >= 100.0)
        return fmt::format("{:.0f}", ms);
    if (ms >= 10.0)
        return fmt::format("{:.1f}", ms);
    if (ms >= 1.0)
        return fmt::format("{:.2f}", ms);
    return fmt::format("{:.3f}", ms);
}

// Lives on the main queue: counts, times and prints what the engine reports.
class PingSession : public NewSimplePingDelegate, public std::enable_shared_from_this<PingSession> {
  public:
    explicit PingSession(const PingOptions& options) : options_(options), pinger_(options.host) {}

    // Runs the whole session; returns the exit status.
    int run() {
        MainQueue::sync([this] {
            pinger_.setDelegate(weak_from_this());
            if (options_.ipv4)
                pinger_.setAddressStyle(NewSimplePingAddressStyleICMPv4);
            if (options_.ipv6)
                pinger_.setAddressStyle(NewSimplePingAddressStyleICMPv6);
            started_ = std::chrono::steady_clock::now();
            pinger_.start();
        });
        return done_.get_future().get();
    }

    // From SIGINT: print what we have.
    void interrupt() {
        MainQueue::post([self = shared_from_this()] { self->finish(); });
    }

  private:
    void newSimplePingDidStartWithAddress(NewSimplePing&, const SocketAddress& address) override {
        address_ = address.host();
        if (address.family() == AF_INET)
            fmt::print("PING {} ({}) 56(84) bytes of data.\n", options_.host, address_);
        else
            fmt::print("PING {} ({}) 56 data bytes\n", options_.host, address_);
        std::fflush(stdout);
        sendNext();
        auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(options_.interval));
        std::weak_ptr<PingSession> weak = weak_from_this();
        sendTimer_ = Timer::scheduled(interval, true, [weak] {
            if (auto self = weak.lock())
                self->sendNext();
        });
    }

    void newSimplePingDidFailWithError(NewSimplePing&, const Error& error) override {
        if (error.domain == Error::kCFErrorDomainCFNetwork)
            fmt::print(stderr, "halvane ping: {}: {}\n", options_.host,
                       error.code == Error::kCFHostErrorHostNotFound
                           ? "no address of the requested family"
                           : "name does not resolve");
        else if (transmitted_ == 0)
            fmt::print(stderr, "halvane ping: {}\n", describeIcmpOpenFailure(error.code));
        else
            fmt::print(stderr, "halvane ping: receive failed: {}\n", std::strerror(error.code));
        complete(2);
    }

    void newSimplePingDidSendPacketSequenceNumber(NewSimplePing&, const std::vector<std::uint8_t>&,
                                                  std::uint16_t) override {
        ++transmitted_;
    }

    void newSimplePingDidFailToSendPacketSequenceNumberError(NewSimplePing&,
                                                             const std::vector<std::uint8_t>&,
                                                             std::uint16_t sequenceNumber,
                                                             const Error& error) override {
        ++transmitted_;
        fmt::print("From {} icmp_seq={} send failed: {}\n", address_, sequenceNumber,
                   std::strerror(error.code));
    }

    void newSimplePingDidReceivePingResponsePacketSequenceNumber(
        NewSimplePing& pinger, const std::vector<std::uint8_t>& packet,
        std::uint16_t sequenceNumber) override {
        if (!answered_.emplace(sequenceNumber, true).second)
            return;  // a duplicate
        auto sent = pinger.sendTimeForSequenceNumber(sequenceNumber);
        auto received = pinger.lastReceiveTime();
        std::string time = "?";
        if (sent && received) {
            double ms = std::chrono::duration<double, std::milli>(*received - *sent).count();
            times_.push_back(ms);
            time = formatMilliseconds(ms);
        }
        fmt::print("{} bytes from {}: icmp_seq={} time={} ms\n", packet.size(), address_,
                   sequenceNumber, time);
        std::fflush(stdout);
        if (options_.count > 0 && answered_.size() == static_cast<std::size_t>(options_.count))
            finish();
    }

    void sendNext() {
        if (options_.count > 0 && sentCount_ >= options_.count) {
            return;
        }
        ++sentCount_;
        pinger_.sendPingWithData(std::nullopt);
        if (options_.count > 0 && sentCount_ == options_.count) {
            sendTimer_.reset();
            std::weak_ptr<PingSession> weak = weak_from_this();
            lingerTimer_ = Timer::scheduled(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(options_.wait)),
                                            false, [weak] {
                                                if (auto self = weak.lock())
                                                    self->finish();
                                            });
        }
    }

    void finish() {
        if (finished_)
            return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        const std::size_t received = answered_.size();
        fmt::print("\n--- {} ping statistics ---\n", options_.host);
        const double loss = transmitted_ == 0
                                ? 0.0
                                : 100.0 * static_cast<double>(transmitted_ - received) /
                                      static_cast<double>(transmitted_);
        fmt::print("{} packets transmitted, {} received, {:g}% packet loss, time {}ms\n",
                   transmitted_, received, std::round(loss * 10) / 10, elapsed.count());
        if (!times_.empty()) {
            double min = *std::min_element(times_.begin(), times_.end());
            double max = *std::max_element(times_.begin(), times_.end());
            double sum = 0, squares = 0;
            for (double t : times_) {
                sum += t;
                squares += t * t;
            }
            double avg = sum / static_cast<double>(times_.size());
            double mdev =
                std::sqrt(std::max(0.0, squares / static_cast<double>(times_.size()) - avg * avg));
            fmt::print("rtt min/avg/max/mdev = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms\n", min, avg, max,
                       mdev);
        }
        std::fflush(stdout);
        complete(received > 0 ? 0 : 1);
    }

    void complete(int status) {
        if (finished_)
            return;
        finished_ = true;
        sendTimer_.reset();
        lingerTimer_.reset();
        pinger_.stop();
        done_.set_value(status);
    }

    const PingOptions options_;
    NewSimplePing pinger_;
    std::string address_;
    std::shared_ptr<Timer> sendTimer_;
    std::shared_ptr<Timer> lingerTimer_;
    int sentCount_ = 0;
    std::size_t transmitted_ = 0;
    std::map<std::uint16_t, bool> answered_;
    std::vector<double> times_;
    std::chrono::steady_clock::time_point started_;
    bool finished_ = false;
    std::promise<int> done_;
};

int runPing(const PingOptions& options) {
    // SIGINT and SIGTERM are taken here, by sigtimedwait, not by a handler: every thread the
    // library starts inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto session = std::make_shared<PingSession>(options);
    std::atomic<bool> over{false};
    std::future<int> status = std::async(std::launch::async, [&] {
        int result = session->run();
        over = true;
        return result;
    });
    const timespec tick{0, 100'000'000};
    while (!over) {
        if (sigtimedwait(&signals, nullptr, &tick) > 0)
            session->interrupt();
    }
    int result = status.get();
    // The engine and its timers are the main queue's: let it drop them there.
    MainQueue::sync([&session] { session.reset(); });
    return result;
}

CommandRegistration reg([](CLI::App& app, int& exitStatus) {
    static PingOptions options;
    auto* cmd = app.add_subcommand("ping", "send ICMP echo requests to a host");
    addCommonOptions(*cmd, options.common);
    cmd->add_option("host", options.host, "host name or address")->required();
    cmd->add_option("-c", options.count, "stop after COUNT replies or requests")
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("-i", options.interval, "seconds between requests (default 1)")
        ->check(CLI::Range(0.01, 3600.0));
    cmd->add_option("-W", options.wait, "seconds to wait for the last reply (default 2)")
        ->check(CLI::Range(0.0, 3600.0));
    auto* v4 = cmd->add_flag("-4", options.ipv4, "IPv4 only");
    auto* v6 = cmd->add_flag("-6", options.ipv6, "IPv6 only");
    v4->excludes(v6);
    cmd->callback([&exitStatus] {
        if (!applyCommonOptions(options.common) ||
            !icmpSocketAvailable("ping", options.ipv6 ? AF_INET6 : AF_INET)) {
            exitStatus = 2;
            return;
        }
        exitStatus = runPing(options);
    });
});

}  // namespace
}  // namespace halvane::cli
