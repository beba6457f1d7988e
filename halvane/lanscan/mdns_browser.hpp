#pragma once
// Readable names for LAN devices: during a fixed budget, browses the local link for thirteen
// DNS-SD service types with one-shot mDNS queries (RFC 6762 section 5.1, RFC 6763), resolves every
// instance it hears of, and maps each IPv4 address to the instance name of the first service
// that resolved to it. Everything runs on the main queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvane {

// One service instance that resolved to an IPv4 address.
struct MDNSServiceFound {
    std::string instance;  // "Office Printer"
    std::string type;      // "_ipp._tcp"
    std::string host;      // the SRV target, "printer.local"
    std::string address;   // its first IPv4 address
    std::uint16_t port = 0;
    bool operator==(const MDNSServiceFound&) const = default;
};

class MDNSBrowser {
  public:
    using Completion = std::function<void(std::map<std::string, std::string> namesByIP)>;
    // Every resolved instance, in the order found; runs just before the browse's completion.
    using ServicesListener = std::function<void(std::vector<MDNSServiceFound> services)>;

    // `resolveTimeout` (seconds) bounds the resolution of one service instance.
    explicit MDNSBrowser(double resolveTimeout = 3.0);
    // A browse still running ends without its completion.
    ~MDNSBrowser();
    MDNSBrowser(const MDNSBrowser&) = delete;
    MDNSBrowser& operator=(const MDNSBrowser&) = delete;

    // Returns at once. `completion` runs exactly once on the main queue: with the map after
    // `timeout` seconds, or with an empty map at once when a browse is already running (which
    // goes on untouched). The interface is the deployment's Wi-Fi interface.
    void browse(double timeout, Completion completion, ServicesListener services = {});

    // Whether a browse is running (main queue only).
    bool isBrowsing() const;

  private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvane
