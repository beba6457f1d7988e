#pragma once
// The LAN ping sweep: one echo request to every host address of this device's subnet, then the
// neighbour table's hardware address for it. A device counts as found when the kernel knows its
// MAC address after the ping, answered or not. Found devices carry the MAC address, the vendor
// of its first three octets and a reverse-resolved name.
//
// A subnet wider than a /22 is swept only in the /22 around this device's address (1022
// addresses), and a log line says so.
//
// Threads: at most 50 addresses are in work at once on the shared pool; the pings and the
// reverse look-ups (c-ares, each bounded by its deadline) are asynchronous, only the short
// neighbour-table dump blocks a pool thread. Every delegate report comes on the main queue,
// except lanScanDidFailedToScan and lanScanDidFailWithError, which come inside start() on the
// caller's thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane/lansweep/mm_device.hpp"
#include "halvane/platform/error.hpp"

namespace halvane {

// The status values of lanScanDidFinishScanningWithStatus.
inline constexpr std::int32_t MMLanScannerStatusFinished = 0;
inline constexpr std::int32_t MMLanScannerStatusCancelled = 1;

class MMLANScannerDelegate {
  public:
    virtual ~MMLANScannerDelegate() = default;
    // This device has no IPv4 address on the Wi-Fi interface; the scan does not begin.
    virtual void lanScanDidFailedToScan() = 0;
    // No ICMP socket can be opened (a POSIX error: EPERM without CAP_NET_RAW and outside
    // net.ipv4.ping_group_range); the scan does not begin. By default the scan just could not
    // begin, as above.
    virtual void lanScanDidFailWithError(const Error& /*error*/) { lanScanDidFailedToScan(); }
    // First this device itself (isLocalDevice; reported once its name has come or timed out),
    // then each address whose MAC address was found.
    virtual void lanScanDidFindNewDevice(const MMDevice& device) = 0;
    // After every finished MAC look-up: addresses done so far (each counts 0.5 for its ping and
    // 0.5 for its look-up) of all the sweep's addresses.
    virtual void lanScanProgressPingedFrom(float /*pingedHosts*/, std::int64_t /*overallHosts*/) {}
    // Once per scan, when nothing is left to run: 0 completed, 1 the scanner has been stopped.
    virtual void lanScanDidFinishScanningWithStatus(std::int32_t status) = 0;
};

class MMLANScanner {
  public:
    // The delegate is held without ownership; the vendor dictionary (a file: the deployment's
    // vendorDictionary) is loaded once, here; none when it cannot be read or none is named.
    // `wifiInterface`: the interface swept and whose neighbour table gives the MAC addresses;
    // empty: that of the IPv4 default route at start().
    explicit MMLANScanner(MMLANScannerDelegate* delegate, const std::string& vendorDictionary = {},
                          std::string wifiInterface = {});
    // Stops a running scan; no report reaches the delegate afterwards.
    ~MMLANScanner();
    MMLANScanner(const MMLANScanner&) = delete;
    MMLANScanner& operator=(const MMLANScanner&) = delete;

    void setDelegate(MMLANScannerDelegate* delegate);

    // Stops a scan still running (it ends without a finish report), then sweeps the subnet of
    // the Wi-Fi interface: the addresses
    // are queued in ascending order, and only then is this device's own name asked for (the
    // first echo request never waits for a name). This device is still reported first.
    void start();
    // Returns at once: what has not started is dropped, the name look-ups in flight end, and
    // running pings end by themselves at their reply or time-out, none of them reporting. The
    // finish report with status 1 follows on the main queue when the last of them has ended.
    void stop();
    bool isScanning() const;

    // The addresses a sweep from `ip` with `mask` probes: the subnet, narrowed to the /22
    // around `ip` (with a log line) when the mask is wider; empty without a usable mask.
    static std::vector<std::string> addressesToSweep(const std::string& ip,
                                                     const std::optional<std::string>& mask);

    // Time an echo reply is waited for.
    std::chrono::milliseconds pingTimeout{1000};
    // When set before start(), these addresses are swept instead of the interface's subnet.
    // This device is then reported only when its address is among them, and the sweep also
    // runs where the Wi-Fi interface has no IPv4 address.
    std::optional<std::vector<std::string>> addresses;
    // Also report an address that answered the echo request but has no MAC address (a host
    // beyond a router, when `addresses` name a routed range); its macAddress stays empty.
    bool reportAnswering = false;

  private:
    struct Shared;
    struct Scan;
    static void queueAddress(const std::shared_ptr<Shared>& shared,
                             const std::shared_ptr<Scan>& scan, const std::string& ip,
                             std::chrono::milliseconds timeout, bool reportAnswering);
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Scan> scan_;
};

}  // namespace halvane
