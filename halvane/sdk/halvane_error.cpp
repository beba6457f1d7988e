#include "halvane/sdk/halvane_delegate.hpp"

namespace halvane {

std::int64_t HalvaneError::httpCode(HttpErrorCode code) {
    // Spelled out, not the enumeration's ordinal: these numbers are public and must not move.
    switch (code) {
        case HttpErrorCode::invalidUrl:
            return 0;
        case HttpErrorCode::unsupportedScheme:
            return 1;
        case HttpErrorCode::cancelled:
            return 2;
        case HttpErrorCode::timedOut:
            return 3;
        case HttpErrorCode::cannotResolveHost:
            return 4;
        case HttpErrorCode::cannotConnect:
            return 5;
        case HttpErrorCode::tls:
            return 6;
        case HttpErrorCode::bodyTooLarge:
            return 7;
        case HttpErrorCode::statusUnacceptable:
            return 8;
        case HttpErrorCode::emptyBody:
            return 9;
        case HttpErrorCode::transport:
            return 10;
    }
    return 10;
}

HalvaneError HalvaneError::http(const HttpError& error) {
    return {std::string(kHttpDomain), httpCode(error.code), error.message};
}

}  // namespace halvane
