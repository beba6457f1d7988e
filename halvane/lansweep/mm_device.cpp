#include "halvane/lansweep/mm_device.hpp"

namespace halvane {

const std::string& MMDevice::brand() const {
    static const std::string none;
    return brand_ ? *brand_ : none;
}

std::string MMDevice::macAddressLabel() const {
    return macAddress ? *macAddress : "N/A";
}

}  // namespace halvane
