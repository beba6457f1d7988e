// The TCP presence scanner and the mDNS browser in the namespaces of tests/lab/lanscan_lab.sh,
// which runs these tests inside its phone namespace (see the topology at the top of that script).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "halvane/lanscan/mdns_browser.hpp"
#include "halvane/lanscan/tcp_presence_scanner.hpp"
#include "halvane/platform/log.hpp"

using namespace halvane;
using namespace std::chrono_literals;
using Scanner = TcpPresenceScanner;
using Outcome = Scanner::ProbeOutcome;
using Names = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

namespace {

bool envIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string(v) == value;
}

// Sets the lab deployment (the phone's eth0 in the Wi-Fi role) and records the log lines.
class LanScanLab : public ::testing::Test {
  protected:
    void SetUp() override {
        // Other labs run this binary too; these tests need the namespaces of lanscan_lab.sh.
        if (!envIs("HALVANE_LANSCAN_LAB", "1"))
            GTEST_SKIP() << "needs the LAN-discovery lab: run tests/lab/lanscan_lab.sh";
        running_ = true;
        log::setSink([this](log::Channel channel, std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_[channel].emplace_back(text);
        });
    }
    void TearDown() override {
        if (running_)
            log::setSink(nullptr);
    }
    // The interface the next scanner or browser works on.
    void useInterface(const std::string& name) { interface_ = name; }
    std::vector<std::string> lines(log::Channel channel) {
        std::lock_guard lock(mutex_);
        return lines_[channel];
    }

    // Runs one sweep and waits for its completion (a broken sweep fails, it does not hang).
    std::vector<Scanner::Result> sweep(const Scanner& scanner,
                                       std::optional<Scanner::WifiAddress> own,
                                       std::set<std::string> excluding, bool ownFromInterface) {
        auto done = std::make_shared<std::promise<std::vector<Scanner::Result>>>();
        auto deliver = [done](std::vector<Scanner::Result> r) { done->set_value(std::move(r)); };
        if (ownFromInterface)
            scanner.scan(std::move(excluding), deliver);
        else
            scanner.scan(std::move(own), std::move(excluding), deliver);
        auto future = done->get_future();
        if (future.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "the sweep did not complete";
            return {};
        }
        return future.get();
    }

    Names browse(double timeout, Clock::duration* took = nullptr) {
        MDNSBrowser browser(3.0, interface_);
        std::promise<Names> done;
        auto start = Clock::now();
        browser.browse(timeout, [&](Names names) { done.set_value(std::move(names)); });
        auto future = done.get_future();
        if (future.wait_for(std::chrono::duration<double>(timeout + 10)) !=
            std::future_status::ready) {
            ADD_FAILURE() << "the browse did not end";
            return {};
        }
        if (took != nullptr)
            *took = Clock::now() - start;
        return future.get();
    }

    std::string interface_ = "eth0";

  private:
    bool running_ = false;  // not skipped
    std::mutex mutex_;
    std::map<log::Channel, std::vector<std::string>> lines_;
};

std::map<std::string, std::optional<float>> byIp(const std::vector<Scanner::Result>& results) {
    std::map<std::string, std::optional<float>> out;
    for (const auto& r : results)
        out[r.ip] = r.rttMs;
    return out;
}

// Connection attempts to port 445 this namespace has in SYN_SENT now (/proc/net/tcp: state 02).
int synSentTo445() {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 4) == "01BD")
            ++count;
    }
    return count;
}

}  // namespace

using TcpPresenceLab = LanScanLab;

