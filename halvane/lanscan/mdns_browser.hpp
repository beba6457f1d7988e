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
    // The instance's TXT strings ("key=value"), as heard by the end of the browse.
    std::vector<std::string> txt;
    bool operator==(const MDNSServiceFound&) const = default;
};

// How far one browse goes; the LAN step of a scan takes the defaults.
struct MDNSBrowseOptions {
    // Also ask which service types the link has (_services._dns-sd._udp.local) and browse each
    // type named, beside the built-in ones.
    bool allTypes = false;
    // End before the budget once a query round has brought nothing new and no instance is still
    // resolving; the budget stays the upper bound.
    bool endWhenSettled = false;
};

class MDNSBrowser {
  public:
    using Completion = std::function<void(std::map<std::string, std::string> namesByIP)>;
    // Every resolved instance, in the order found; runs just before the browse's completion.
    using ServicesListener = std::function<void(std::vector<MDNSServiceFound> services)>;

    // `resolveTimeout` (seconds) bounds the resolution of one service instance. `wifiInterface`
    // is the interface browsed on; empty: that of the IPv4 default route at browse time.
    explicit MDNSBrowser(double resolveTimeout = 3.0, std::string wifiInterface = {});
    // A browse still running ends without its completion.
    ~MDNSBrowser();
    MDNSBrowser(const MDNSBrowser&) = delete;
    MDNSBrowser& operator=(const MDNSBrowser&) = delete;

    using BrowseOptions = MDNSBrowseOptions;

    // Returns at once. `completion` runs exactly once on the main queue: with the map after
    // `timeout` seconds (or earlier, see BrowseOptions), or with an empty map at once when a
    // browse is already running (which goes on untouched).
    void browse(double timeout, Completion completion, ServicesListener services = {},
                BrowseOptions options = {});

    // Whether a browse is running (main queue only).
    bool isBrowsing() const;

  private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvane
