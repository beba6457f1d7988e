#include "halvane/dns/detail/dns_service_error.hpp"

#include <ares.h>

namespace halvane::dnssd {

// c-ares status          DNS-SD code         why
// ---------------------  ------------------  ---------------------------------------------------
// SUCCESS                NoError             an answer
// ENOTFOUND, ENONAME     NoSuchName          NXDOMAIN: the name does not exist
// ENODATA                NoSuchRecord        the name exists, without a record of the asked type
// EREFUSED               Refused             the server refused the query (rcode 5)
// ECONNREFUSED           Refused             nothing listens at the server's port (ICMP refusal)
// ETIMEOUT               Timeout             c-ares gave up before our own deadline did
// ESERVFAIL              Transient           the server failed; asking again later may work
// ENOTIMP                Unsupported         the server does not implement the query
// EFORMERR, EBADRESP,    Unknown             the exchange itself was malformed
//   EOF, EFILE
// EBADQUERY, EBADNAME,   BadParam            the name or the query we built is not acceptable
//   EBADFAMILY, EBADSTR,
//   EBADFLAGS, EBADHINTS,
//   ESERVICE
// ENOMEM                 NoMemory
// ECANCELLED,            BadState            only our own teardown produces these, and the
//   EDESTRUCTION,                            resolver never completes with them
//   ENOTINITIALIZED
// anything else          Unknown
std::int32_t errorFromAresStatus(int aresStatus) {
    switch (aresStatus) {
        case ARES_SUCCESS:
            return kNoError;
        case ARES_ENOTFOUND:
        case ARES_ENONAME:
            return kNoSuchName;
        case ARES_ENODATA:
            return kNoSuchRecord;
        case ARES_EREFUSED:
        case ARES_ECONNREFUSED:
            return kRefused;
        case ARES_ETIMEOUT:
            return kTimeout;
        case ARES_ESERVFAIL:
            return kTransient;
        case ARES_ENOTIMP:
            return kUnsupported;
        case ARES_EBADQUERY:
        case ARES_EBADNAME:
        case ARES_EBADFAMILY:
        case ARES_EBADSTR:
        case ARES_EBADFLAGS:
        case ARES_EBADHINTS:
        case ARES_ESERVICE:
            return kBadParam;
        case ARES_ENOMEM:
            return kNoMemory;
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION:
        case ARES_ENOTINITIALIZED:
            return kBadState;
        default:
            return kUnknown;
    }
}

}  // namespace halvane::dnssd