TEST_F(TcpPresenceLab, EachKindOfHostGivesItsOutcome) {
    Scanner scanner(445, 1.5, 32, 0.1, interface_);
    struct Case {
        const char* ip;
        Outcome::Kind kind;
        const char* why;
    };
    const Case cases[] = {
        {"10.88.0.20", Outcome::Kind::present, "listens on 445"},
        {"10.88.0.21", Outcome::Kind::present, "refuses with a reset"},
        {"10.88.0.22", Outcome::Kind::silent, "drops the SYN"},
        {"10.88.0.33", Outcome::Kind::unreachable, "nobody answers ARP: EHOSTUNREACH"},
        {"10.99.0.1", Outcome::Kind::unreachable, "no route from the phone: ENETUNREACH"},
    };
    for (const auto& c : cases) {
        std::promise<Outcome> done;
        scanner.probeHost(c.ip, [&](Outcome o) { done.set_value(o); });
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << c.ip;
        auto outcome = future.get();
        EXPECT_EQ(outcome.kind, c.kind) << c.ip << " " << c.why;
        if (c.kind == Outcome::Kind::present) {
            EXPECT_GT(outcome.rttMs, 0.0f) << c.ip;
            EXPECT_LT(outcome.rttMs, 1500.0f) << c.ip;
        }
    }
}

TEST_F(TcpPresenceLab, SweepReportsConfirmedThenSilentHostsWhereAbsentOnesFailFast) {
    Scanner scanner(445, 1.5, 32, 0.1, interface_);
    auto results = sweep(scanner, std::nullopt, {}, true);
    ASSERT_FALSE(results.empty());
    // Silent hosts come after every confirmed one, without a time.
    EXPECT_EQ(results.back(), (Scanner::Result{"10.88.0.22", std::nullopt}));
    auto found = byIp(results);
    EXPECT_EQ(found.size(), 6u);
    for (const char* ip : {"10.88.0.20", "10.88.0.21", "10.88.0.40", "10.88.0.41", "10.88.0.42"}) {
        ASSERT_TRUE(found.contains(ip)) << ip;
        EXPECT_TRUE(found[ip].has_value()) << ip;
    }
    EXPECT_FALSE(found.contains("10.88.0.10"));  // the phone itself is never probed
    EXPECT_EQ(lines(log::Channel::systemLog),
              (std::vector<std::string>{
                  "TCP-probe scanning 253 host(s) in subnet of 10.88.0.10",
                  "TCP-probe present: 5 confirmed + 1 silent (of 6 probed, 247/253 fast-absent)"}));
}

TEST_F(TcpPresenceLab, ExcludedAddressesAreNotProbed) {
    Scanner scanner(445, 1.5, 32, 0.1, interface_);
    auto results = sweep(scanner, std::nullopt, {"10.88.0.20", "10.88.0.22"}, true);
    auto found = byIp(results);
    EXPECT_EQ(found.size(), 4u);
    EXPECT_FALSE(found.contains("10.88.0.20"));
    EXPECT_FALSE(found.contains("10.88.0.22"));
    EXPECT_EQ(lines(log::Channel::systemLog).front(),
              "TCP-probe scanning 251 host(s) in subnet of 10.88.0.10");
}

TEST_F(TcpPresenceLab, SilentHostsAreSuppressedWhereAbsentHostsDoNotFailFast) {
    // 10.89.0.0/24: 247 addresses drop the SYN, .100 resets, .250-.254 have nobody.
    Scanner scanner(445, 1.0, 32, 0.1, interface_);
    auto results = sweep(scanner, Scanner::WifiAddress{"10.89.0.10", 24}, {}, false);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ip, "10.89.0.100");
    EXPECT_TRUE(results[0].rttMs.has_value());
    EXPECT_EQ(lines(log::Channel::systemLog),
              (std::vector<std::string>{
                  "TCP-probe scanning 253 host(s) in subnet of 10.89.0.10",
                  "TCP-probe suppressing 247 silent host(s) \xE2\x80\x94 fail-fast collapsed (only "
                  "5/253 returned unreachable, 1%); silent signal unreliable",
                  "TCP-probe present: 1 confirmed + 0 silent (of 248 probed, 5/253 fast-absent)"}));
}

TEST_F(TcpPresenceLab, NeverMoreProbesInFlightThanTheLimit) {
    // 13 silent candidates in 10.89.0.0/28, at most 4 at once, each held for 0.5 s.
    Scanner scanner(445, 0.5, 4, 0.1, interface_);
    auto done = std::make_shared<std::promise<void>>();
    scanner.scan(Scanner::WifiAddress{"10.89.0.10", 28}, {},
                 [done](std::vector<Scanner::Result>) { done->set_value(); });
    auto future = done->get_future();
    // One read of the socket table is no snapshot: a probe that ends after the walk passed it and
    // the one that takes its slot, hashed further on, are both counted. A real excess lasts a
    // whole probe, so only a count seen in two reads in a row is taken.
    int peak = 0;
    int previous = 0;
    auto deadline = Clock::now() + 30s;
    while (future.wait_for(5ms) != std::future_status::ready && Clock::now() < deadline) {
        int now = synSentTo445();
        peak = std::max(peak, std::min(now, previous));
        previous = now;
    }
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(peak, 4);
}

