#include "halvane/lanscan/tcp_presence_scanner.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "halvane/lansweep/detail/lan_properties.hpp"
#include "halvane/platform/detail/dispatch.hpp"
#include "halvane/platform/log.hpp"

namespace halvane {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string formatDottedQuad(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

float millisecondsSince(Clock::time_point start) {
    return static_cast<float>(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// One connect attempt: the socket and its time-out live on one strand of the pool, so no
// thread waits for the answer and at most the operation queue's limit are open at once.
class Probe : public std::enable_shared_from_this<Probe> {
  public:
    using Done = std::function<void(TcpPresenceScanner::ProbeOutcome)>;

    Probe(std::uint16_t port, double timeoutSeconds, Done done)
        : strand_(asio::make_strand(ThreadPool::shared())),
          socket_(strand_),
          timer_(strand_),
          port_(port),
          timeout_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(timeoutSeconds))),
          done_(std::move(done)) {}

    void start(const std::string& ip) {
        asio::post(strand_, [self = shared_from_this(), ip] { self->connect(ip); });
    }

  private:
    void connect(const std::string& ip) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address_v4(ip, ec);  // inet_pton underneath
        if (ec)
            return finish(TcpPresenceScanner::ProbeOutcome::unreachable());
        socket_.open(asio::ip::tcp::v4(), ec);
        if (ec)  // out of descriptors and the like: counts as nobody there
            return finish(TcpPresenceScanner::ProbeOutcome::unreachable());
        start_ = Clock::now();
        socket_.async_connect({address, port_},
                              [self = shared_from_this()](const boost::system::error_code& e) {
                                  self->connected(e);
                              });
        timer_.expires_after(timeout_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (!e)
                self->finish(TcpPresenceScanner::ProbeOutcome::silent());
        });
    }

    void connected(const boost::system::error_code& ec) {
        if (finished_)  // the time-out came first and closed the socket
            return;
        // Asio's connect errors are errno values in the system category (the SO_ERROR of the
        // non-blocking connect, or connect's own errno).
        int error = ec ? (ec.category() == boost::system::system_category() ? ec.value() : -1) : 0;
        finish(TcpPresenceScanner::classifyConnectError(error, millisecondsSince(start_)));
    }

    void finish(TcpPresenceScanner::ProbeOutcome outcome) {
        if (finished_)
            return;
        finished_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        auto done = std::move(done_);
        done(outcome);
    }

    asio::strand<asio::thread_pool::executor_type> strand_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::uint16_t port_;
    Clock::duration timeout_;
    Clock::time_point start_;
    bool finished_ = false;
    Done done_;
};

// The state one sweep owns until its completion has run.
struct Sweep {
    std::size_t total = 0;
    double minFailFastRate = 0;
    TcpPresenceScanner::Completion completion;
    std::shared_ptr<OperationQueue> queue;  // released when the last probe is in

    std::mutex mutex;
    std::vector<TcpPresenceScanner::Result> confirmed;  // in the order the probes finished
    std::vector<std::string> silent;
    std::size_t finished = 0;

    void record(const std::string& ip, const TcpPresenceScanner::ProbeOutcome& outcome) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            using Kind = TcpPresenceScanner::ProbeOutcome::Kind;
            if (outcome.kind == Kind::present)
                confirmed.push_back({ip, outcome.rttMs});
            else if (outcome.kind == Kind::silent)
                silent.push_back(ip);
            last = ++finished == total;
        }
        if (last)
            end();
    }

    void end() {
        queue.reset();
        auto tally =
            TcpPresenceScanner::tally(total, std::move(confirmed), silent, minFailFastRate);
        for (const auto& line : tally.logLines)
            log::systemLog(line);
        auto done = std::move(completion);
        done(std::move(tally.results));
    }
};

}  // namespace

TcpPresenceScanner::TcpPresenceScanner(std::uint16_t port, double timeout, std::int64_t concurrent,
                                       double failFastRate, std::string interface)
    : probePort(port),
      connectTimeout(timeout),
      maxConcurrent(concurrent),
      minFailFastRate(failFastRate),
      wifiInterface(std::move(interface)) {}

void TcpPresenceScanner::scan(std::set<std::string> excluding, Completion completion) const {
    // Reading the interface list is the sweep's first step; it runs on the pool like the rest.
    ThreadPool::post([settings = *this, excluding = std::move(excluding),
                      completion = std::move(completion)]() mutable {
        settings.scan(settings.wifiIPv4Address(), std::move(excluding), std::move(completion));
    });
}

void TcpPresenceScanner::scan(std::optional<WifiAddress> own, std::set<std::string> excluding,
                              Completion completion) const {
    if (!completion)
        completion = [](std::vector<Result>) {};
    std::vector<std::string> candidates;
    if (own) {
        for (auto& host : subnetHostList(own->address, own->prefixLength)) {
            if (host != own->address && !excluding.contains(host))
                candidates.push_back(std::move(host));
        }
    }
    if (candidates.empty()) {
        ThreadPool::post([completion = std::move(completion)] { completion({}); });
        return;
    }
    log::systemLog("TCP-probe scanning " + std::to_string(candidates.size()) +
                   " host(s) in subnet of " + own->address);

    auto sweep = std::make_shared<Sweep>();
    sweep->total = candidates.size();
    sweep->minFailFastRate = minFailFastRate;
    sweep->completion = std::move(completion);
    auto limit = static_cast<std::size_t>(maxConcurrent < 1 ? 1 : maxConcurrent);
    sweep->queue = OperationQueue::create(limit, ThreadPool::shared().get_executor());
    auto queue = sweep->queue;  // the sweep may end (and drop it) before the loop does
    for (auto& ip : candidates) {
        queue->add(
            [sweep, ip, port = probePort, timeout = connectTimeout](OperationQueue::Done done) {
                auto probe =
                    std::make_shared<Probe>(port, timeout, [sweep, ip, done](ProbeOutcome outcome) {
                        sweep->record(ip, outcome);
                        done();
                    });
                probe->start(ip);
            });
    }
}

