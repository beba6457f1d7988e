#include "halvane/platform/error.hpp"

#include <fmt/core.h>

namespace halvane {
namespace {

class HalvaneCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "halvane"; }
    std::string message(int condition) const override {
        switch (static_cast<errc>(condition)) {
            case errc::noSocket:
                return "no socket";
            case errc::emptyRead:
                return "empty read";
            case errc::badFamily:
                return "address family neither IPv4 nor IPv6";
            case errc::shortWrite:
                return "short write: fewer bytes sent than asked";
        }
        return "unknown halvane error " + std::to_string(condition);
    }
};

// The public numbers of our own conditions. They are the phone platform's errnos, which clients
// have always received: EBADF, EPIPE, EPROTONOSUPPORT and ENOBUFS there. The last two mean
// something else on Linux, which is why they never reach strerror().
int publicCode(errc condition) {
    switch (condition) {
        case errc::noSocket:
            return 9;
        case errc::emptyRead:
            return 32;
        case errc::badFamily:
            return 43;
        case errc::shortWrite:
            return 55;
    }
    return 0;
}

}  // namespace

const std::error_category& halvaneCategory() {
    static const HalvaneCategory category;
    return category;
}

std::error_code make_error_code(errc condition) {
    return {static_cast<int>(condition), halvaneCategory()};
}

Error Error::posix(std::error_code cause) {
    const int code = cause.category() == halvaneCategory()
                         ? publicCode(static_cast<errc>(cause.value()))
                         : cause.value();
    return {std::string(kPOSIXErrorDomain), code, {}, cause};
}

Error Error::cfNetwork(int code) {
    return {std::string(kCFErrorDomainCFNetwork), code, {}, {}};
}

std::error_code Error::errorCode() const {
    if (cause || domain != kPOSIXErrorDomain)
        return cause;
    return systemError(code);
}

std::string Error::message() const {
    if (std::error_code known = errorCode())
        return known.message();
    return fmt::format("{} error {}", domain, code);
}

}  // namespace halvane
