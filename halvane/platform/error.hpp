#pragma once
// An engine failure as a value: a (domain, code) pair with optional extra numbers, the shape
// the engines' delegates receive. Domains are the platform's own names for the error families.
#include <map>
#include <string>
#include <string_view>

namespace halvane {

struct Error {
    std::string domain;
    int code = 0;
    // Extra numbers, e.g. the resolver's getaddrinfo() status under kCFGetAddrInfoFailureKey.
    std::map<std::string, int> userInfo;

    bool operator==(const Error&) const = default;

    static Error posix(int code) { return {std::string(kPOSIXErrorDomain), code, {}}; }

    // errno values.
    static constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
    // Host resolution; codes 1 "host not found" and 2 "unknown" below.
    static constexpr std::string_view kCFErrorDomainCFNetwork = "kCFErrorDomainCFNetwork";
    static constexpr int kCFHostErrorHostNotFound = 1;
    static constexpr int kCFHostErrorUnknown = 2;
    static constexpr std::string_view kCFGetAddrInfoFailureKey = "kCFGetAddrInfoFailureKey";
};

}  // namespace halvane
