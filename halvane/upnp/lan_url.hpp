#pragma once
// URLs that devices on the LAN hand us (an SSDP LOCATION, a description's controlURL). Any peer
// can answer a search, so its URLs are fetched only where they point back at the device itself:
// http or https, a literal IPv4 host that is the address the answer came from, no user part.
// What is fetched is rebuilt from the parts checked here, so the HTTP client never reads the
// peer's text in a way this check did not.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "halvane/base/expected.hpp"
#include "halvane/upnp/ssdp_service.hpp"

namespace halvane {

struct LanUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // dotted decimal IPv4, in its one canonical spelling
    std::uint16_t port = 0;
    std::string target;  // path and query, "/" when the URL has none; the fragment dropped

    // scheme://host:port/target
    std::string text() const;
    bool operator==(const LanUrl&) const = default;
};

// The URL taken apart, or why it is not one we fetch from the LAN.
Expected<LanUrl, std::string> parseLanUrl(std::string_view url);

// The URL, when it is one we fetch and its host is `address`; else why not.
Expected<LanUrl, std::string> lanUrlOn(std::string_view url, std::string_view address);

// A reference found in a description resolved against the URL it came from (RFC 3986 section
// 5.2, without dot segments): absolute, network-path ("//h/p"), absolute-path ("/p") or
// relative to the base's directory. None for an empty reference.
std::optional<std::string> resolveLanReference(const LanUrl& base, std::string_view reference);

// The most descriptions one search fetches.
inline constexpr std::size_t kMaxDescriptionsPerSearch = 32;
// The most bytes one description (or control answer) may have.
inline constexpr std::size_t kMaxDescriptionBytes = 256 * 1024;

// Which device an answer is from: the USN's "uuid:..." part (a device sends one answer per
// service type, each USN "uuid:<device>::<type>"), else the whole USN, else the LOCATION.
std::string ssdpDeviceKey(const SSDPService& answer);

// Which answers of one search get their description fetched: one per device, at most `limit`.
class DescriptionBudget {
  public:
    explicit DescriptionBudget(std::size_t limit = kMaxDescriptionsPerSearch) : limit_(limit) {}
    enum class Verdict { fetch, sameDevice, overLimit };
    Verdict admit(const SSDPService& answer);

  private:
    std::size_t limit_;
    std::set<std::string> devices_;
};

}  // namespace halvane
