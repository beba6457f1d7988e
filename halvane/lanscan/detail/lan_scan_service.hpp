#pragma once
// The LAN discovery step: the ICMP sweep of the subnet, then in parallel a short ping
// measurement of every device it found, a TCP presence sweep of the addresses it did not find and
// an mDNS browse for names. When all three are over, or the watchdog fires first, the results are
// merged into one list of LocalDevice records, named from mDNS, and handed to the delegate, once
// per run.
//
// The service's state lives on the main queue: the sweep reports there, the pings run there, the
// TCP sweep's result is posted there from the pool. start() and stop() may be called from any
// thread; after stop() or destruction the delegate hears nothing more.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvane/lanscan/detail/lan_device.hpp"
#include "halvane/lanscan/lan_scan_service_delegate.hpp"
#include "halvane/lanscan/mdns_browser.hpp"
#include "halvane/lanscan/tcp_presence_scanner.hpp"
#include "halvane/lansweep/mm_lan_scanner.hpp"
#include "halvane/platform/service.hpp"
#include "halvane/report/report.hpp"

namespace halvane {

class Timer;

// What the step is built with.
struct LanScanOptions {
    std::string vendorDictionary;  // the sweep's (the deployment's file); empty: none
    // The interface every engine of the run works on (the deployment's); empty: that of the
    // IPv4 default route, read when the run needs it.
    std::string wifiInterface;
    // This phone's own IPv4 address, asked once per run; none: not known.
    std::function<std::optional<std::string>()> subscriberPhoneAddress;
    double overallTimeout = 90.0;  // seconds: the watchdog, counted from start()
    double mdnsTimeout = 4.0;      // seconds: the browse budget
    int packetsPerDevice = 30;     // echo requests per found device
    std::chrono::milliseconds pingInterval{1000};
};

class LanScanService : public Service<LanScanServiceDelegate>, private MMLANScannerDelegate {
  public:
    // The ICMP sweep of one run, reporting to the MMLANScannerDelegate it was made with.
    class Sweep {
      public:
        virtual ~Sweep() = default;
        virtual void start() = 0;
        // Ends the sweep; nothing of it reaches the delegate once the object is gone.
        virtual void stop() = 0;
    };

    // What a run drives. Empty members mean the real engines; tests hand in their own.
    struct Engines {
        std::function<std::unique_ptr<Sweep>(MMLANScannerDelegate& delegate)> makeSweep;
        // Starts measuring a device; `done` becomes its completion (LANDevice::stop runs it).
        std::function<void(LANDevice& device, LANDevice::Completion done)> startPinging;
        // The completion may run on any thread.
        std::function<void(std::set<std::string> excluding,
                           TcpPresenceScanner::Completion completion)>
            tcpScan;
        std::function<void(double timeout, MDNSBrowser::Completion completion)> mdnsBrowse;
    };

    using Options = LanScanOptions;

    explicit LanScanService(Options options = {}, Engines engines = {});
    ~LanScanService() override;
    LanScanService(const LanScanService&) = delete;
    LanScanService& operator=(const LanScanService&) = delete;

    void start(const StepInputs& inputs) override;
    // Ends the run without a report; a TCP sweep or browse still running only updates the state.
    void stop() override;

    const Options& options() const { return options_; }

    // Main queue only.
    const std::vector<std::shared_ptr<LANDevice>>& devices() const { return devices_; }
    const std::vector<LocalDevice>& finishedDevices() const { return finishedDevices_; }
    const std::vector<LocalDevice>& tcpDevices() const { return tcpDevices_; }
    const std::map<std::string, std::string>& mdnsNames() const { return mdnsNames_; }
    bool didFinish() const { return didFinish_; }

    // The record of a host only the TCP sweep found; its connect time is written by the same rule
    // as every ping time.
    static LocalDevice tcpOnlyDevice(const TcpPresenceScanner::Result& result,
                                     const std::optional<std::string>& subscriberPhoneAddress);
    // The measured devices, then the TCP-only ones; a record whose address has an mDNS name
    // takes that name.
    static std::vector<LocalDevice> merge(std::vector<LocalDevice> measured,
                                          const std::vector<LocalDevice>& tcpOnly,
                                          const std::map<std::string, std::string>& mdnsNames);

  private:
    // MMLANScannerDelegate: the sweep of the current run.
    void lanScanDidFailedToScan() override;
    void lanScanDidFailWithError(const Error& error) override;
    void lanScanDidFindNewDevice(const MMDevice& device) override;
    void lanScanDidFinishScanningWithStatus(std::int32_t status) override;

    void startOnMain();
    void stopOnMain();
    void measure();
    void deviceMeasured(std::uint64_t run, LANDevice& device);
    void leaveGroup(std::uint64_t run);
    void finish();
    void stopRunning();
    // Runs `action` later on the main queue if this run is still the current one.
    void postForRun(std::uint64_t run, std::function<void()> action);
    std::optional<std::string> phoneAddress() const;

    const Options options_;
    const TcpPresenceScanner tcpScanner_;
    MDNSBrowser mdnsBrowser_;
    Engines engines_;
    std::vector<std::shared_ptr<LANDevice>> devices_;
    std::vector<LocalDevice> finishedDevices_;
    std::vector<LocalDevice> tcpDevices_;
    std::map<std::string, std::string> mdnsNames_;
    std::optional<std::string> phone_;  // this phone's address for the current run
    std::unique_ptr<Sweep> scanner_;
    std::shared_ptr<Timer> watchdog_;
    bool didFinish_ = false;

    // Each start() begins a new run; what an earlier run left in flight is ignored.
    std::uint64_t run_ = 0;
    int groupCount_ = 0;        // the dispatch group of Measure
    bool pingPartLeft_ = true;  // the ping part leaves the group once
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvane
