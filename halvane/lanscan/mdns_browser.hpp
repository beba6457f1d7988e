#pragma once
// Readable names for LAN devices: during a fixed budget, browses the local link for thirteen
// DNS-SD service types with one-shot mDNS queries (RFC 6762 section 5.1, RFC 6763), resolves every
// instance it hears of, and maps each IPv4 address to the instance name of the first service
// that resolved to it. Everything runs on the main queue.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace halvane {

class MDNSBrowser {
  public:
    using Completion = std::function<void(std::map<std::string, std::string> namesByIP)>;

    // `resolveTimeout` (seconds) bounds the resolution of one service instance.
    explicit MDNSBrowser(double resolveTimeout = 3.0);
    // A browse still running ends without its completion.
    ~MDNSBrowser();
    MDNSBrowser(const MDNSBrowser&) = delete;
    MDNSBrowser& operator=(const MDNSBrowser&) = delete;

    // Returns at once. `completion` runs exactly once on the main queue: with the map after
    // `timeout` seconds, or with an empty map at once when a browse is already running (which
    // goes on untouched). The interface is the deployment's Wi-Fi interface.
    void browse(double timeout, Completion completion);

    // Whether a browse is running (main queue only).
    bool isBrowsing() const;

  private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvane
