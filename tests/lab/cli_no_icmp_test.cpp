// Every command that needs ICMP, run by a user who may open no ICMP socket at all: ping sockets
// are forbidden in the phone's namespace for this run, and user "nobody" has no CAP_NET_RAW.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/lansweep/mm_lan_scanner.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/traceroute/phone_trace_route.hpp"
#include "tests/lab/lab_env.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;

namespace {

const char* const kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups --";
// Set for the run of this binary as nobody that the last test below makes.
const char* const kAsNobody = "HALVANE_LAB_AS_NOBODY";

struct SweepDelegate : halvane::MMLANScannerDelegate {
    void lanScanDidFailedToScan() override { ++noAddress; }
    void lanScanDidFailWithError(const halvane::Error& error) override { failure = error; }
    void lanScanDidFindNewDevice(const halvane::MMDevice&) override { ++found; }
    void lanScanDidFinishScanningWithStatus(std::int32_t) override { ++finished; }
    std::atomic<int> noAddress{0}, found{0}, finished{0};
    std::optional<halvane::Error> failure;  // set inside start()
};

struct PingDelegate : halvane::NewSimplePingDelegate {
    void newSimplePingDidFailWithError(halvane::NewSimplePing&,
                                       const halvane::Error& error) override {
        failed.set_value(error);
    }
    std::promise<halvane::Error> failed;
};

struct TraceDelegate : halvane::PhoneTraceRouteDelegate {
    void tracerouteWithUCTraceRouteTracertResult(halvane::PhoneTraceRoute&,
                                                 const halvane::PTracerRouteResModel&) override {
        ++hops;
    }
    void tracerouteFinishedWithUCTraceRoute(halvane::PhoneTraceRoute&) override {
        finished.set_value();
    }
    std::atomic<int> hops{0};
    std::promise<void> finished;
};

// A copy of a built program that user nobody can reach and run: the build tree may sit under a
// directory only its owner can enter (root's home, a mktemp -d folder). Removed with the object.
class CopyForNobody {
  public:
    explicit CopyForNobody(const std::filesystem::path& program) {
        char pattern[] = "/tmp/halvane-nobody.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        dir_ = pattern;
        namespace fs = std::filesystem;
        path_ = dir_ / program.filename();
        std::error_code error;
        fs::copy_file(program, path_, error);
        EXPECT_FALSE(error) << program << ": " << error.message();
        const auto readAndRun = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;
        fs::permissions(dir_, readAndRun, error);
        fs::permissions(path_, readAndRun, error);
        EXPECT_FALSE(error) << error.message();
    }
    ~CopyForNobody() {
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    CopyForNobody(const CopyForNobody&) = delete;
    CopyForNobody& operator=(const CopyForNobody&) = delete;
    std::string path() const { return path_.string(); }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

}  // namespace

// Runs only as nobody (below): each engine's failure is its socket that could not be opened.
TEST(NoICMPPermissionEngines, EachEngineReportsItsSocketAsItsFailure) {
    if (std::getenv(kAsNobody) == nullptr)
        GTEST_SKIP() << "run as nobody by NoICMPPermissionLab";
    halvane::Deployment::setCurrent(halvane::lab::deployment());

    // The sweep does not begin: no device, no finish, the reason inside start().
    SweepDelegate sweep;
    {
        halvane::MMLANScanner scanner(&sweep);
        scanner.start();
        ASSERT_TRUE(sweep.failure.has_value());
        EXPECT_EQ(*sweep.failure, halvane::Error::posix(EPERM));
        halvane::MainQueue::sync([] {});
        EXPECT_EQ(sweep.noAddress.load() + sweep.found.load() + sweep.finished.load(), 0);
    }

    auto ping = std::make_shared<PingDelegate>();
    auto failed = ping->failed.get_future();
    auto pinger = std::make_unique<halvane::NewSimplePing>(halvane::lab::ipv4("live"));
    halvane::MainQueue::sync([&] {
        pinger->setDelegate(std::weak_ptr<halvane::NewSimplePingDelegate>(ping));
        pinger->start();
    });
    ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(failed.get(), halvane::Error::posix(EPERM));
    halvane::MainQueue::sync([&] { pinger.reset(); });

    auto trace = std::make_shared<TraceDelegate>();
    auto ended = trace->finished.get_future();
    auto tracer = halvane::PhoneTraceRoute::init();
    tracer->delegate = trace;
    tracer->startTracerouteHost(halvane::lab::ipv4("far"));
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(tracer->socketError(), std::optional<int>(EPERM));
    EXPECT_EQ(trace->hops.load(), 0);
}

TEST(NoICMPPermissionLab, TheEnginesReportTheirSocketAsTheirFailure) {
    if (halvane::lab::pingSocketsAllowed())
        GTEST_SKIP() << "ping sockets are allowed in this run";
    if (std::getenv(kAsNobody) != nullptr)
        GTEST_SKIP() << "this is the run as nobody";
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    CopyForNobody copy(self);
    auto run =
        halvane::test::runShell(std::string(kAsNobody) + "=1 " + kNobody + " timeout 60 " +
                                copy.path() + " --gtest_filter=NoICMPPermissionEngines.* 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

TEST(NoICMPPermissionLab, EveryICMPCommandExitsTwoBeforeItStartsAndSaysWhatToChange) {
    if (halvane::lab::pingSocketsAllowed())
        GTEST_SKIP() << "ping sockets are allowed in this run";
    const std::string live = halvane::lab::ipv4("live");
    struct Case {
        const char* command;
        std::string arguments;
    };
    const Case cases[] = {
        {"ping", "-c 1 " + live},
        {"sweep", ""},
        {"trace", "-w 0.2 " + halvane::lab::ipv4("far")},
        // Nothing may be sent, so the backend address does not matter.
        {"scan", "--env http://127.0.0.1:9 --api-key lab-api-key"},
    };
    CopyForNobody command(halvane::test::halvaneCommand());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto run = halvane::test::runShell(std::string(kNobody) + " timeout 20 " + command.path() +
                                           " " + c.command + " " + c.arguments + " 2>&1");
        EXPECT_EQ(run.status, 2) << run.output;
        // The one line, and nothing of the command's own work before it.
        EXPECT_EQ(run.output, std::string("halvane ") + c.command +
                                  ": cannot open an ICMP socket: Operation not permitted (ping "
                                  "sockets need a group in net.ipv4.ping_group_range, raw "
                                  "sockets need CAP_NET_RAW)\n");
    }
}