TEST(TcpPresenceLabBench, SweepOfASlash24) {
    if (!envIs("HALVANE_LANSCAN_BENCH", "1"))
        GTEST_SKIP() << "a benchmark: run tests/lab/lanscan_lab.sh bench";
    const Scanner scanner;  // 445, 6 s, 32 at once: the scan step's own settings
    struct Run {
        const char* what;
        Scanner::WifiAddress own;
    };
    for (const Run& run : {Run{"mostly silent (sink)", {"10.89.0.10", 24}},
                           Run{"mostly absent (ARP fails)", {"10.88.0.10", 24}}}) {
        auto done = std::make_shared<std::promise<std::size_t>>();
        auto start = Clock::now();
        scanner.scan(run.own, {},
                     [done](std::vector<Scanner::Result> r) { done->set_value(r.size()); });
        auto future = done->get_future();
        ASSERT_EQ(future.wait_for(120s), std::future_status::ready) << run.what;
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf(
            "BENCH tcp-presence sweep of a /24, %s: %.1f s wall (bound about 48 s), %zu "
            "result(s)\n",
            run.what, seconds, future.get());
    }
    Names announced = {{"10.88.0.22", "Family NAS"},
                       {"10.88.0.40", "Office Printer"},
                       {"10.88.0.41", "Living Room TV"},
                       {"10.88.0.42", "Garage Pi \xe2\x80\x93 B\xc3\xbcro"},
                       {"10.88.0.43", "bob-laptop [00:11:22:33:44:55]"}};
    MDNSBrowser browser(3.0, "eth0");
    std::promise<Names> names;
    browser.browse(4.0, [&](Names n) { names.set_value(std::move(n)); });
    auto future = names.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto found = future.get();
    std::size_t right = 0;
    for (const auto& [ip, name] : announced)
        right += found.contains(ip) && found[ip] == name;
    std::printf("BENCH mdns: %zu of %zu announced IPv4 addresses named within the 4 s budget\n",
                right, announced.size());
}

using MDNSBrowserLab = LanScanLab;

TEST_F(MDNSBrowserLab, NamesEachAddressAfterTheFirstServiceThatResolvedToIt) {
    Clock::duration took{};
    auto names = browse(4.0, &took);
    // "Printer Web Page" shares the printer's address and is asked for after "_ipp"; "Kitchen
    // Speaker" has only an IPv6 address; "_ftp" is not a browsed type.
    EXPECT_EQ(names, (Names{{"10.88.0.22", "Family NAS"},
                            {"10.88.0.40", "Office Printer"},
                            {"10.88.0.41", "Living Room TV"},
                            {"10.88.0.42", "Garage Pi \xe2\x80\x93 B\xc3\xbcro"},
                            {"10.88.0.43", "bob-laptop [00:11:22:33:44:55]"}}));
    EXPECT_GE(took, 4s);
    // Both printer services resolved (zeroconf), so did avahi's; the speaker was found and given
    // up after 3 s.
    EXPECT_EQ(
        lines(log::Channel::debugOutput),
        std::vector<std::string>{"MDNSBrowser: 7 service(s) found, 6 resolved, 1 not resolved"});
    EXPECT_TRUE(lines(log::Channel::systemLog).empty());
}

TEST_F(MDNSBrowserLab, NoRespondersOnTheLinkGiveAnEmptyMapAfterTheBudget) {
    useInterface("eth1");
    Clock::duration took{};
    EXPECT_TRUE(browse(1.5, &took).empty());
    EXPECT_GE(took, 1500ms);
    EXPECT_TRUE(lines(log::Channel::systemLog).empty());  // the searches did start
}
