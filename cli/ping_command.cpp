// `halvane ping HOST`: echo requests through NewSimplePing, printed the way iputils ping does:
// icmp_seq from 1, ttl=, ICMP errors about our requests as "From ROUTER icmp_seq=N ...".
#include <arpa/inet.h>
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
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cli/command.hpp"
#include "cli/ping_format.hpp"
#include "cli/terminal_text.hpp"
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
    double wait = 10.0;   // after the last request while nothing has answered (iputils' -W)
    double deadline = 0;  // whole run, seconds; 0: none
    int size = 56;        // -s: echo payload bytes
    int ttl = 0;          // -t; 0: the system default
    bool ipv4 = false;
    bool ipv6 = false;
    bool quiet = false;
    bool numeric = false;  // -n: no reverse names
    bool json = false;
};

// Whether the host was given as an address: then, as iputils does, replies show no names.
bool isNumericHost(const std::string& host) {
    in6_addr any{};
    std::string bare = host.substr(0, host.find('%'));
    return inet_pton(AF_INET, bare.c_str(), &any) == 1 ||
           inet_pton(AF_INET6, bare.c_str(), &any) == 1;
}

std::string jsonLine(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Lives on the main queue: counts, times and prints what the engine reports.
class PingSession : public NewSimplePingDelegate, public std::enable_shared_from_this<PingSession> {
  public:
    explicit PingSession(const PingOptions& options)
        : options_(options),
          pinger_(options.host),
          named_(!options.numeric && !isNumericHost(options.host)) {}

    // Runs the whole session; returns the exit status.
    int run() {
        MainQueue::sync([this] {
            pinger_.setDelegate(weak_from_this());
            if (options_.ipv4)
                pinger_.setAddressStyle(NewSimplePingAddressStyleICMPv4);
            if (options_.ipv6)
                pinger_.setAddressStyle(NewSimplePingAddressStyleICMPv6);
            pinger_.setInterface(options_.common.interface);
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
    // icmp_seq as iputils numbers it: the first request is 1.
    static unsigned shownSequence(std::uint16_t wire) { return wire + 1u; }

    void print(const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

    // "host.lab (10.0.0.2)" as iputils shows who answered, or the address alone (-n, a host
    // given as an address, or no name). Each address is looked up once.
    std::string who(const std::string& address) {
        if (!named_ || address.empty())
            return address;
        auto known = names_.find(address);
        if (known == names_.end())
            known = names_.emplace(address, reverseName(address)).first;
        return known->second ? fmt::format("{} ({})", terminalText(*known->second), address)
                             : address;
    }
    std::optional<std::string> nameOf(const std::string& address) {
        if (!named_ || address.empty())
            return std::nullopt;
        who(address);
        return names_[address];
    }

    void newSimplePingDidStartWithAddress(NewSimplePing&, const SocketAddress& address) override {
        address_ = address.host();
        family_ = address.family();
        // No route (or no address on the link): say so in one line before the first request,
        // as iputils does, rather than print a header and then fail every send.
        if (int error = routeError(address_, family_, options_.common.interface); error != 0) {
            fmt::print(stderr, "halvane ping: {}: {}\n", address_, std::strerror(error));
            MainQueue::post([self = shared_from_this()] { self->complete(exitUsage); });
            return;
        }
        if (options_.ttl > 0)
            pinger_.setTTL(options_.ttl);
        // The name of the host looked up now, before the first request is timed.
        who(address_);
        if (options_.json)
            print(jsonLine({{"type", "start"}, {"host", options_.host}, {"address", address_}}));
        else if (address.family() == AF_INET)
            print(fmt::format("PING {} ({}) {}({}) bytes of data.\n", terminalText(options_.host),
                              address_, options_.size, options_.size + 28));
        else
            print(fmt::format("PING {} ({}) {} data bytes\n", terminalText(options_.host), address_,
                              options_.size));
        sendNext();
        auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(options_.interval));
        std::weak_ptr<PingSession> weak = weak_from_this();
        sendTimer_ = Timer::scheduled(interval, true, [weak] {
            if (auto self = weak.lock())
                self->sendNext();
        });
        if (options_.deadline > 0) {
            deadlineTimer_ = Timer::scheduled(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(options_.deadline)),
                                              false, [weak] {
                                                  if (auto self = weak.lock())
                                                      self->finish();
                                              });
        }
    }

    void newSimplePingDidFailWithError(NewSimplePing&, const Error& error) override {
        if (error.domain == Error::kCFErrorDomainCFNetwork) {
            const char* why = error.code == Error::kCFHostErrorHostNotFound
                                  ? "no address of the requested family"
                                  : "name does not resolve";
            // With --json standard output carries the failure too, as one JSON object.
            if (options_.json)
                print(jsonLine({{"type", "error"}, {"host", options_.host}, {"error", why}}));
            fmt::print(stderr, "halvane ping: {}: {}\n", terminalText(options_.host), why);
        } else if (transmitted_ == 0)
            fmt::print(stderr, "halvane ping: {}\n", describeIcmpOpenFailure(error.errorCode()));
        else
            fmt::print(stderr, "halvane ping: receive failed: {}\n", error.message());
        complete(exitUsage);
    }

    void newSimplePingDidSendPacketSequenceNumber(NewSimplePing&, const std::vector<std::uint8_t>&,
                                                  std::uint16_t) override {
        ++transmitted_;
    }

    // A local error (no route, no address on the link): nothing left this host, so no later
    // request would either. Ends at once, as iputils does, without naming the target as "From".
    void newSimplePingDidFailToSendPacketSequenceNumberError(NewSimplePing&,
                                                             const std::vector<std::uint8_t>&,
                                                             std::uint16_t,
                                                             const Error& error) override {
        if (sendFailed_)
            return;
        sendFailed_ = true;
        fmt::print(stderr, "halvane ping: cannot send to {}: {}\n", address_, error.message());
        // Reported from inside the send: the engine is stopped after it has returned.
        MainQueue::post([self = shared_from_this()] { self->complete(exitUsage); });
    }

    void newSimplePingDidReceivePingResponsePacketSequenceNumber(
        NewSimplePing& pinger, const std::vector<std::uint8_t>& packet,
        std::uint16_t sequenceNumber) override {
        if (!answered_.emplace(sequenceNumber, true).second)
            return;  // a duplicate
        auto sent = pinger.sendTimeForSequenceNumber(sequenceNumber);
        auto received = pinger.lastReceiveTime();
        auto ttl = pinger.lastReceiveTTL();
        std::optional<double> ms;
        if (sent && received) {
            ms = std::chrono::duration<double, std::milli>(*received - *sent).count();
            times_.push_back(*ms);
        }
        if (options_.quiet) {
            // Counted for the statistics only.
        } else if (options_.json) {
            auto name = nameOf(address_);
            print(jsonLine({{"type", "reply"},
                            {"bytes", packet.size()},
                            {"from", address_},
                            {"name", name ? nlohmann::json(*name) : nlohmann::json()},
                            {"icmp_seq", shownSequence(sequenceNumber)},
                            {"ttl", ttl ? nlohmann::json(*ttl) : nlohmann::json()},
                            {"time_ms", ms ? nlohmann::json(*ms) : nlohmann::json()}}));
        } else {
            print(fmt::format("{} bytes from {}: icmp_seq={}{} time={} ms\n", packet.size(),
                              who(address_), shownSequence(sequenceNumber),
                              ttl ? fmt::format(" ttl={}", *ttl) : std::string(),
                              ms ? formatMilliseconds(*ms) : std::string("?")));
        }
        if (options_.count > 0 &&
            answered_.size() + errors_ >= static_cast<std::size_t>(options_.count))
            finish();
    }

    void newSimplePingDidReceiveUnexpectedPacket(NewSimplePing& pinger,
                                                 const std::vector<std::uint8_t>& packet) override {
        auto error = pingErrorOf(packet, family_, pinger.identifier());
        if (!error || !erred_.insert(error->sequenceNumber).second)
            return;
        ++errors_;
        if (options_.quiet) {
            // Counted for the statistics only.
        } else if (options_.json) {
            print(jsonLine(
                {{"type", "error"},
                 {"from", error->from.empty() ? nlohmann::json() : nlohmann::json(error->from)},
                 {"icmp_seq", shownSequence(error->sequenceNumber)},
                 {"error", error->text}}));
        } else {
            print(fmt::format("{}icmp_seq={} {}\n",
                              error->from.empty() ? "" : "From " + who(error->from) + " ",
                              shownSequence(error->sequenceNumber), error->text));
        }
        if (options_.count > 0 &&
            answered_.size() + errors_ >= static_cast<std::size_t>(options_.count))
            finish();
    }

    void sendNext() {
        if (sendFailed_ || finished_ || (options_.count > 0 && sentCount_ >= options_.count))
            return;
        ++sentCount_;
        if (options_.size == 56)
            pinger_.sendPingWithData(std::nullopt);
        else
            pinger_.sendPingWithData(payload());
        if (sendFailed_)
            return;
        if (options_.count > 0 && sentCount_ == options_.count) {
            sendTimer_.reset();
            std::weak_ptr<PingSession> weak = weak_from_this();
            lingerTimer_ = Timer::scheduled(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(linger())),
                                            false, [weak] {
                                                if (auto self = weak.lock())
                                                    self->finish();
                                            });
        }
    }

    // How long to wait after the last request, as iputils does: -W while nothing has answered
    // (an ARP failure is reported only after about 3 s), else twice the longest round trip.
    double linger() const {
        if (times_.empty())
            return options_.wait;
        const double longest = *std::max_element(times_.begin(), times_.end()) / 1000.0;
        return std::min(options_.wait, std::max(2 * longest, 0.001));
    }

    void finish() {
        if (finished_)
            return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        const std::size_t received = answered_.size();
        const double loss = transmitted_ == 0
                                ? 0.0
                                : 100.0 * static_cast<double>(transmitted_ - received) /
                                      static_cast<double>(transmitted_);
        double min = 0, avg = 0, max = 0, mdev = 0;
        if (!times_.empty()) {
            min = *std::min_element(times_.begin(), times_.end());
            max = *std::max_element(times_.begin(), times_.end());
            double sum = 0, squares = 0;
            for (double t : times_) {
                sum += t;
                squares += t * t;
            }
            avg = sum / static_cast<double>(times_.size());
            mdev =
                std::sqrt(std::max(0.0, squares / static_cast<double>(times_.size()) - avg * avg));
        }
        if (options_.json) {
            nlohmann::json summary{
                {"type", "summary"},           {"host", options_.host},
                {"transmitted", transmitted_}, {"received", received},
                {"errors", errors_},           {"loss_percent", std::round(loss * 10) / 10},
                {"time_ms", elapsed.count()}};
            if (!times_.empty())
                summary["rtt_ms"] = {{"min", min}, {"avg", avg}, {"max", max}, {"mdev", mdev}};
            print(jsonLine(summary));
        } else {
            std::string text = fmt::format("\n--- {} ping statistics ---\n", options_.host);
            text += fmt::format("{} packets transmitted, {} received, ", transmitted_, received);
            if (errors_ > 0)
                text += fmt::format("+{} errors, ", errors_);
            text += fmt::format("{:g}% packet loss, time {}ms\n", std::round(loss * 10) / 10,
                                elapsed.count());
            if (!times_.empty()) {
                text += fmt::format("rtt min/avg/max/mdev = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms\n", min,
                                    avg, max, mdev);
            }
            print(text);
        }
        complete(received > 0 ? exitSuccess : exitNothingFound);
    }

    void complete(int status) {
        if (finished_)
            return;
        finished_ = true;
        sendTimer_.reset();
        lingerTimer_.reset();
        deadlineTimer_.reset();
        pinger_.stop();
        done_.set_value(status);
    }

    // -s SIZE bytes of iputils' pattern: 0x00, 0x01, ... after the first eight.
    std::vector<std::uint8_t> payload() const {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(options_.size));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i < 8 ? 0 : i - 8);
        return bytes;
    }

    const PingOptions options_;
    NewSimplePing pinger_;
    const bool named_;
    std::map<std::string, std::optional<std::string>> names_;
    std::string address_;
    int family_ = AF_INET;
    std::shared_ptr<Timer> sendTimer_;
    std::shared_ptr<Timer> lingerTimer_;
    std::shared_ptr<Timer> deadlineTimer_;
    int sentCount_ = 0;
    std::size_t transmitted_ = 0;
    std::map<std::uint16_t, bool> answered_;
    std::set<std::uint16_t> erred_;
    std::size_t errors_ = 0;
    std::vector<double> times_;
    std::chrono::steady_clock::time_point started_;
    bool finished_ = false;
    bool sendFailed_ = false;
    std::promise<int> done_;
};

