#pragma once
// Errors inside are std::error_code: the system category for errno, halvaneCategory() for our
// own conditions. An engine failure leaves for its delegate as an Error, a (domain, code) pair
// with optional extra numbers; Error::posix() is the one place a code becomes that pair.
#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace halvane {

// Conditions of our own, which have no errno on Linux.
enum class errc {
    noSocket = 1,  // a send before the socket is open, or after it closed
    emptyRead,     // a read that failed without errno, or read nothing
    badFamily,     // an address family neither IPv4 nor IPv6
    shortWrite,    // a write that sent fewer bytes than asked
};

const std::error_category& halvaneCategory();
std::error_code make_error_code(errc condition);

// An errno from a Linux call.
inline std::error_code systemError(int errnoValue) {
    return {errnoValue, std::system_category()};
}

struct Error {
    std::string domain;
    int code = 0;
    // Extra numbers, e.g. the resolver's getaddrinfo() status under kCFGetAddrInfoFailureKey.
    std::map<std::string, int> userInfo;
    // What happened, when known. Our own conditions share their public numbers with unrelated
    // Linux errnos (55 is ENOANO here), so only this can say what a code means.
    std::error_code cause;

    // Delegates compare what they receive: the public pair and the extras, not the cause.
    bool operator==(const Error& other) const {
        return domain == other.domain && code == other.code && userInfo == other.userInfo;
    }

    // The POSIX-domain error for an inner code: our own conditions get their fixed numbers,
    // errnos pass through.
    static Error posix(std::error_code cause);
    static Error posix(int errnoValue) { return posix(systemError(errnoValue)); }
    // A host resolution failure, kCFHostErrorHostNotFound or kCFHostErrorUnknown.
    static Error cfNetwork(int code);

    // The cause; for a POSIX error made without one, its code read as an errno.
    std::error_code errorCode() const;
    // One line for a person: the cause's message, or the domain and code when none is known.
    std::string message() const;

    // errno values.
    static constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
    // Host resolution; codes 1 "host not found" and 2 "unknown" below.
    static constexpr std::string_view kCFErrorDomainCFNetwork = "kCFErrorDomainCFNetwork";
    static constexpr int kCFHostErrorHostNotFound = 1;
    static constexpr int kCFHostErrorUnknown = 2;
    static constexpr std::string_view kCFGetAddrInfoFailureKey = "kCFGetAddrInfoFailureKey";
};

}  // namespace halvane

template <>
struct std::is_error_code_enum<halvane::errc> : std::true_type {};