std::optional<TcpPresenceScanner::WifiAddress> TcpPresenceScanner::wifiIPv4Address() const {
    auto name = LANProperties::wifiInterface(wifiInterface);
    if (!name)
        return std::nullopt;
    return wifiIPv4Address(*name);
}

std::optional<TcpPresenceScanner::WifiAddress> TcpPresenceScanner::wifiIPv4Address(
    const std::string& interfaceName) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<WifiAddress> found;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || interfaceName != entry->ifa_name ||
            entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
            continue;
        int prefix = 24;  // an entry without a netmask
        if (entry->ifa_netmask != nullptr) {
            sockaddr_in mask{};
            std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
            prefix = std::popcount(mask.sin_addr.s_addr);
        }
        found = WifiAddress{text, prefix};
        break;
    }
    freeifaddrs(list);
    return found;
}

std::vector<std::string> TcpPresenceScanner::subnetHostList(std::string_view ownAddress,
                                                            int prefixLength) {
    auto address = parseDottedQuad(ownAddress);
    if (!address || prefixLength > 32)
        return {};
    // Anything wider than a /23 is narrowed to the phone's own /24: a /16 would be 65534 probes.
    const int prefix = prefixLength < 23 ? 24 : prefixLength;
    const std::uint64_t mask = (0xFFFFFFFFull << (32 - prefix)) & 0xFFFFFFFFull;
    const std::uint64_t network = *address & mask;
    const std::uint64_t broadcast = (*address | ~mask) & 0xFFFFFFFFull;
    // 64-bit arithmetic: network + 1 of 255.255.255.255/32 must not wrap to 0.
    std::vector<std::string> hosts;
    for (std::uint64_t host = network + 1; host < broadcast; ++host)
        hosts.push_back(formatDottedQuad(static_cast<std::uint32_t>(host)));
    return hosts;
}

std::optional<std::uint32_t> TcpPresenceScanner::parseDottedQuad(std::string_view text) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if (!part.empty())
            parts.push_back(part);
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    if (parts.size() != 4)
        return std::nullopt;
    std::uint32_t result = 0;
    for (auto part : parts) {
        if (part.front() == '+')
            part.remove_prefix(1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255)
            return std::nullopt;
        result = (result << 8) | value;
    }
    return result;
}

void TcpPresenceScanner::probeHost(const std::string& ip,
                                   std::function<void(ProbeOutcome)> done) const {
    std::make_shared<Probe>(probePort, connectTimeout, std::move(done))->start(ip);
}

TcpPresenceScanner::ProbeOutcome TcpPresenceScanner::classifyConnectError(int error, float rttMs) {
    switch (error) {
        case 0:
        case ECONNREFUSED:  // a reset: somebody is there and said no
            return ProbeOutcome::present(rttMs);
        case ETIMEDOUT:
            return ProbeOutcome::silent();
        default:  // EHOSTUNREACH after a failed ARP look-up, ENETUNREACH, ...
            return ProbeOutcome::unreachable();
    }
}

TcpPresenceScanner::Tally TcpPresenceScanner::tally(std::size_t total,
                                                    std::vector<Result> confirmed,
                                                    const std::vector<std::string>& silent,
                                                    double minFailFastRate) {
    Tally out;
    const std::size_t confirmedCount = confirmed.size();
    const std::size_t silentCount = silent.size();
    const std::size_t probed = confirmedCount + silentCount;
    const std::size_t fastAbsent = total > probed ? total - probed : 0;
    const double rate =
        total == 0 ? 0.0 : static_cast<double>(fastAbsent) / static_cast<double>(total);
    const std::string ratio = std::to_string(fastAbsent) + "/" + std::to_string(total);
    out.results = std::move(confirmed);
    std::size_t silentShown = 0;
    if (rate < minFailFastRate) {
        // Hardly any address answered "unreachable": this network does not report absent hosts,
        // so silence says nothing about presence.
        auto percent = static_cast<long long>(std::trunc(rate * 100.0));
        out.logLines.push_back("TCP-probe suppressing " + std::to_string(silentCount) +
                               " silent host(s) \xE2\x80\x94 fail-fast collapsed (only " + ratio +
                               " returned unreachable, " + std::to_string(percent) +
                               "%); silent signal unreliable");
    } else {
        for (const auto& ip : silent)
            out.results.push_back({ip, std::nullopt});
        silentShown = silentCount;
    }
    out.logLines.push_back("TCP-probe present: " + std::to_string(confirmedCount) +
                           " confirmed + " + std::to_string(silentShown) + " silent (of " +
                           std::to_string(confirmedCount + silentCount) + " probed, " + ratio +
                           " fast-absent)");
    return out;
}

}  // namespace halvane