int runPing(const PingOptions& options) {
    // SIGINT and SIGTERM are taken here, by sigtimedwait, not by a handler: every thread the
    // library starts inherits the blocked mask.
    const sigset_t signals = blockStopSignals();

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
    // --interface binds the socket to it, as ping -I does.
    addCommonOptions(*cmd, options.common);
    cmd->add_option("-I", options.common.interface, "the same as --interface");
    cmd->add_option("host", options.host, "host name or address")->required();
    cmd->add_option("-c", options.count, "stop after COUNT replies (default: until Ctrl-C)")
        ->check(CLI::Validator(
            [](std::string& text) {
                return text.find_first_not_of("0123456789") == std::string::npos &&
                               text.find_first_not_of('0') != std::string::npos
                           ? std::string()
                           : "COUNT must be 1 or more (without -c: until Ctrl-C), not " + text;
            },
            "COUNT"));
    cmd->add_option("-i", options.interval, "seconds between requests (default 1)")
        ->check(CLI::Range(0.01, 3600.0));
    cmd->add_option("-W", options.wait,
                    "seconds to wait for an answer after the last request while none has come "
                    "(default 10); once replies came, twice the longest round trip")
        ->check(CLI::Range(0.0, 3600.0));
    cmd->add_option("-w", options.deadline, "stop after DEADLINE seconds whatever came")
        ->check(CLI::Range(0.001, 86400.0));
    cmd->add_option("-s", options.size, "echo payload bytes (default 56)")
        ->check(CLI::Range(0, 65507));
    cmd->add_option("-t", options.ttl, "time-to-live (IPv4) or hop limit (IPv6) of the requests")
        ->check(CLI::Range(1, 255));
    cmd->add_flag("-n", options.numeric, "no names: show who answered by address only");
    cmd->add_flag("-q", options.quiet,
                  "only the first line and the statistics (also with --json: start and summary)");
    cmd->add_flag("--json", options.json,
                  "one JSON document per line: start, each reply and error, summary");
    auto* v4 = cmd->add_flag("-4", options.ipv4, "IPv4 only");
    auto* v6 = cmd->add_flag("-6", options.ipv6, "IPv6 only");
    v4->excludes(v6);
    addExamples(*cmd,
                "  halvane ping -c 3 192.168.1.1\n"
                "  halvane ping -6 -i 0.2 -w 5 -q -I wlan0 router.example");
    cmd->callback([&exitStatus] {
        if (!applyCommonOptions("ping", options.common) ||
            !icmpSocketAvailable("ping", options.ipv6 ? AF_INET6 : AF_INET)) {
            exitStatus = exitUsage;
            return;
        }
        exitStatus = runPing(options);
    });
});

}  // namespace
}  // namespace halvane::cli
