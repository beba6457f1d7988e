#include "halvane/lanscan/tcp_presence_scanner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using Scanner = TcpPresenceScanner;
using Outcome = Scanner::ProbeOutcome;

namespace {

// A TCP listener on a loopback address and a kernel-chosen port.
class Listener {
  public:
    explicit Listener(const char* address) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t length = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            ADD_FAILURE() << "listener on " << address << ": errno " << errno;
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Captures the system-log lines while alive.
class LogCapture {
  public:
    LogCapture() {
        log::setSink([this](log::Channel channel, std::string_view text) {
            if (channel != log::Channel::systemLog)
                return;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~LogCapture() { log::setSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct SweepOutcome {
    std::vector<Scanner::Result> results;
    bool onMainQueue = true;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};

SweepOutcome runScan(const Scanner& scanner, std::optional<Scanner::WifiAddress> own,
                     std::set<std::string> excluding) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<SweepOutcome>>();
    scanner.scan(std::move(own), std::move(excluding),
                 [calls, done](std::vector<Scanner::Result> results) {
                     if (++*calls == 1)
                         done->set_value({std::move(results), MainQueue::isCurrent(), calls});
                 });
    auto future = done->get_future();
    if (future.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the sweep did not complete";
        return {};
    }
    return future.get();
}

std::set<std::string> ips(const std::vector<Scanner::Result>& results) {
    std::set<std::string> out;
    for (const auto& r : results)
        out.insert(r.ip);
    return out;
}

}  // namespace

TEST(TcpPresenceScannerHosts, SubnetHostListNarrowsWideSubnetsAndSkipsNetworkAndBroadcast) {
    struct Case {
        const char* address;
        int prefix;
        std::size_t count;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"192.168.1.37", 24, 254, "192.168.1.1", "192.168.1.254"},
        {"192.168.1.37", 22, 254, "192.168.1.1", "192.168.1.254"},  // narrowed to its /24
        {"10.20.30.40", 16, 254, "10.20.30.1", "10.20.30.254"},
        {"10.20.30.40", 0, 254, "10.20.30.1", "10.20.30.254"},
        {"172.16.3.9", 23, 510, "172.16.2.1", "172.16.3.254"},
        {"10.0.0.5", 30, 2, "10.0.0.5", "10.0.0.6"},
        {"10.0.0.5", 31, 0, nullptr, nullptr},
        {"10.0.0.5", 32, 0, nullptr, nullptr},
        {"255.255.255.255", 32, 0, nullptr, nullptr},  // network + 1 must not wrap around
        {"0.0.0.0", 23, 510, "0.0.0.1", "0.0.1.254"},
        {"10.0.0.5", 33, 0, nullptr, nullptr},
        {"10.0.0", 24, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto hosts = Scanner::subnetHostList(c.address, c.prefix);
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
        ASSERT_EQ(hosts.size(), c.count);
        if (c.count == 0)
            continue;
        EXPECT_EQ(hosts.front(), c.first);
        EXPECT_EQ(hosts.back(), c.last);
        for (std::size_t i = 1; i < hosts.size(); ++i)
            ASSERT_LT(*Scanner::parseDottedQuad(hosts[i - 1]), *Scanner::parseDottedQuad(hosts[i]));
    }
    auto slash23 = Scanner::subnetHostList("172.16.3.9", 23);
    EXPECT_NE(std::find(slash23.begin(), slash23.end(), "172.16.2.255"), slash23.end());
    EXPECT_NE(std::find(slash23.begin(), slash23.end(), "172.16.3.0"), slash23.end());
}

TEST(TcpPresenceScannerHosts, ParseDottedQuad) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"1.2.3.4", 0x01020304},     {"192.168.1.254", 0xC0A801FE}, {"+1.2.3.+4", 0x01020304},
        {"1..2.3.4", 0x01020304},  // empty pieces are dropped
        {".1.2.3.4.", 0x01020304},   {"1.2.3", std::nullopt},       {"1.2.3.4.5", std::nullopt},
        {"1.2.3.256", std::nullopt}, {"1.2.3.-1", std::nullopt},    {"1.2.3.x", std::nullopt},
        {"1.2.3.4x", std::nullopt},  {"1.2.3.+", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Scanner::parseDottedQuad(text), expected) << text;
}

TEST(TcpPresenceScannerRule, FailFastRuleKeepsOrDropsSilentHosts) {
    auto confirmed = [](std::size_t n) {
        std::vector<Scanner::Result> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({"10.0.0." + std::to_string(i + 1), 1.5f});
        return out;
    };
    auto silent = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back("10.0.1." + std::to_string(i + 1));
        return out;
    };

    auto kept = Scanner::tally(254, confirmed(20), silent(10), 0.1);
    ASSERT_EQ(kept.results.size(), 30u);
    EXPECT_EQ(kept.results[19].rttMs, 1.5f);
    EXPECT_EQ(kept.results[20], (Scanner::Result{"10.0.1.1", std::nullopt}));
    EXPECT_EQ(kept.results[29], (Scanner::Result{"10.0.1.10", std::nullopt}));
    EXPECT_EQ(kept.logLines,
              std::vector<std::string>{"TCP-probe present: 20 confirmed + 10 silent (of 30 probed, "
                                       "224/254 fast-absent)"});

