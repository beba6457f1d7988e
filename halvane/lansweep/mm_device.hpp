#pragma once
// A device found by the LAN sweep, identified by its IPv4 address text.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace halvane {

class MMDevice {
  public:
    std::optional<std::string> hostname;
    std::string ipAddress;
    std::optional<std::string> macAddress;  // "AA:BB:CC:DD:EE:FF"
    std::optional<std::string> subnetMask;  // only on the local device
    bool isLocalDevice = false;

    // The vendor name, or "" when none is stored.
    const std::string& brand() const;
    bool hasBrand() const { return brand_.has_value(); }
    void setBrand(std::optional<std::string> brand) { brand_ = std::move(brand); }

    // The MAC address, or "N/A".
    std::string macAddressLabel() const;

    // The address is the record's identity.
    bool operator==(const MMDevice& other) const { return ipAddress == other.ipAddress; }

  private:
    std::optional<std::string> brand_;
};

}  // namespace halvane

template <>
struct std::hash<halvane::MMDevice> {
    std::size_t operator()(const halvane::MMDevice& device) const noexcept {
        return std::hash<std::string>{}(device.ipAddress);
    }
};
