#include "halvane/icmp/detail/engine_support.hpp"

#include <sys/random.h>

#include <random>

namespace halvane::icmp {

std::uint16_t randomIdentifier() {
    std::uint32_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value)))
        value = std::random_device{}();
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

Error hostResolutionError(int addressInfoStatus) {
    Error error = Error::cfNetwork(Error::kCFHostErrorUnknown);
    error.userInfo[std::string(Error::kCFGetAddrInfoFailureKey)] = addressInfoStatus;
    return error;
}

}  // namespace halvane::icmp