    auto dropped = Scanner::tally(254, confirmed(20), silent(210), 0.1);
    EXPECT_EQ(dropped.results, confirmed(20));
    EXPECT_EQ(
        dropped.logLines,
        (std::vector<std::string>{
            "TCP-probe suppressing 210 silent host(s) \xE2\x80\x94 fail-fast collapsed (only "
            "24/254 returned unreachable, 9%); silent signal unreliable",
            "TCP-probe present: 20 confirmed + 0 silent (of 230 probed, 24/254 fast-absent)"}));

    // Exactly 0.1 is not below the rate: the silent hosts stay.
    auto boundary = Scanner::tally(10, {}, silent(9), 0.1);
    EXPECT_EQ(boundary.results.size(), 9u);
    EXPECT_EQ(boundary.logLines.size(), 1u);
}

TEST(TcpPresenceScannerRule, ConnectErrorsClassifyTheHost) {
    EXPECT_EQ(Scanner::classifyConnectError(0, 2.5f), Outcome::present(2.5f));
    EXPECT_EQ(Scanner::classifyConnectError(ECONNREFUSED, 1.0f), Outcome::present(1.0f));
    EXPECT_EQ(Scanner::classifyConnectError(ETIMEDOUT, 6000.0f), Outcome::silent());
    for (int error : {EHOSTUNREACH, ENETUNREACH, EACCES, EPERM, EMFILE, -1})
        EXPECT_EQ(Scanner::classifyConnectError(error, 1.0f), Outcome::unreachable()) << error;
}

TEST(TcpPresenceScannerProbe, ListeningAndRefusingHostsAreBothPresentWithTheirTimes) {
    Listener listener("127.0.0.2");
    Scanner scanner(listener.port(), 2.0);
    struct Case {
        const char* ip;
        Outcome::Kind kind;
    };
    // 127.0.0.3 has nobody on that port: the kernel answers with a reset.
    for (const Case& c :
         {Case{"127.0.0.2", Outcome::Kind::present}, Case{"127.0.0.3", Outcome::Kind::present},
          Case{"not an address", Outcome::Kind::unreachable}}) {
        std::promise<Outcome> done;
        scanner.probeHost(c.ip, [&](Outcome o) { done.set_value(o); });
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << c.ip;
        auto outcome = future.get();
        EXPECT_EQ(outcome.kind, c.kind) << c.ip;
        if (c.kind == Outcome::Kind::present) {
            EXPECT_GT(outcome.rttMs, 0.0f) << c.ip;
            EXPECT_LT(outcome.rttMs, 2000.0f) << c.ip;
        }
    }
}

TEST(TcpPresenceScannerSweep, ProbesEveryCandidateButItselfAndTheExcludedAndCompletesOnce) {
    Listener listener("127.0.0.2");
    LogCapture logs;
    Scanner scanner(listener.port(), 2.0, 2);
    // 127.0.0.1/29: hosts .1 to .6; .1 is this device, .3 is already known.
    auto outcome = runScan(scanner, Scanner::WifiAddress{"127.0.0.1", 29}, {"127.0.0.3"});
    EXPECT_EQ(ips(outcome.results),
              (std::set<std::string>{"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"}));
    for (const auto& r : outcome.results)
        EXPECT_TRUE(r.rttMs.has_value()) << r.ip;
    EXPECT_FALSE(outcome.onMainQueue);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(outcome.calls->load(), 1);
    // Loopback refuses every closed port: nothing was fast-absent, so the rule fires (with no
    // silent host to drop).
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "TCP-probe scanning 4 host(s) in subnet of 127.0.0.1",
                  "TCP-probe suppressing 0 silent host(s) \xE2\x80\x94 fail-fast collapsed (only "
                  "0/4 returned unreachable, 0%); silent signal unreliable",
                  "TCP-probe present: 4 confirmed + 0 silent (of 4 probed, 0/4 fast-absent)"}));
}

TEST(TcpPresenceScannerSweep, NothingToProbeGivesAnEmptyListAndNoLogLine) {
    LogCapture logs;
    Scanner scanner(9, 1.0);
    auto all = runScan(scanner, Scanner::WifiAddress{"127.0.0.1", 30}, {"127.0.0.2"});
    EXPECT_TRUE(all.results.empty());
    auto none = runScan(scanner, std::nullopt, {});
    EXPECT_TRUE(none.results.empty());
    auto tiny = runScan(scanner, Scanner::WifiAddress{"127.0.0.1", 31}, {});
    EXPECT_TRUE(tiny.results.empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(TcpPresenceScannerHosts, ReadsTheInterfaceAddressAndPrefix) {
    EXPECT_EQ(Scanner::wifiIPv4Address("lo"), (Scanner::WifiAddress{"127.0.0.1", 8}));
    EXPECT_EQ(Scanner::wifiIPv4Address("no-such-if0"), std::nullopt);
}
